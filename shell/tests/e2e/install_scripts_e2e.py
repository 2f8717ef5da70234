"""make install, make uninstall and make package as a maker runs them, with paths of every kind.

Each case runs make in the checkout with the built program (the build folder given, not built
again: make's -o skips the build steps) inside a throw-away folder, and checks that the files go
exactly where the settings name them, or that make stops with a message before it changes
anything; that uninstall leaves the folders as they were before the install; and that a package
is made only when it keeps the sidecar and verifies with the key the app is built with, leaving
the release folder as it was otherwise.

Usage: install_scripts_e2e.py --build-dir BUILD
"""

import argparse
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BUILD = None
# The build steps make would run before installing or packaging; the test uses the given build.
SKIP_BUILD = ["-o", "release", "-o", "release-info", "-o", "build", "-o", "configure"]
# Bytes that are not UTF-8, as Python carries them in file names (surrogate escapes).
NOT_UTF8 = os.fsdecode(b"caf\xe9")
TRICKY = "my apps/it's \"q\""


def facts():
    done = subprocess.run([os.path.join(BUILD, "install_info"), "facts"], capture_output=True, text=True, check=True)
    return dict(line.split("=", 1) for line in done.stdout.splitlines())


def snapshot(root):
    """Every file and symbolic link under root with a digest of its bytes."""
    found = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                found[path] = hashlib.sha256(f.read()).hexdigest()
    return found


def symbol_sections(program):
    """The symbol-table and debug sections of an ELF program: none when it is stripped."""
    done = subprocess.run(["readelf", "--sections", "--wide", program], capture_output=True, text=True, check=True)
    return [word for line in done.stdout.splitlines() for word in line.replace("]", " ").split()
            if word == ".symtab" or word.startswith(".debug")]


def desktop_string(value):
    """A desktop-entry string value with its escapes undone."""
    out, i = "", 0
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value):
            out += {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}.get(value[i + 1], value[i + 1])
            i += 2
        else:
            out += value[i]
            i += 1
    return out


def exec_program(value):
    """The one argument of an Exec value, unquoted as the desktop reads it."""
    value = desktop_string(value)
    if value.startswith('"') and value.endswith('"'):
        inner, out, i = value[1:-1], "", 0
        while i < len(inner):
            if inner[i] == "\\" and i + 1 < len(inner) and inner[i + 1] in '"`$\\':
                out += inner[i + 1]
                i += 2
            else:
                out += inner[i]
                i += 1
        value = out
    return value.replace("%%", "%")


