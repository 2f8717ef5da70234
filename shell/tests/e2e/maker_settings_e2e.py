"""The maker's build settings are checked where they are given, and install-deps installs what
each command needs.

A setting the installed app would refuse (an update endpoint that is not https://, a key that is
not a minisign Ed25519 public key, a version that is not a semantic version) stops CMake while it
configures, with a message naming the setting, before anything is built; good settings reach the
program unchanged. Without the test tools, the program still configures (make run). install-deps
is run against stand-ins of dpkg-query and apt-get that record what it would install.

Usage: maker_settings_e2e.py
"""

import base64
import os
import shutil
import subprocess
import tempfile
import unittest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
SHELL = os.path.join(REPO, "shell")
PROJECT_KEY_FILE = os.path.join(SHELL, "cmake", "UpdateKey.cmake")


def project_key():
    with open(PROJECT_KEY_FILE) as f:
        return f.read().split('"')[1]


GOOD_SETTINGS = {"QUILLET_UPDATE_ENDPOINT": "https://updates.example.com/orvane/latest.json",
                 "QUILLET_UPDATE_PUBKEY": project_key(), "QUILLET_VERSION": "0.3.0"}


class Folder(unittest.TestCase):

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="quillet maker ")
        self.addCleanup(shutil.rmtree, self.root, True)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def configure(self, build, *settings):
        """CMake configuring `build` as make build does, without the GUI and the tests."""
        return subprocess.run(["cmake", "-S", SHELL, "-B", build, "-DBUILD_TESTING=OFF", "-DQUILLET_WITH_GUI=OFF",
                               *settings], capture_output=True, text=True, timeout=300)

    def key(self, name="update"):
        """A fresh minisign public-key file: its path and its text."""
        public, secret = self.path(name + ".pub"), self.path(name + ".key")
        subprocess.run(["minisign", "-G", "-W", "-p", public, "-s", secret], capture_output=True, check=True)
        with open(public, "rb") as f:
            return public, f.read()


