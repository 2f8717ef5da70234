"""Start-up, second start and shutdown of the real binary."""

import os
import signal
import subprocess
import sys
import time

import harness
from harness import DesktopTest, wait_until

PAIRED = {"bridgeId": "bridge-123"}
NOBODY = 65534

# Another account's instance: listens at the path and holds the lock beside it until killed.
OTHER_USERS_INSTANCE = f"""
import fcntl, os, socket, sys, time
os.setgid({NOBODY}); os.setuid({NOBODY})
path = sys.argv[1]
lock = os.open(path + ".lock", os.O_RDWR | os.O_CREAT, 0o600)
fcntl.flock(lock, fcntl.LOCK_EX)
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(16)
print("listening", flush=True)
while True:
    time.sleep(60)
"""

EXPECTED_MENU = [
    # label, enabled, toggle (None: no check mark); a submenu's entries follow it
    ("Quillet: starting…", False, None),
    (None, True, None),  # separator
    ("Open setup…", True, None),
    ("Scan for printers now", True, None),
    ("Server", True, None),
    ("Production", True, 1),
    ("Staging", True, 0),
    ("Local", True, 0),
    ("Launch at login", True, 0),
    ("Check for Updates…", True, None),
    (None, True, None),  # separator
    ("Quit (stops printing)", True, None),
]


