"""A second start brings the setup window to the front under a window manager that prevents focus
stealing (xfwm4), above a window the user was working in."""

import subprocess

import harness
from harness import DesktopTest, wait_until

WM_XML = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfwm4" version="1.0">
  <property name="general" type="empty">
    <property name="prevent_focus_stealing" type="bool" value="true"/>
    <property name="click_to_focus" type="bool" value="true"/>
    <property name="use_compositing" type="bool" value="false"/>
  </property>
</channel>
"""


class SecondStartUnderFocusStealingPrevention(DesktopTest):

    def root_property(self, name):
        return subprocess.run(["xprop", "-root", name], env=self.desktop.env, capture_output=True, text=True,
                              timeout=15).stdout

    def active(self):
        return self.desktop.xdotool("getactivewindow")

    def geometry(self, window):
        out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], env=self.desktop.env,
                             capture_output=True, text=True, timeout=15).stdout
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def click_in(self, window, avoid=None):
        """A click into the window, at a corner that the window `avoid` leaves free."""
        x, y, width, height = self.geometry(window)
        spots = [(x + 10, y + 10), (x + width - 10, y + 10), (x + 10, y + height - 10), (x + width - 10, y + height - 10)]
        if avoid:
            ax, ay, aw, ah = self.geometry(avoid)
            spots = [(sx, sy) for sx, sy in spots if not (ax <= sx < ax + aw and ay <= sy < ay + ah)]
        self.desktop.xdotool("mousemove", str(spots[0][0]), str(spots[0][1]), "click", "1")

    def focus_by_click(self, window, avoid=None):
        """Clicks into the window until it has the focus, as a user would."""
        def clicked():
            self.click_in(window, avoid)
            return wait_until(lambda: self.active() == [window], 1)
        return wait_until(clicked, 10)

    def on_top(self, window):
        """Whether the window at the centre of `window` is `window` itself: nothing covers it there."""
        x, y, width, height = self.geometry(window)
        self.desktop.xdotool("mousemove", str(x + width // 2), str(y + height // 2))
        return self.desktop.xdotool("getmouselocation", "--shell")[-1:] == [f"WINDOW={window}"]

    def test_second_start_raises_the_window_above_the_focused_one(self):
        self.desktop.write_xfconf("xfwm4", WM_XML)
        self.desktop.start_helper(["xfwm4", "--compositor=off"])
        self.assertTrue(wait_until(lambda: "window id" in self.root_property("_NET_SUPPORTING_WM_CHECK"), 15),
                        "the window manager did not start")

        self.desktop.write_config({"bridgeId": "bridge-123"})
        binary = self.desktop.install_copy()
        first = self.desktop.start(binary)
        self.wait_for_tray(first)

        # The user works in another window covering the place the setup window opens in.
        self.desktop.start_helper(["xmessage", "-geometry", "1200x760+0+0", "another program"])
        other = wait_until(lambda: self.desktop.xdotool("search", "--onlyvisible", "--class", "xmessage"), 15)
        self.assertTrue(other, "the other window did not appear")

        # First with the setup window hidden; then shown, used, and left for the other window: the
        # app's last use is older than the user's last click in the other window.
        for situation in ("hidden", "used, then covered"):
            with self.subTest(situation):
                if situation != "hidden":
                    self.assertTrue(self.focus_by_click(ours), "the setup window did not take the focus")
                self.assertTrue(self.focus_by_click(other[0], avoid=None if situation == "hidden" else ours),
                                f"the other window did not take the focus: {self.active()} {other}")
                second = self.desktop.start(binary)
                self.assertEqual(second.wait_exit(10), 0, second.stderr_text())
                windows = self.desktop.wait_for_visible_window()
                self.assertEqual(len(windows), 1)
                ours = windows[0]
                self.assertTrue(wait_until(lambda: self.active() == [ours], 10),
                                f"active {self.active()}, ours {ours}, other {other}")
                self.assertTrue(wait_until(lambda: self.on_top(ours), 5), "the setup window is not above the other window")


if __name__ == "__main__":
    harness.main()