class SettingsCheckedWhileConfiguring(Folder):

    def bad_settings(self):
        """name, the setting, its value, words the message must hold besides the setting's name."""
        _, key_text = self.key()
        key_line = key_text.decode().splitlines()[1]
        other_algorithm = base64.b64encode(b"Xy" + base64.b64decode(key_line)[2:]).decode()
        short_line = base64.b64encode(b"Ed" + bytes(30)).decode()
        as_file = lambda line: base64.b64encode(f"untrusted comment: k\n{line}\n".encode()).decode()
        return [
            ("plain HTTP endpoint", "QUILLET_UPDATE_ENDPOINT", "http://updates.example.com/orvane/latest.json",
             ["https://"]),
            ("relative endpoint", "QUILLET_UPDATE_ENDPOINT", "orvane/latest.json", ["https://"]),
            ("endpoint without a server", "QUILLET_UPDATE_ENDPOINT", "https:///latest.json", ["no server"]),
            ("endpoint with a blank", "QUILLET_UPDATE_ENDPOINT", "https://updates.example.com/my orvane/latest.json",
             ["blank"]),
            ("endpoint with a quote", "QUILLET_UPDATE_ENDPOINT", 'https://updates.example.com/"/latest.json',
             ["quote"]),
            ("key not Base64", "QUILLET_UPDATE_PUBKEY", "not-a-key", ["Base64"]),
            ("key as the file's text", "QUILLET_UPDATE_PUBKEY", key_text.decode(), ["base64 -w0"]),
            ("key as its key line", "QUILLET_UPDATE_PUBKEY", key_line, ["whole"]),
            ("key file with a short key", "QUILLET_UPDATE_PUBKEY", as_file(short_line), ["42 bytes"]),
            ("key file of another algorithm", "QUILLET_UPDATE_PUBKEY", as_file(other_algorithm), ["Ed25519"]),
            ("key file of one line", "QUILLET_UPDATE_PUBKEY", base64.b64encode(b"untrusted comment: k\n").decode(),
             ["42 bytes"]),
            ("key with bad padding bits", "QUILLET_UPDATE_PUBKEY", project_key()[:-2] + "p=", ["Base64"]),
            ("word for a version", "QUILLET_VERSION", "banana", ["semantic version"]),
            ("two numbers", "QUILLET_VERSION", "1.2", ["semantic version"]),
            ("leading v", "QUILLET_VERSION", "v1.2.3", ["semantic version"]),
            ("leading zero", "QUILLET_VERSION", "1.02.3", ["leading zero"]),
            ("leading zero in a pre-release number", "QUILLET_VERSION", "1.2.3-rc.01", ["leading zero"]),
            ("empty pre-release", "QUILLET_VERSION", "1.2.3-", ["semantic version"]),
            ("number past 64 bits", "QUILLET_VERSION", "18446744073709551616.0.0", ["too large"]),
        ]

    def test_a_setting_the_app_would_refuse_stops_configuring_with_its_name(self):
        # One build folder for all (CMake learns the compilers once); every setting is given each
        # time, the others good, so that no bad value stays from the case before.
        build = self.path("build")
        for name, setting, value, words in self.bad_settings():
            with self.subTest(name):
                settings = dict(GOOD_SETTINGS, **{setting: value})
                done = self.configure(build, *(f"-D{key}={text}" for key, text in settings.items()))
                self.assertNotEqual(done.returncode, 0, done.stdout + done.stderr)
                message = " ".join(done.stderr.split())
                self.assertIn(f"{setting} is", message)
                for word in words:
                    self.assertIn(word, message)
                # Stopped before generating: there is nothing to build from.
                self.assertFalse(os.path.exists(os.path.join(build, "Makefile")))
                self.assertFalse(os.path.exists(os.path.join(build, "generated")))

    def test_settings_the_app_takes_reach_it_unchanged(self):
        _, key_text = self.key()
        own_key = base64.b64encode(key_text).decode()
        crlf_key = base64.b64encode(key_text.replace(b"\n", b"\r\n")).decode()
        # name, endpoint, key, version
        cases = [
            ("defaults", "https://updates.corvella.com/orvane/latest.json", project_key(), "0.2.0"),
            ("own key, port and query", "https://updates.example.com:8443/orvane/latest.json?channel=beta", own_key,
             "1.0.0-rc.1+build.5"),
            ("address literal, capital scheme", "HTTPS://[::1]:8443/latest.json", crlf_key, "10.20.30"),
            ("largest numbers, alphanumeric pre-release", "https://127.0.0.1/l.json", own_key,
             "18446744073709551615.0.0-0a.x-y.1+001"),
        ]
        build = self.path("build")
        for name, endpoint, key, version in cases:
            with self.subTest(name):
                done = self.configure(build, f"-DQUILLET_UPDATE_ENDPOINT={endpoint}",
                                      f"-DQUILLET_UPDATE_PUBKEY={key}", f"-DQUILLET_VERSION={version}")
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                with open(os.path.join(build, "generated", "context", "build_config.hpp")) as f:
                    config = f.read()
                for value in (endpoint, key, version):
                    self.assertIn(f'"{value}"', config)

    def test_make_install_and_package_with_a_bad_setting_build_and_install_nothing(self):
        home = self.path("home")
        os.makedirs(home)
        sidecar = self.path("sidecar")
        with open(sidecar, "w") as f:
            f.write("#!/bin/sh\nexec cat\n")
        os.chmod(sidecar, 0o755)
        secret = self.path("update.key")
        self.key()
        env = {key: value for key, value in os.environ.items()
               if key not in ("PREFIX", "XDG_DATA_HOME", "PACKAGE_DIR", "PACKAGE_URL", "MAKEFLAGS", "MFLAGS",
                              "MAKELEVEL")}
        env.update(HOME=home, SIDECAR=sidecar, UPDATE_SECRET_KEY=secret, PACKAGE_DIR=self.path("release"))
        for target in ("install", "package"):
            with self.subTest(target):
                # make's build folder variables hold no blanks.
                build = os.path.join(self.root.replace(" ", "-") + "-" + target)
                self.addCleanup(shutil.rmtree, build, True)
                # The settings stop the run in configuring: not even the install tool gets built.
                done = subprocess.run(["make", "--no-print-directory", "-C", REPO, target,
                                       f"RELEASE_BUILD={build}", "JOBS=2",
                                       "CMAKE_FLAGS=-DQUILLET_UPDATE_ENDPOINT=http://updates.example.com/latest.json"],
                                      env=env, capture_output=True, text=True, timeout=600,
                                      stdin=subprocess.DEVNULL)
                self.assertNotEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertIn("QUILLET_UPDATE_ENDPOINT is", " ".join(done.stderr.split()))
                self.assertFalse(os.path.exists(os.path.join(build, "install_info")))
                self.assertEqual(sorted(os.listdir(home)), [])
                self.assertFalse(os.path.exists(self.path("release")))


