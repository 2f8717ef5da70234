"""The tray icon on a real panel: xfce4-panel, themed dark and themed light like the desktop
around it. The icon the app exports is a symbolic SVG whose ink suits the scheme, and the panel
shows it standing out from its own ground. Screenshots go to <build>/test-output/tray/."""

import os
import re
import xml.etree.ElementTree as ElementTree

import harness
from harness import DesktopTest, wait_until

PANEL_HEIGHT = 32

# One panel along the top of the screen holding only the system tray (which also hosts
# StatusNotifier items).
PANEL_XML = f"""<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="{PANEL_HEIGHT}"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
"""


def luminance(pixel):
    r, g, b = pixel
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


class TrayIconOnPanel(DesktopTest):

    def output_folder(self):
        folder = os.path.join(os.path.dirname(harness.ARGS.binary), "test-output", "tray")
        os.makedirs(folder, exist_ok=True)
        return folder

    def registered_item(self):
        """(bus name, object path) of the one StatusNotifier item the panel hosts, or None."""
        out = self.desktop.gdbus("call", "--session", "--dest", "org.kde.StatusNotifierWatcher", "--object-path",
                                 "/StatusNotifierWatcher", "--method", "org.freedesktop.DBus.Properties.Get",
                                 "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems").stdout
        items = re.findall(r"'([^']+)'", out)
        if len(items) != 1:
            return None
        name, _, path = items[0].partition("/")
        return name, "/" + path

    def item_property(self, item, prop):
        out = self.desktop.gdbus("call", "--session", "--dest", item[0], "--object-path", item[1], "--method",
                                 "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", prop).stdout
        found = re.search(r"<'([^']*)'>", out)
        return found.group(1) if found else None

    def icon_pixels(self):
        """The panel's pixels that stand out from its ground: the icon as the user sees it."""
        rows = self.desktop.screen_pixels((0, 0, 1280, PANEL_HEIGHT))
        counts = {}
        for row in rows:
            for pixel in row:
                counts[pixel] = counts.get(pixel, 0) + 1
        ground = max(counts, key=counts.get)
        standing_out = [(x, y) for y, row in enumerate(rows) for x, pixel in enumerate(row)
                        if abs(luminance(pixel) - luminance(ground)) > 90]
        return ground, standing_out

    def check_on_panel(self, theme, dark):
        # The desktop's theme reaches every program in it, the app included.
        self.desktop.env["GTK_THEME"] = theme
        self.desktop.write_xfconf("xfce4-panel", PANEL_XML)
        self.desktop.start_helper(["xfce4-panel", "--disable-wm-check"])
        self.desktop.write_config({"bridgeId": "bridge-123"})
        app = self.desktop.start(self.desktop.install_copy())
        item = wait_until(self.registered_item, 30, interval=0.2)
        self.assertIsNotNone(item, "the panel hosts no tray item\n" + app.stderr_text())

        # What the app exports: a symbolic SVG in the folder it names, inked for the scheme.
        name = self.item_property(item, "IconName")
        folder = self.item_property(item, "IconThemePath")
        self.assertEqual(name, "quillet-tray-main-light-symbolic" if dark else "quillet-tray-main-dark-symbolic")
        svg = ElementTree.parse(os.path.join(folder, name + ".svg")).getroot()
        fills = {path.get("fill") for path in svg.iter("{http://www.w3.org/2000/svg}path")}
        self.assertEqual(fills, {"#ffffff"} if dark else {"#000000"})

        # What the user sees: the icon stands out from the panel's ground.
        found = wait_until(lambda: len(self.icon_pixels()[1]) >= 40, 15, interval=0.5)
        ground, standing_out = self.icon_pixels()
        scheme = "dark" if dark else "light"
        self.desktop.screenshot(os.path.join(self.output_folder(), f"panel-{scheme}.png"),
                                (0, 0, 1280, PANEL_HEIGHT))
        if standing_out:
            xs = [x for x, _ in standing_out]
            left = max(0, min(xs) - 16)
            self.desktop.screenshot(os.path.join(self.output_folder(), f"panel-{scheme}-icon.png"),
                                    (left, 0, max(xs) + 16 - left, PANEL_HEIGHT), zoom=4)
        self.assertTrue(found, f"the icon does not stand out from the panel's ground {ground}")
        self.assertEqual(luminance(ground) < 128, dark, f"the panel's ground {ground}")

    def test_dark_panel(self):
        self.check_on_panel("Adwaita:dark", dark=True)

    def test_light_panel(self):
        self.check_on_panel("Adwaita", dark=False)


if __name__ == "__main__":
    harness.main()