class StartUp(DesktopTest):

    def start_paired(self):
        self.desktop.write_config(PAIRED)
        binary = self.desktop.install_copy()
        app = self.desktop.start(binary)
        menu = self.wait_for_tray(app)
        return binary, app, menu

    def assert_main_window_shown(self):
        windows = self.desktop.wait_for_visible_window()
        self.assertEqual(len(windows), 1, "exactly one visible main window")
        self.assertEqual(self.desktop.window_title(windows[0]), harness.WINDOW_TITLE)
        # The window manager-less display may report the size a moment after the window maps.
        wait_until(lambda: self.desktop.window_size(windows[0]) == (380, 480), 3)
        self.assertEqual(self.desktop.window_size(windows[0]), (380, 480))

    def test_paired_first_start_keeps_the_window_hidden_and_builds_the_menu(self):
        _, app, menu = self.start_paired()
        # The tray is up, so set-up has run; its first-run step would have shown the window by now.
        time.sleep(1)
        self.assertEqual(self.desktop.windows(visible_only=True), [])
        items = [(i["label"], i["enabled"], i["toggle"]) for i in self.desktop.tray_menu_items(menu)
                 if i["visible"] and i["id"] != 0]
        self.assertEqual(items, EXPECTED_MENU)
        self.assertIsNone(app.proc.poll())
        # "Open setup…" shows the window that was there, hidden, all along.
        self.assertTrue(self.desktop.click_tray_item(menu, "Open setup…"))
        self.assert_main_window_shown()

    def test_unpaired_first_start_shows_the_window(self):
        app = self.desktop.start(self.desktop.install_copy())
        self.wait_for_tray(app)
        self.assert_main_window_shown()

    def test_second_start_hands_over_and_the_first_shows_its_window(self):
        binary, first, _ = self.start_paired()
        elsewhere = os.path.join(self.desktop.root, "elsewhere")
        os.makedirs(elsewhere)
        second = self.desktop.start(binary, args=["--some", "argument"], cwd=elsewhere)
        self.assertEqual(second.wait_exit(10), 0, second.stderr_text())
        self.assert_main_window_shown()
        self.assertIsNone(first.proc.poll())
        # The second start never got as far as a sidecar of its own.
        self.assertTrue(wait_until(self.desktop.sidecar_pids, 10))
        time.sleep(0.5)
        self.assertEqual(len(self.desktop.sidecar_pids()), 1)

    def test_another_users_instance_changes_nothing_for_this_user(self):
        """Another account's instance listens, holding its lock, where every account's instance
        once met (the shared /tmp); this user still gets exactly one instance of their own."""
        if os.geteuid() != 0:
            self.skipTest("starting a process as another user needs root")
        shared = "/tmp/com_corvella_quillet_si.sock"
        if os.path.lexists(shared) or os.path.lexists(shared + ".lock"):
            self.skipTest(f"{shared} is in use on this machine")
        other = subprocess.Popen([sys.executable, "-c", OTHER_USERS_INSTANCE, shared], stdout=subprocess.PIPE,
                                 start_new_session=True)
        self.addCleanup(lambda: [os.path.lexists(p) and os.unlink(p) for p in (shared, shared + ".lock")])
        self.addCleanup(other.wait, 10)
        self.addCleanup(other.kill)
        self.assertEqual(other.stdout.readline(), b"listening\n")
        self.assertEqual(os.stat(shared).st_uid, NOBODY)

        binary, first, _ = self.start_paired()
        self.assertTrue(wait_until(lambda: harness.socket_accepts(self.desktop.socket_path), 10),
                        "the first start does not listen in its own runtime folder")
        second = self.desktop.start(binary)
        self.assertEqual(second.wait_exit(10), 0, second.stderr_text())
        self.assert_main_window_shown()
        self.assertIsNone(first.proc.poll())
        self.assertIsNone(other.poll())
        time.sleep(0.5)
        self.assertEqual(len(self.desktop.sidecar_pids()), 1)

    def test_stale_socket_file_is_replaced_by_a_first_start(self):
        harness.make_stale_socket(self.desktop.socket_path)
        self.assertFalse(harness.socket_accepts(self.desktop.socket_path))
        _, app, _ = self.start_paired()
        self.assertTrue(wait_until(lambda: harness.socket_accepts(self.desktop.socket_path), 10), "the first start does not listen")
        self.assertIsNone(app.proc.poll())

    def test_sigterm_ends_with_status_zero_and_removes_the_socket(self):
        _, app, _ = self.start_paired()
        self.assertTrue(wait_until(lambda: harness.socket_accepts(self.desktop.socket_path), 10))
        sidecars = wait_until(self.desktop.sidecar_pids, 10)
        self.assertEqual(len(sidecars), 1)
        app.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait_exit(15), 0, app.stderr_text())
        self.assertFalse(os.path.lexists(self.desktop.socket_path))
        self.assertTrue(wait_until(lambda: not harness.pid_alive(sidecars[0]), 10), "the sidecar outlived the app")
        self.assertIsNone(app.wait_for_line("restarting", timeout=0))
        self.assertEqual(self.desktop.tray_icon_folders(), [], "the tray icon file outlived the app")

    def test_quit_from_the_menu_ends_with_status_zero_and_stops_the_sidecar(self):
        _, app, menu = self.start_paired()
        sidecars = wait_until(self.desktop.sidecar_pids, 10)
        self.assertEqual(len(sidecars), 1)
        self.assertTrue(self.desktop.click_tray_item(menu, "Quit (stops printing)"))
        self.assertEqual(app.wait_exit(15), 0, app.stderr_text())
        self.assertTrue(wait_until(lambda: not harness.pid_alive(sidecars[0]), 10), "the sidecar outlived the app")
        # Quitting is not a crash: the killed sidecar is neither announced as exited nor started again.
        self.assertIsNone(app.wait_for_line("restarting", timeout=0))
        self.assertEqual(self.desktop.sidecar_pids(), sidecars)
        self.assertFalse(os.path.lexists(self.desktop.socket_path))
        self.assertEqual(self.desktop.tray_icon_folders(), [], "the tray icon file outlived the app")

    def test_tray_icon_file_lives_in_a_private_folder(self):
        self.start_paired()
        folders = self.desktop.tray_icon_folders()
        self.assertEqual(len(folders), 1)
        self.assertEqual(os.stat(folders[0]).st_mode & 0o777, 0o700)
        # The template icon as two symbolic SVGs, light and dark ink.
        icons = sorted(os.listdir(folders[0]))
        self.assertEqual(icons, ["quillet-tray-main-dark-symbolic.svg", "quillet-tray-main-light-symbolic.svg"])
        for icon in icons:
            with open(os.path.join(folders[0], icon), "rb") as f:
                self.assertTrue(f.read(5) == b"<svg ", icon)


if __name__ == "__main__":
    harness.main()
