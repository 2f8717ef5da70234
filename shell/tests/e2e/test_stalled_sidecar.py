"""The real binary beside a sidecar that accepts every loopback request and never answers: the
page's status poll and the status thread wait on it, while the tray goes on answering and SIGTERM
still ends the app at once."""

import os
import signal
import time

import harness
from harness import DesktopTest, wait_until

# Prelude for a sidecar whose loopback interface takes every connection and holds it unanswered;
# each accepted connection adds a line to accepted.log beside it.
STALLING_SIDECAR = """
import json, socket, threading
HERE = os.path.dirname(os.path.abspath(__file__))
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.bind(("127.0.0.1", 0))
listener.listen(64)

def hold():
    held = []
    while True:
        connection, _ = listener.accept()
        held.append(connection)
        with open(os.path.join(HERE, "accepted.log"), "a") as f:
            f.write("accepted\\n")

threading.Thread(target=hold, daemon=True).start()
print("CVOR_IPC " + json.dumps({"port": listener.getsockname()[1], "token": "e2e-token"}))
"""


class StalledSidecar(DesktopTest):

    def accepted(self, binary):
        path = os.path.join(os.path.dirname(binary), "binaries", "accepted.log")
        if not os.path.exists(path):
            return 0
        with open(path) as f:
            return len(f.read().splitlines())

    def test_tray_answers_and_sigterm_ends_the_app_while_requests_stall(self):
        # Not paired: the window opens at start and its page polls "/status" at once.
        binary = self.desktop.install_copy(sidecar_prelude=STALLING_SIDECAR)
        app = self.desktop.start(binary)
        menu = self.wait_for_tray(app)
        self.assertIsNotNone(app.wait_for_line(r"^\[shell\] sidecar IPC ready on 127\.0\.0\.1:\d+$"))
        # The page's first poll and the status thread's first request are both waiting on the sidecar.
        self.assertTrue(wait_until(lambda: self.accepted(binary) >= 2, 15), "the requests never reached the sidecar")

        # A menu action carried out on the main thread takes effect at once.
        entry = os.path.join(self.desktop.env["XDG_CONFIG_HOME"], "autostart", "com.corvella.quillet.desktop")
        clicked = time.monotonic()
        self.assertTrue(self.desktop.click_tray_item(menu, "Launch at login"))
        self.assertTrue(wait_until(lambda: os.path.exists(entry), 3),
                        f"the menu action took effect only after {time.monotonic() - clicked:.1f} s, if at all")

        # The system's request to end: the app is gone within a second or two, requests in flight or not.
        asked = time.monotonic()
        app.send_signal(signal.SIGTERM)
        code = app.wait_exit(2)
        self.assertEqual(code, 0, f"no exit within 2 s of SIGTERM ({time.monotonic() - asked:.1f} s)")


if __name__ == "__main__":
    harness.main()
