"""The tray menu of the real binary against a scripted sidecar: the status thread's changes and
the menu actions, driven through the menu the indicator exports on the session bus."""

import json
import os
import threading
import time

import harness
from harness import DesktopTest, wait_until

LOCAL = "http://localhost:3000"


class TrayMenu(DesktopTest):

    def setUp(self):
        super().setUp()
        self.desktop.write_config({"bridgeId": "bridge-123"})
        self.binary = self.desktop.install_copy(sidecar_prelude=harness.SERVING_SIDECAR)
        self.desktop.set_sidecar_status(self.binary, {"state": "online", "server": LOCAL})
        self.app = self.desktop.start(self.binary)
        self.menu = self.wait_for_tray(self.app)

    def entries(self):
        return {i["label"]: i for i in self.desktop.tray_menu_items(self.menu) if i["label"]}

    def wait_for_menu(self, status_line, marked_server, since):
        """Waits for the status line and the one marked server. Returns the entries seen and how
        long after `since` the menu was first read showing them (the read's own start, so the time
        the bus takes to answer does not count)."""
        servers = ("Production", "Staging", "Local")
        deadline = since + 15
        while True:
            read_at = time.monotonic()
            e = self.entries()
            if status_line in e and all(e[s]["toggle"] == (1 if s == marked_server else 0) for s in servers):
                return e, read_at - since
            if read_at > deadline:
                return e, None
            time.sleep(0.1)

    def test_status_thread_keeps_the_status_line_and_server_marks_in_step(self):
        self.assertIsNotNone(self.app.wait_for_line(r"^\[shell\] sidecar IPC ready on 127\.0\.0\.1:\d+$"))
        # One poll every 3 seconds: a change shows within 4 seconds.
        cases = [
            ({"state": "online", "server": LOCAL}, "Quillet: ● Connected", "Local"),
            ({"state": "paired_disconnected", "server": "https://bridge.staging.corvella.com"}, "Quillet: ● Offline",
             "Staging"),
            ({}, "Quillet: ● Not set up", "Production"),
            ({"state": "Online", "server": LOCAL + "/"}, "Quillet: ●", None),
        ]
        for status, line, marked in cases:
            with self.subTest(status=status):
                changed = time.monotonic()
                self.desktop.set_sidecar_status(self.binary, status)
                entries, took = self.wait_for_menu(line, marked, changed)
                self.assertIsNotNone(took, f"the menu never showed {line!r}")
                self.assertLessEqual(took, 4.0)
                self.assertIn(line, entries)
                self.assertFalse(entries[line]["enabled"])
                for server in ("Production", "Staging", "Local"):
                    self.assertEqual(entries[server]["toggle"], 1 if server == marked else 0, server)

    def test_check_for_updates_item_starts_an_update_check(self):
        # This build asks the real update server; whatever the outcome, each check logs one of these.
        check_line = r"^\[updater\] (check failed: |up to date$|update available: |init failed: )"
        self.assertTrue(wait_until(lambda: len(self.app.lines_matching(check_line)) == 1, 60),
                        "the check at start-up did not report")
        self.assertTrue(self.desktop.click_tray_item(self.menu, "Check for Updates…"))
        self.assertTrue(wait_until(lambda: len(self.app.lines_matching(check_line)) == 2, 60),
                        "the menu's check did not report")

    def test_server_item_asks_the_sidecar_and_shows_the_window(self):
        self.assertIsNotNone(self.app.wait_for_line(r"sidecar IPC ready"))
        self.assertTrue(self.desktop.click_tray_item(self.menu, "Staging"))
        self.assertTrue(wait_until(lambda: self.desktop.sidecar_requests(self.binary), 10))
        self.assertEqual(self.desktop.sidecar_requests(self.binary),
                         [{"path": "/server", "body": json.dumps({"channel": "staging"}, separators=(",", ":"))}])
        self.assertTrue(self.desktop.wait_for_visible_window())

    def test_launch_at_login_item_writes_and_removes_the_autostart_entry(self):
        entry = os.path.join(self.desktop.env["XDG_CONFIG_HOME"], "autostart", "com.corvella.quillet.desktop")
        self.assertEqual(self.entries()["Launch at login"]["toggle"], 0)
        self.assertTrue(self.desktop.click_tray_item(self.menu, "Launch at login"))
        self.assertTrue(wait_until(lambda: os.path.exists(entry), 10))
        self.assertTrue(wait_until(lambda: self.entries()["Launch at login"]["toggle"] == 1, 5))
        with open(entry) as f:
            self.assertEqual(f.read(), "[Desktop Entry]\nType=Application\nName=Corvella Quillet\n"
                             f"Exec={os.path.realpath(self.binary)}\n")
        self.assertTrue(self.desktop.click_tray_item(self.menu, "Launch at login"))
        self.assertTrue(wait_until(lambda: not os.path.exists(entry), 10))
        self.assertTrue(wait_until(lambda: self.entries()["Launch at login"]["toggle"] == 0, 5))