class ProgramWithoutTestTools(Folder):

    def test_the_program_configures_without_googletest_and_google_benchmark(self):
        # What make run and make build meet on a machine where install-deps installed no test tools.
        build = self.path("build")
        done = subprocess.run(["cmake", "-S", SHELL, "-B", build, "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
                               "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"], capture_output=True, text=True,
                              timeout=300)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("the tests are left out", done.stdout)
        targets = subprocess.run(["cmake", "--build", build, "--target", "help"], capture_output=True, text=True,
                                 timeout=120).stdout.split()
        self.assertIn("corvella-quillet", targets)
        self.assertNotIn("unit_context", targets)

    def test_make_test_stops_when_the_test_tools_are_missing(self):
        build = self.path("build")
        done = subprocess.run(["cmake", "-S", SHELL, "-B", build, "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
                               "-DQUILLET_REQUIRE_TESTS=ON"], capture_output=True, text=True, timeout=300)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("install-deps --tests", " ".join(done.stderr.split()))


class InstallDeps(Folder):
    """install-deps on a machine where nothing is installed: dpkg-query knows no package, node is
    not on the PATH, and apt-get and npm record their arguments instead of installing."""

    def run_install_deps(self, *options):
        fake = self.path("bin")
        os.makedirs(fake, exist_ok=True)
        log = self.path("calls")
        scripts = {
            "dpkg-query": "#!/bin/sh\nexit 1\n",
            # Installing npm puts it on the PATH, as Debian's package does.
            "apt-get": f"#!/bin/sh\necho \"apt-get $*\" >> '{log}'\n"
                       f"case \" $* \" in *\" npm \"*) printf '#!/bin/sh\\necho \"npm $*\" >> \"{log}\"\\n' > '{fake}/npm'; "
                       f"chmod 755 '{fake}/npm' ;; esac\n",
            "sudo": "#!/bin/sh\nexec \"$@\"\n",
        }
        for name, text in scripts.items():
            with open(os.path.join(fake, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(fake, name), 0o755)
        for tool in ("bash", "dirname", "grep", "id", "chmod"):
            os.symlink(shutil.which(tool), os.path.join(fake, tool))
        env = dict(os.environ, PATH=fake)
        done = subprocess.run([shutil.which("bash"), os.path.join(REPO, "scripts", "install-deps"), *options],
                              env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        with open(log) as f:
            calls = f.read().splitlines()
        installs = [call.split()[1:] for call in calls if call.startswith("apt-get install")]
        self.assertEqual(len(installs), 1, calls)
        return set(installs[0]), calls

    def test_installs_what_each_command_needs(self):
        program = {"build-essential", "cmake", "pkg-config", "nlohmann-json3-dev", "libgtk-3-dev",
                   "libwebkit2gtk-4.1-dev", "libayatana-appindicator3-dev", "libbrotli-dev", "libcurl4-openssl-dev",
                   "libsodium-dev", "libarchive-dev", "libpng-dev", "minisign", "python3"}
        test_libraries = {"googletest", "libgtest-dev", "libgmock-dev", "libbenchmark-dev"}
        test_tools = {"clang", "xvfb", "chromium", "xfce4-panel", "desktop-file-utils", "npm"}
        # name, options, packages it must install, packages it must not
        cases = [
            ("make build, install and package", [], program, test_libraries | test_tools | {"nodejs"}),
            ("make run", ["--standin-sidecar"], program | {"nodejs"}, test_libraries | test_tools),
            ("make test", ["--tests"], program | test_libraries | test_tools | {"nodejs"}, set()),
        ]
        for name, options, wanted, unwanted in cases:
            with self.subTest(name):
                shutil.rmtree(self.path("bin"), True)
                if os.path.exists(self.path("calls")):
                    os.remove(self.path("calls"))
                installed, calls = self.run_install_deps(*options)
                self.assertEqual(wanted - installed, set())
                self.assertEqual(installed & unwanted, set())
                self.assertEqual(any(call.startswith("npm install") for call in calls),
                                 "--tests" in options and not os.path.isdir(
                                     os.path.join(REPO, "node_modules", "playwright-core")))


if __name__ == "__main__":
    unittest.main()
