"""The plain binary with the development stand-in sidecar (node): the handshake reaches the shell
and the status thread shows the stand-in's state in the tray."""

import harness
from harness import DesktopTest, wait_until


class StandInSidecar(DesktopTest):

    def test_unpaired_stand_in_shows_not_set_up(self):
        app = self.desktop.start()
        self.assertIsNotNone(app.wait_for_line(r"^\[shell\] sidecar IPC ready on 127\.0\.0\.1:\d+$", 20),
                             app.stderr_text())
        menu = self.wait_for_tray(app)
        line = "Quillet: ● Not set up"
        shown = wait_until(lambda: any(i["label"] == line for i in self.desktop.tray_menu_items(menu)), 15, 0.3)
        self.assertTrue(shown, [i["label"] for i in self.desktop.tray_menu_items(menu)])
        self.assertTrue(self.desktop.wait_for_visible_window())


if __name__ == "__main__":
    harness.main()
