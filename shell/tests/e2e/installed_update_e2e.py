"""The app as a user installs it, updating itself, end to end.

scripts/install-app (what `make install` runs) installs the test build of the program into a
temporary prefix and data home; scripts/package-app (what `make package` runs) makes the signed
package of a newer build (the test build reporting 0.3.0) with a key pair made here by minisign.
A local HTTPS server serves that package and its manifest; the installed app must replace its
own folder, restart from it as the new version and find itself up to date. Uninstalling then
removes exactly what the install added.

Usage: installed_update_e2e.py --binary TEST_BINARY --next-binary TEST_BINARY_0_3_0
                               --fixture UPDATE_FIXTURE --build-dir BUILD
"""

import base64
import hashlib
import json
import os
import re
import signal
import subprocess
import tarfile

import harness
import update_e2e
from harness import pid_alive, wait_until

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
OPTIONS = {"--next-binary": None, "--build-dir": None, "--fixture": None}


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def files_under(*roots):
    """Every file and symbolic link under the roots (folders left out)."""
    found = set()
    for root in roots:
        for folder, _, files in os.walk(root):
            found.update(os.path.join(folder, name) for name in files)
    return found


class InstalledAppUpdate(update_e2e.UpdateTest):

    def setUp(self):
        super().setUp()
        self.prefix = os.path.join(self.desktop.root, "opt")
        self.data_home = self.desktop.env["XDG_DATA_HOME"]
        done = subprocess.run([os.path.join(OPTIONS["--build-dir"], "install_info"), "facts"], capture_output=True,
                              text=True, check=True)
        self.facts = dict(line.split("=", 1) for line in done.stdout.splitlines())
        self.app_folder = os.path.join(self.prefix, self.facts["product_name"] + ".app")
        self.executable = os.path.join(self.app_folder, "Contents", "MacOS", self.facts["executable"])

    def script(self, name, *args):
        done = subprocess.run([os.path.join(REPO, "scripts", name), *args], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done.stdout

    def scripted_sidecar(self):
        path = os.path.join(self.desktop.root, "sidecar-source")
        with open(path, "w") as f:
            f.write(update_e2e.SIDECAR.replace("__LOG__", repr(self.sidecar_log)))
        os.chmod(path, 0o755)
        return path

    def key_pair(self):
        """A fresh minisign key pair without a password: the secret key's path and the public key
        as the program's setting (Base64 of the public-key file)."""
        public = os.path.join(self.desktop.root, "update.pub")
        secret = os.path.join(self.desktop.root, "update.key")
        subprocess.run(["minisign", "-G", "-W", "-p", public, "-s", secret], capture_output=True, check=True)
        with open(public, "rb") as f:
            return secret, base64.b64encode(f.read()).decode()

    def assert_valid_desktop_entry(self, path):
        done = subprocess.run(["desktop-file-validate", path], capture_output=True, text=True)
        self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""), path)

    def install(self, sidecar):
        return self.script("install-app", "install", "--build", OPTIONS["--build-dir"], "--prefix", self.prefix,
                           "--data-home", self.data_home, "--executable", harness.ARGS.binary, "--sidecar", sidecar)

    def test_installed_app_replaces_itself_with_a_made_package_and_restarts_up_to_date(self):
        sidecar = self.scripted_sidecar()
        self.install(sidecar)
        with open(os.path.join(self.app_folder, "Contents", "Info.plist")) as f:
            self.assertRegex(f.read(), r"<key>CFBundleExecutable</key>\s*<string>" +
                             re.escape(self.facts["executable"]) + "</string>")
        installed_sidecar = os.path.join(self.app_folder, "Contents", "Resources", "binaries",
                                         self.facts["sidecar_file_name"])
        self.assertEqual(digest(installed_sidecar), digest(sidecar))

        secret, public = self.key_pair()
        out = os.path.join(self.desktop.root, "package")
        self.script("package-app", "--build", OPTIONS["--build-dir"], "--key", secret, "--out", out, "--url-base",
                    self.fixture.url("/packages"), "--notes", "Installed update test", "--sidecar", sidecar,
                    "--executable", OPTIONS["--next-binary"], "--version", "0.3.0", "--public-key", public)
        with open(os.path.join(out, "latest.json")) as f:
            manifest = json.load(f)
        self.assertEqual((manifest["version"], manifest["notes"]), ("0.3.0", "Installed update test"))
        self.assertRegex(manifest["pub_date"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(list(manifest["platforms"]), [harness.UPDATE_TARGET_KEY])
        entry = manifest["platforms"][harness.UPDATE_TARGET_KEY]
        package_path = "/packages/" + entry["url"].rsplit("/", 1)[1]
        package = os.path.join(out, entry["url"].rsplit("/", 1)[1])
        packaged_program = f"{self.facts['product_name']}.app/Contents/MacOS/{self.facts['executable']}"
        with tarfile.open(package) as tar:
            tops = {name.split("/", 1)[0] for name in tar.getnames()}
            packaged_digest = hashlib.sha256(tar.extractfile(packaged_program).read()).hexdigest()
        self.assertEqual(tops, {self.facts["product_name"] + ".app"})
        # The package ships the next build stripped.
        stripped = os.path.join(self.desktop.root, "next-stripped")
        subprocess.run(["strip", "-o", stripped, OPTIONS["--next-binary"]], check=True)
        self.assertEqual(packaged_digest, digest(stripped))

        self.fixture.put_file("manifest", os.path.join(out, "latest.json"))
        self.fixture.put_file("package", package)
        self.fixture.set_routes({
            update_e2e.MANIFEST_PATH: {"status": 200, "file": "manifest"},
            package_path: {"status": 200, "file": "package"},
        })
        self.desktop.env["QUILLET_TEST_UPDATE_PUBKEY"] = public

        app = self.desktop.start(self.executable)
        self.assertIsNotNone(app.wait_for_line(r"^\[updater\] update available: 0\.2\.0 -> 0\.3\.0$", 30))
        restarting = "[updater] installed 0.3.0; restarting"
        self.assertIsNotNone(app.wait_for_line("^" + re.escape(restarting) + "$", 60), app.stderr_text())
        self.assertEqual(app.proc.wait(30), 0)

        # The installed folder now holds the new build, and the new instance runs from it.
        self.assertEqual(digest(self.executable), packaged_digest)
        self.assertEqual(os.listdir(self.prefix), [os.path.basename(self.app_folder)])
        started = wait_until(lambda: [r for r in self.sidecars() if r["event"] == "started" and r["ppid"] != app.pid],
                             30)
        self.assertTrue(started, "the new instance started no sidecar")
        new_instance = started[0]["ppid"]
        self.assertEqual(os.readlink(f"/proc/{new_instance}/exe"), self.executable)
        self.assertEqual(started[0]["path"], installed_sidecar)
        self.assertIsNotNone(self.wait_for_line_after(app, restarting, r"^\[updater\] up to date$", 30),
                             "the new instance did not find itself up to date:\n" + app.stderr_text())
        self.assertEqual(self.fixture.requested_paths(), [update_e2e.MANIFEST_PATH, package_path,
                                                          update_e2e.MANIFEST_PATH])

        os.kill(new_instance, signal.SIGTERM)
        self.assertEqual(self.collect(new_instance, 15), 0)
        self.assertTrue(wait_until(lambda: not pid_alive(started[0]["pid"]), 10))

    def test_install_adds_the_app_its_entry_and_icons_and_uninstall_removes_exactly_those(self):
        # Files of others in the same places stay.
        others = [os.path.join(self.prefix, "Other.app", "Contents", "Info.plist"),
                  os.path.join(self.data_home, "applications", "other.desktop"),
                  os.path.join(self.data_home, "icons", "hicolor", "32x32", "apps", "other.png")]
        for path in others:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write("other\n")
        before = files_under(self.prefix, self.data_home)

        self.install(self.scripted_sidecar())
        identifier = self.facts["identifier"]
        entry = os.path.join(self.data_home, "applications", identifier + ".desktop")
        icons = {os.path.join(self.data_home, "icons", "hicolor", size, "apps", identifier + ".png")
                 for size in ("32x32", "128x128", "256x256")}
        app_files = {os.path.join(self.app_folder, "Contents", *parts) for parts in [
            ("Info.plist",), ("MacOS", self.facts["executable"]),
            ("Resources", "binaries", self.facts["sidecar_file_name"])]}
        self.assertEqual(files_under(self.prefix, self.data_home) - before, app_files | icons | {entry})
        with open(entry) as f:
            self.assertEqual(f.read(), "[Desktop Entry]\nType=Application\nName=" + self.facts["product_name"] +
                             "\nExec=\"" + self.executable + "\"\nIcon=" + identifier + "\nCategories=Utility;\n" +
                             "StartupWMClass=" + identifier + "\n")
        self.assert_valid_desktop_entry(entry)

        self.script("install-app", "uninstall", "--build", OPTIONS["--build-dir"], "--prefix", self.prefix,
                    "--data-home", self.data_home)
        self.assertEqual(files_under(self.prefix, self.data_home), before)
        self.assertFalse(os.path.exists(self.app_folder))

    def test_installed_window_has_the_class_its_entry_names_and_its_login_entry_is_valid(self):
        # The desktop matches a window to the entry whose StartupWMClass is the window's class.
        self.install(self.scripted_sidecar())
        identifier = self.facts["identifier"]
        entry = os.path.join(self.data_home, "applications", identifier + ".desktop")
        with open(entry) as f:
            self.assertIn("\nStartupWMClass=" + identifier + "\n", f.read())
        app = self.desktop.start(self.executable)
        menu = self.wait_for_tray(app)
        self.assertTrue(self.desktop.click_tray_item(menu, "Open setup…"))
        windows = self.desktop.wait_for_visible_window()
        self.assertTrue(windows, app.stderr_text())
        wm_class = subprocess.run(["xprop", "-id", windows[0], "WM_CLASS"], env=self.desktop.env, capture_output=True,
                                  text=True, timeout=15).stdout
        self.assertEqual(re.findall(r'"([^"]*)"', wm_class), [identifier, identifier])
        autostart = os.path.join(self.desktop.env["XDG_CONFIG_HOME"], "autostart", identifier + ".desktop")
        self.assertTrue(self.desktop.click_tray_item(menu, "Launch at login"))
        self.assertTrue(wait_until(lambda: os.path.exists(autostart), 10))
        self.assert_valid_desktop_entry(autostart)
        app.proc.send_signal(signal.SIGTERM)
        self.assertEqual(app.proc.wait(15), 0)


if __name__ == "__main__":
    update_e2e.take_own_options(OPTIONS)
    update_e2e.OPTIONS["--fixture"] = OPTIONS["--fixture"]
    update_e2e.become_subreaper()
    harness.main()