# Prelude for a serving sidecar that answers each request on a thread of its own and takes
# SWITCH_SECONDS over a server switch: it records the switch in requests.log as it arrives and
# uses the new server once it answers. GET /status reports the server in use.
SWITCH_SECONDS = 1.5
SLOW_SWITCH_SIDECAR = """
import json, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
HERE = os.path.dirname(os.path.abspath(__file__))
TOKEN = "e2e-token"
SERVERS = {"production": "https://bridge.corvella.com", "staging": "https://bridge.staging.corvella.com",
           "local": "http://localhost:3000"}
in_use = {"server": SERVERS["production"]}
lock = threading.Lock()

class Handler(BaseHTTPRequestHandler):
%(reply)s
    def do_GET(self):
        with lock:
            self.reply(json.dumps({"state": "online", "server": in_use["server"]}))

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        with lock:
            with open(os.path.join(HERE, "requests.log"), "a") as f:
                f.write(json.dumps({"path": self.path, "body": body}) + "\\n")
        time.sleep(%(seconds)s)
        with lock:
            if self.path == "/server":
                in_use["server"] = SERVERS[json.loads(body)["channel"]]
        self.reply("{}")

    def log_message(self, *args):
        pass

server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
print("CVOR_IPC " + json.dumps({"port": server.server_address[1], "token": TOKEN}))
""" % {"seconds": SWITCH_SECONDS, "reply": harness.SIDECAR_REPLY}


class ServerChoiceWhileASwitchIsInFlight(DesktopTest):

    def test_the_last_choice_reaches_the_sidecar_and_the_menu_and_the_window_shows_once(self):
        self.desktop.write_config({"bridgeId": "bridge-123"})
        binary = self.desktop.install_copy(sidecar_prelude=SLOW_SWITCH_SIDECAR)
        app = self.desktop.start(binary)
        menu = self.wait_for_tray(app)
        self.assertIsNotNone(app.wait_for_line(r"^\[shell\] sidecar IPC ready on 127\.0\.0\.1:\d+$"))
        self.assertFalse(self.desktop.windows(True), "the window of a paired app showed at start")

        # Every change of the window's visibility, seen from outside while the choices go on.
        shown = []
        watching = threading.Event()
        watching.set()

        def watch():
            visible = False
            while watching.is_set():
                now = bool(self.desktop.windows(True))
                if now and not visible:
                    shown.append(len(self.desktop.sidecar_requests(binary)))
                visible = now
                time.sleep(0.05)

        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        self.addCleanup(watching.clear)

        channels = lambda: [json.loads(r["body"])["channel"] for r in self.desktop.sidecar_requests(binary)]
        self.assertTrue(self.desktop.click_tray_item(menu, "Staging"))
        self.assertTrue(wait_until(lambda: channels() == ["staging"], 10), channels())
        # Chosen while Staging is on its way (it takes SWITCH_SECONDS).
        self.assertTrue(self.desktop.click_tray_item(menu, "Local"))
        self.assertTrue(wait_until(lambda: channels() == ["staging", "local"], 10), channels())

        servers = ("Production", "Staging", "Local")
        entries = lambda: {i["label"]: i for i in self.desktop.tray_menu_items(menu) if i["label"]}
        marked_local = lambda: all(entries()[s]["toggle"] == (1 if s == "Local" else 0) for s in servers)
        # Once the sidecar uses Local, the status thread's next poll (every 3 s) marks it.
        self.assertTrue(wait_until(marked_local, 3 * SWITCH_SECONDS + 8), entries())
        self.assertTrue(wait_until(lambda: shown, 5), "the window never showed")
        time.sleep(1)
        watching.clear()
        watcher.join(5)
        self.assertEqual(channels(), ["staging", "local"])
        # It showed once, and only after the sidecar had the last choice.
        self.assertEqual(shown, [2])


if __name__ == "__main__":
    harness.main()