class Sandbox(unittest.TestCase):

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="quillet install ")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        self.env = {key: value for key, value in os.environ.items()
                    if key not in ("PREFIX", "SIDECAR", "XDG_DATA_HOME", "UPDATE_SECRET_KEY", "PACKAGE_DIR",
                                   "PACKAGE_URL", "NOTES", "MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
        self.env["HOME"] = self.home
        self.facts = facts()

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def make(self, target, settings=(), env=None, stdin=None):
        """make TARGET with NAME=value settings on its command line and `env` in its environment."""
        run_env = dict(self.env)
        run_env.update(env or {})
        args = ["make", "--no-print-directory", "-C", REPO, *SKIP_BUILD, target, f"BUILD={BUILD}",
                f"RELEASE_BUILD={BUILD}"]
        args += [f"{name}={value}" for name, value in settings]
        return subprocess.run(args, env=run_env, input=stdin, capture_output=True, timeout=120,
                              stdin=None if stdin is not None else subprocess.DEVNULL)

    def sidecar(self, name="sidecar"):
        path = self.path(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("#!/bin/sh\nexec cat\n")
        os.chmod(path, 0o755)
        return path

    @staticmethod
    def output(done):
        return os.fsdecode(done.stdout + done.stderr)


class InstallPaths(Sandbox):

    def installed_files(self, prefix, data_home, with_sidecar):
        app = os.path.join(prefix, self.facts["product_name"] + ".app", "Contents")
        files = {os.path.join(app, "Info.plist"), os.path.join(app, "MacOS", self.facts["executable"])}
        if with_sidecar:
            files.add(os.path.join(app, "Resources", "binaries", self.facts["sidecar_file_name"]))
        identifier = self.facts["identifier"]
        files.add(os.path.join(data_home, "applications", identifier + ".desktop"))
        files |= {os.path.join(data_home, "icons", "hicolor", size, "apps", identifier + ".png")
                  for size in ("32x32", "128x128", "256x256")}
        return files

    def check_entry(self, prefix, data_home):
        entry = os.path.join(data_home, "applications", self.facts["identifier"] + ".desktop")
        with open(entry, encoding="utf-8") as f:
            lines = dict(line.split("=", 1) for line in f.read().splitlines()[1:])
        program = os.path.join(prefix, self.facts["product_name"] + ".app", "Contents", "MacOS",
                               self.facts["executable"])
        self.assertEqual(exec_program(lines["Exec"]), program)
        self.assertEqual(lines["Categories"], "Utility;")
        self.assertEqual(lines["StartupWMClass"], self.facts["identifier"])
        done = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))
        # What is shipped carries no symbols or debug information, whatever the build folder holds.
        self.assertEqual(symbol_sections(program), [])

    def test_installs_exactly_where_named_and_uninstall_removes_it(self):
        # name, settings on make's command line, settings in the environment, with a sidecar,
        # the prefix and the data home they name.
        cases = [
            ("prefix with blanks and quotes", [("PREFIX", self.path(TRICKY))], {}, False,
             self.path(TRICKY), self.path("home", ".local", "share")),
            ("home with a blank", [], {"HOME": self.path("home 3")}, False,
             self.path("home 3", ".local", "opt"), self.path("home 3", ".local", "share")),
            ("data home with a blank", [], {"XDG_DATA_HOME": self.path("xdg data")}, False,
             self.path("home", ".local", "opt"), self.path("xdg data")),
            ("prefix and sidecar with blanks", [("PREFIX", self.path("my apps")),
                                                ("SIDECAR", self.sidecar("my sidecar/it's \"s\""))], {}, True,
             self.path("my apps"), self.path("home", ".local", "share")),
            ("data home and sidecar not UTF-8", [("SIDECAR", self.sidecar(NOT_UTF8 + " sidecar"))],
             {"XDG_DATA_HOME": self.path(NOT_UTF8, "share")}, True,
             self.path("home", ".local", "opt"), self.path(NOT_UTF8, "share")),
            ("relative data home ignored", [], {"XDG_DATA_HOME": "relative/share"}, False,
             self.path("home", ".local", "opt"), self.path("home", ".local", "share")),
        ]
        for name, settings, env, with_sidecar, prefix, data_home in cases:
            with self.subTest(name):
                os.makedirs(self.path("home 3"), exist_ok=True)
                before = snapshot(self.root)
                done = self.make("install", settings, env)
                self.assertEqual(done.returncode, 0, self.output(done))
                added = set(snapshot(self.root)) - set(before)
                self.assertEqual(added, self.installed_files(prefix, data_home, with_sidecar))
                self.check_entry(prefix, data_home)
                done = self.make("uninstall", settings, env)
                self.assertEqual(done.returncode, 0, self.output(done))
                self.assertEqual(snapshot(self.root), before)

    def test_refuses_before_changing_anything(self):
        os.makedirs(self.path("home", ".local"))
        with open(self.path("a file"), "w") as f:
            f.write("not a folder\n")
        # name, command-line settings, environment, a word the message must hold
        cases = [
            ("prefix not UTF-8", [("PREFIX", self.path(NOT_UTF8))], {}, "not UTF-8"),
            ("home not UTF-8", [], {"HOME": self.path(NOT_UTF8 + " home")}, "not UTF-8"),
            ("sidecar missing", [("SIDECAR", self.path("no sidecar"))], {}, "no sidecar at"),
            ("prefix is a file", [("PREFIX", self.path("a file"))], {}, "is not a folder"),
            ("data home inside a file", [], {"XDG_DATA_HOME": self.path("a file", "share")}, "is not a folder"),
        ]
        for name, settings, env, word in cases:
            with self.subTest(name):
                before = snapshot(self.root)
                folders_before = sorted(folder for folder, _, _ in os.walk(self.root))
                done = self.make("install", settings, env)
                self.assertNotEqual(done.returncode, 0, self.output(done))
                self.assertEqual(snapshot(self.root), before)
                self.assertEqual(sorted(folder for folder, _, _ in os.walk(self.root)), folders_before)
                self.assertIn(word, self.output(done))

    def test_uninstall_removes_what_an_interrupted_install_left(self):
        prefix, data_home = self.path("apps"), self.path("home", ".local", "share")
        done = self.make("install", [("PREFIX", prefix)])
        self.assertEqual(done.returncode, 0, self.output(done))
        identifier = self.facts["identifier"]
        leftovers = [os.path.join(data_home, "applications", identifier + ".desktop.new"),
                     os.path.join(data_home, "icons", "hicolor", "32x32", "apps", identifier + ".png.new"),
                     os.path.join(prefix, "." + self.facts["product_name"] + ".app.install-Ab12Cd", "Contents",
                                  "Info.plist")]
        others = [os.path.join(data_home, "applications", "other.desktop"), os.path.join(prefix, "Other.app", "x")]
        for path in leftovers + others:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write("left\n")
        done = self.make("uninstall", [("PREFIX", prefix)])
        self.assertEqual(done.returncode, 0, self.output(done))
        self.assertEqual(set(snapshot(self.root)), set(others))


class UninstallKeepsToItsInstall(Sandbox):
    """make uninstall removes what an install put there, found from what the install recorded
    (the desktop entry names the program), and names only what was there."""

    def app(self, prefix):
        return os.path.join(prefix, self.facts["product_name"] + ".app")

    def install(self, prefix):
        done = self.make("install", [("PREFIX", prefix)])
        self.assertEqual(done.returncode, 0, self.output(done))

    def uninstall(self, settings=()):
        return self.make("uninstall", settings)

    def test_uninstall_finds_the_app_the_entry_starts(self):
        before = snapshot(self.root)
        self.install(self.path("my apps " + TRICKY))
        done = self.uninstall()
        self.assertEqual(done.returncode, 0, self.output(done))
        self.assertIn(self.app(self.path("my apps " + TRICKY)), self.output(done))
        self.assertEqual(snapshot(self.root), before)

    def test_a_prefix_that_names_another_place_is_refused_naming_both(self):
        installed, other = self.path("apps"), self.path("elsewhere")
        self.install(installed)
        before = snapshot(self.root)
        done = self.uninstall([("PREFIX", other)])
        self.assertNotEqual(done.returncode, 0, self.output(done))
        for place in (installed, other):
            self.assertIn(place, self.output(done))
        self.assertNotIn("install-app: removed", self.output(done))
        self.assertEqual(snapshot(self.root), before)
        done = self.uninstall([("PREFIX", installed)])
        self.assertEqual(done.returncode, 0, self.output(done))
        self.assertFalse(os.path.exists(self.app(installed)))

    def test_nothing_installed_nothing_reported_removed(self):
        os.makedirs(self.path("home", ".local", "share", "applications"))
        before = snapshot(self.root)
        for settings in ([], [("PREFIX", self.path("apps"))]):
            with self.subTest(str(settings)):
                done = self.uninstall(settings)
                self.assertEqual(done.returncode, 0, self.output(done))
                self.assertNotIn("install-app: removed", self.output(done))
                self.assertIn("nothing to remove", self.output(done))
                self.assertEqual(snapshot(self.root), before)

    def test_two_installs_each_removed_with_its_own_prefix(self):
        first, second = self.path("first"), self.path("second")
        before = snapshot(self.root)
        self.install(first)
        self.install(second)
        entry_and_icons = {path: digest for path, digest in snapshot(self.path("home")).items()}
        # The entry and icons start the second app now: removing the first keeps them.
        done = self.uninstall([("PREFIX", first)])
        self.assertEqual(done.returncode, 0, self.output(done))
        self.assertFalse(os.path.exists(self.app(first)))
        self.assertTrue(os.path.isdir(self.app(second)))
        self.assertEqual(snapshot(self.path("home")), entry_and_icons)
        done = self.uninstall()
        self.assertEqual(done.returncode, 0, self.output(done))
        self.assertEqual(snapshot(self.root), before)

    def test_an_entry_that_install_did_not_write_is_left_alone(self):
        entry = self.path("home", ".local", "share", "applications", self.facts["identifier"] + ".desktop")
        app = self.app(self.path("home", ".local", "opt"))
        os.makedirs(os.path.dirname(entry))
        os.makedirs(os.path.join(app, "Contents"))
        # name, the entry's text
        cases = [
            ("another program", "[Desktop Entry]\nType=Application\nName=X\nExec=/usr/bin/other\n"),
            ("no Exec", "[Desktop Entry]\nType=Application\nName=X\n"),
            ("an app folder written otherwise", "[Desktop Entry]\nType=Application\nName=X\nExec=" +
             os.path.join(app, "Contents", "MacOS", self.facts["executable"]) + " --flag\n"),
        ]
        for name, text in cases:
            with self.subTest(name):
                with open(entry, "w") as f:
                    f.write(text)
                before = snapshot(self.root)
                done = self.uninstall()
                self.assertNotEqual(done.returncode, 0, self.output(done))
                self.assertIn(entry, self.output(done))
                self.assertEqual(snapshot(self.root), before)
                self.assertTrue(os.path.isdir(app))


class PackageRefusals(Sandbox):
    """A package is made only when it keeps the sidecar and verifies with the app's own key;
    otherwise the release folder stays exactly as it was."""

    def setUp(self):
        super().setUp()
        self.release = self.path("release")
        os.makedirs(self.release)
        for name, text in (("corvella-quillet-0.1.0-x.tar.gz", "old package"), ("corvella-quillet-0.1.0-x.tar.gz.sig",
                           "old signature"), ("latest.json", '{"version": "0.1.0"}')):
            with open(os.path.join(self.release, name), "w") as f:
                f.write(text + "\n")

    def key(self, folder, password=None):
        """A minisign key pair in `folder`: the secret key's path and the public key's setting."""
        os.makedirs(folder, exist_ok=True)
        secret, public = os.path.join(folder, "update.key"), os.path.join(folder, "update.pub")
        if password is None:
            subprocess.run(["minisign", "-G", "-W", "-p", public, "-s", secret], capture_output=True, check=True)
        else:
            subprocess.run(["minisign", "-G", "-p", public, "-s", secret], input=f"{password}\n{password}\n".encode(),
                           capture_output=True, check=True)
        with open(public, "rb") as f:
            return secret, base64.b64encode(f.read()).decode()

    def test_refusals_leave_the_release_folder_as_it_was(self):
        sidecar = self.sidecar()
        protected, _ = self.key(self.path("protected"), password="right")
        other, _ = self.key(self.path("keys 'other' \"one\""))
        # name, command-line settings, standard input, words the message must hold
        cases = [
            ("no sidecar", [("UPDATE_SECRET_KEY", other), ("PACKAGE_DIR", self.release)], None, ["SIDECAR"]),
            ("wrong password", [("UPDATE_SECRET_KEY", protected), ("PACKAGE_DIR", self.release),
                                ("SIDECAR", sidecar)], b"wrong\n", ["unchanged"]),
            ("key of another pair", [("UPDATE_SECRET_KEY", other), ("PACKAGE_DIR", self.release),
                                     ("SIDECAR", sidecar)], None, ["QUILLET_UPDATE_PUBKEY", "unchanged"]),
            ("new release folder, key of another pair", [("UPDATE_SECRET_KEY", other),
                                                         ("PACKAGE_DIR", self.path("new " + TRICKY)),
                                                         ("SIDECAR", sidecar)], None, ["QUILLET_UPDATE_PUBKEY"]),
        ]
        # Addresses every installed app would refuse to download from, refused before building.
        for url in ("http://updates.example.com/orvane", "orvane/releases", "https:///orvane",
                    "https://updates.example.com/orvane?channel=beta", "https://updates.example.com/my orvane"):
            cases.append((f"package address {url}", [("UPDATE_SECRET_KEY", other), ("PACKAGE_DIR", self.release),
                                                      ("SIDECAR", sidecar), ("PACKAGE_URL", url)], None,
                          ["PACKAGE_URL", "https://", "nothing was built"]))
        for name, settings, stdin, words in cases:
            with self.subTest(name):
                before = snapshot(self.root)
                folders_before = sorted(folder for folder, _, _ in os.walk(self.root))
                done = self.make("package", settings, stdin=stdin)
                self.assertNotEqual(done.returncode, 0, self.output(done))
                self.assertEqual(snapshot(self.root), before)
                self.assertEqual(sorted(folder for folder, _, _ in os.walk(self.root)), folders_before)
                for word in words:
                    self.assertIn(word, self.output(done))

    def test_package_goes_exactly_where_named(self):
        # The build carries the project's key, whose secret half is not here: the script is told
        # the public key of a pair made here, as it is for another program in the update tests.
        secret, public = self.key(self.path("keys " + TRICKY, NOT_UTF8))
        sidecar = self.sidecar(os.path.join("side car " + NOT_UTF8, "sidecar"))
        release = self.path("release " + TRICKY, NOT_UTF8)
        env = dict(self.env, UPDATE_SECRET_KEY=secret, PACKAGE_DIR=release, SIDECAR=sidecar,
                   PACKAGE_URL="https://example.invalid/orvane", NOTES="Notes \"quoted\"")
        before = set(snapshot(self.root))
        done = subprocess.run([os.path.join(REPO, "scripts", "package-app"), "--build", BUILD, "--public-key", public],
                              env=env, capture_output=True, timeout=120)
        self.assertEqual(done.returncode, 0, self.output(done))
        file = f"{self.facts['executable']}-{self.facts['version']}-{self.facts['update_target_key']}.tar.gz"
        made = {os.path.join(release, name) for name in (file, file + ".sig", "latest.json")}
        self.assertEqual(set(snapshot(self.root)) - before, made)
        with open(os.path.join(release, "latest.json")) as f:
            manifest = json.load(f)
        self.assertEqual(manifest["notes"], "Notes \"quoted\"")
        self.assertEqual(manifest["platforms"][self.facts["update_target_key"]]["url"],
                         "https://example.invalid/orvane/" + file)
        with tarfile.open(os.path.join(release, file)) as tar:
            self.assertIn(f"{self.facts['product_name']}.app/Contents/Resources/binaries/"
                          f"{self.facts['sidecar_file_name']}", tar.getnames())
            tar.extract(f"{self.facts['product_name']}.app/Contents/MacOS/{self.facts['executable']}",
                        self.path("unpacked"))
        self.assertEqual(symbol_sections(self.path("unpacked", self.facts["product_name"] + ".app", "Contents",
                                                   "MacOS", self.facts["executable"])), [])
        with open(self.path("update.pub"), "wb") as f:
            f.write(base64.b64decode(public))
        verified = subprocess.run(["minisign", "-V", "-p", self.path("update.pub"), "-m", os.path.join(release, file),
                                   "-x", os.path.join(release, file + ".sig")], capture_output=True)
        self.assertEqual(verified.returncode, 0, self.output(verified))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    args, rest = parser.parse_known_args()
    BUILD = os.path.abspath(args.build_dir)
    unittest.main(argv=[sys.argv[0], *rest])
