"""Runs the real corvella-quillet binary in a throw-away desktop: a virtual X display, a private
session bus and a temporary HOME. Captures the app's standard error line by line, finds its
window with xdotool, drives its tray menu through the menu the indicator exports on the session
bus (com.canonical.dbusmenu), and removes every process and file it started, even on failure.

Two ways to run the app:
  * plain: the built binary as it is; it starts the development stand-in sidecar.
  * copied: a copy of the binary in a temporary folder with a scripted sidecar at
    <folder>/binaries/sidecar-<target> (a copy, because a symbolic link would lead the
    app back to its build folder).
"""

import argparse
import json
import os
import platform
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

# The single-instance socket's name, in the user's runtime folder (each desktop has its own).
SOCKET_NAME = "com_corvella_quillet_si.sock"
WINDOW_TITLE = "Corvella quillet"
# The platform words of a Linux build on this machine's architecture.
SIDECAR_NAME = f"sidecar-{platform.machine()}-unknown-linux-gnu"
UPDATE_TARGET_KEY = f"linux-{platform.machine()}-app"

# A sidecar that only records its pid and waits for its standard input to close, which happens
# when the app goes. Tests extend it by writing lines before the wait.
QUIET_SIDECAR = """#!/usr/bin/env python3
import os, sys
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "sidecar.pids"), "a") as f:
    f.write(f"{os.getpid()}\\n")
{prelude}
sys.stdout.flush()
sys.stdin.buffer.read()
"""


# The loopback sidecars' answer: the JSON text `body` to a request bearing the handshake's token,
# 401 to any other. A method of their request handler, which holds TOKEN.
SIDECAR_REPLY = """    def reply(self, body):
        if self.headers.get("Authorization") != "Bearer " + TOKEN:
            self.send_response(401)
            self.end_headers()
            return
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
"""

# Prelude for a sidecar with a loopback interface: answers GET /status with the contents of
# status.json beside it (read on every request, so a test can change it) and records every POST
# in requests.log; announces itself with the handshake line.
SERVING_SIDECAR = """
import json, threading
from http.server import BaseHTTPRequestHandler, HTTPServer
HERE = os.path.dirname(os.path.abspath(__file__))
TOKEN = "e2e-token"

class Handler(BaseHTTPRequestHandler):
{reply}
    def do_GET(self):
        with open(os.path.join(HERE, "status.json")) as f:
            self.reply(f.read())

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        with open(os.path.join(HERE, "requests.log"), "a") as f:
            f.write(json.dumps({"path": self.path, "body": body}) + "\\n")
        self.reply("{}")

    def log_message(self, *args):
        pass

server = HTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
print("CVOR_IPC " + json.dumps({"port": server.server_address[1], "token": TOKEN}))
""".replace("{reply}", SIDECAR_REPLY)


def parse_args():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--binary", default=os.environ.get("QUILLET_BINARY", ""))
    known, rest = parser.parse_known_args()
    return known, [sys.argv[0]] + rest


ARGS = None


def main():
    """unittest.main with our own --binary option taken out first."""
    global ARGS
    ARGS, argv = parse_args()
    ARGS.binary = os.path.abspath(ARGS.binary) if ARGS.binary else ""
    if not ARGS.binary or not os.access(ARGS.binary, os.X_OK):
        print(f"no executable binary given (--binary {ARGS.binary!r})", file=sys.stderr)
        sys.exit(1)
    unittest.main(argv=argv, verbosity=2)


def wait_until(predicate, timeout, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A zombie still answers kill(0); it counts as gone.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class AppProcess:
    """One start of the binary: its exit status and its standard error, line by line."""

    def __init__(self, argv, env, cwd):
        self.argv = argv
        self.proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, start_new_session=True, close_fds=True)
        self.lines = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    @property
    def pid(self):
        return self.proc.pid

    def wait_for_line(self, pattern, timeout=15):
        """The first stderr line matching the regular expression, or None after the timeout."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    if regex.search(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    return None
                self._cond.wait(min(left, 0.2))

    def lines_matching(self, pattern):
        """Every stderr line so far that matches the regular expression."""
        regex = re.compile(pattern)
        with self._cond:
            return [line for line in self.lines if regex.search(line)]

    def wait_for_line_count(self, text, count, timeout):
        """Whether stderr has shown the exact line `text` at least `count` times within the timeout."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                if self.lines.count(text) >= count:
                    return True
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    return False
                self._cond.wait(min(left, 0.2))

    def stderr_text(self):
        with self._cond:
            return "\n".join(self.lines)

    def wait_exit(self, timeout=15):
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        self._reader.join(5)
        return code

    def send_signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self):
        """SIGTERM first, so the app removes its socket and icon files; SIGKILL to its whole
        process group when it does not end."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        if self.proc.poll() is None:
            self.proc.wait(10)
        self._reader.join(5)
        self.proc.stderr.close()


class Desktop:
    """Xvfb, a session bus and a temporary HOME; the apps started in it. Use as a context manager."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="quillet-e2e-")
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        runtime = os.path.join(self.root, "runtime")
        os.makedirs(runtime, mode=0o700)
        self.socket_path = os.path.join(runtime, SOCKET_NAME)
        self._xvfb = None
        self._bus = None
        self._helpers = []
        self.apps = []
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_RUNTIME_DIR": runtime,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "TMPDIR": self.root,
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
            "LANG": "C.UTF-8",
        }

    def __enter__(self):
        try:
            self._start_xvfb()
            self._start_bus()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _start_xvfb(self):
        # -displayfd picks a free display itself and reports its number: no race with other runs.
        # -noreset: a bare server resets when its last client leaves and refuses connections
        # meanwhile, which a desktop session (never without clients) does not; an app that
        # exits and starts a program at once (a restart) would otherwise meet a closed display.
        read_end, write_end = os.pipe()
        self._xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        os.close(write_end)
        number = b""
        try:
            while not number.endswith(b"\n"):
                ready, _, _ = select.select([read_end], [], [], 15)
                if not ready:
                    raise RuntimeError("Xvfb did not report its display")
                chunk = os.read(read_end, 16)
                if not chunk:
                    raise RuntimeError("Xvfb ended before reporting its display")
                number += chunk
        finally:
            os.close(read_end)
        self.env["DISPLAY"] = ":" + number.decode().strip()

    def _start_bus(self):
        # Services the bus starts on demand (xfconfd, dconf) live in this desktop too: its HOME.
        self._bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        ready, _, _ = select.select([self._bus.stdout], [], [], 15)
        address = self._bus.stdout.readline().decode().strip() if ready else ""
        if not address:
            raise RuntimeError("the session bus did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address

    # ---- the app -----------------------------------------------------------------------------

    def data_folder(self):
        return os.path.join(self.env["XDG_DATA_HOME"], "corvella-orvane")

    def write_config(self, config):
        os.makedirs(self.data_folder(), exist_ok=True)
        with open(os.path.join(self.data_folder(), "config.json"), "w") as f:
            json.dump(config, f)

    def install_copy(self, sidecar_prelude="", sidecar_script=None):
        """A copy of the binary in its own folder with a scripted sidecar (the quiet one with
        `sidecar_prelude`, or `sidecar_script` whole); returns the binary's path."""
        folder = tempfile.mkdtemp(prefix="app-", dir=self.root)
        binary = os.path.join(folder, os.path.basename(ARGS.binary))
        shutil.copy2(ARGS.binary, binary)
        os.makedirs(os.path.join(folder, "binaries"))
        sidecar = os.path.join(folder, "binaries", SIDECAR_NAME)
        with open(sidecar, "w") as f:
            f.write(sidecar_script or QUIET_SIDECAR.replace("{prelude}", sidecar_prelude))
        os.chmod(sidecar, 0o755)
        return binary

    @staticmethod
    def set_sidecar_status(binary, status):
        """What the serving sidecar of the copy at `binary` answers on /status from now on."""
        path = os.path.join(os.path.dirname(binary), "binaries", "status.json")
        with open(path + ".new", "w") as f:
            json.dump(status, f)
        os.replace(path + ".new", path)

    @staticmethod
    def sidecar_requests(binary):
        path = os.path.join(os.path.dirname(binary), "binaries", "requests.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def sidecar_pids(self):
        pids = []
        for folder in os.listdir(self.root):
            path = os.path.join(self.root, folder, "binaries", "sidecar.pids")
            if os.path.exists(path):
                with open(path) as f:
                    pids += [int(line) for line in f if line.strip()]
        return pids

    def tray_icon_folders(self):
        """The app's private tray icon folders (its TMPDIR is this desktop's root)."""
        return sorted(os.path.join(self.root, name) for name in os.listdir(self.root) if name.startswith("quillet-tray-"))

    def start(self, binary=None, args=(), cwd=None):
        app = AppProcess([binary or ARGS.binary, *args], self.env, cwd or self.home)
        self.apps.append(app)
        return app

    # ---- desktop programs --------------------------------------------------------------------

    def write_xfconf(self, channel, xml):
        """Settings of an Xfce program (panel, window manager), read by xfconfd on the session bus."""
        folder = os.path.join(self.env["XDG_CONFIG_HOME"], "xfce4", "xfconf", "xfce-perchannel-xml")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, channel + ".xml"), "w") as f:
            f.write(xml)

    def start_helper(self, argv):
        """A program of the desktop itself (a panel, a window manager), ended when the desktop closes."""
        proc = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        self._helpers.append(proc)
        return proc

    def screenshot(self, path, crop=None, zoom=1):
        """The screen (or the rectangle (x, y, width, height) of it) as a PNG file, `zoom` times
        enlarged pixel by pixel for a look at small things."""
        args = ["import", "-window", "root"]
        if crop:
            args += ["-crop", "{2}x{3}+{0}+{1}".format(*crop), "+repage"]
        subprocess.run(args + [path], env=self.env, check=True, timeout=30, capture_output=True)
        if zoom != 1:
            subprocess.run(["convert", path, "-scale", f"{zoom * 100}%", path], check=True, timeout=30,
                           capture_output=True)

    def screen_pixels(self, crop):
        """Rows of (r, g, b) of the rectangle (x, y, width, height) of the screen."""
        x, y, width, height = crop
        raw = subprocess.run(["import", "-window", "root", "-crop", f"{width}x{height}+{x}+{y}", "+repage", "-depth",
                              "8", "rgb:-"], env=self.env, check=True, timeout=30, capture_output=True).stdout
        return [[tuple(raw[(row * width + col) * 3:(row * width + col) * 3 + 3]) for col in range(width)]
                for row in range(height)]

    # ---- the window --------------------------------------------------------------------------

    def xdotool(self, *args):
        done = subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True, timeout=15)
        return done.stdout.split() if done.returncode == 0 else []

    def windows(self, visible_only):
        args = ["search", "--name", f"^{WINDOW_TITLE}$"]
        if visible_only:
            args.insert(1, "--onlyvisible")
        return self.xdotool(*args)

    def wait_for_visible_window(self, timeout=15):
        return wait_until(lambda: self.windows(True), timeout)

    def window_size(self, window):
        """Width and height of the window's client area."""
        out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], env=self.env, capture_output=True,
                             text=True, timeout=15).stdout
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(values.get("WIDTH", 0)), int(values.get("HEIGHT", 0))

    def window_title(self, window):
        return subprocess.run(["xdotool", "getwindowname", window], env=self.env, capture_output=True, text=True,
                              timeout=15).stdout.rstrip("\n")

    # ---- the tray menu -----------------------------------------------------------------------

    def gdbus(self, *args):
        return subprocess.run(["gdbus", *args], env=self.env, capture_output=True, text=True, timeout=15)

    def find_tray_menu(self):
        """(bus name, object path) of the exported tray menu, or None."""
        names = self.gdbus("call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                           "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames").stdout
        for name in re.findall(r"'(:[0-9.]+)'", names):
            tree = self.gdbus("introspect", "--session", "--dest", name, "--object-path", "/", "--recurse").stdout
            path = None
            for line in tree.splitlines():
                node = re.match(r"\s*node (/\S*)", line)
                if node:
                    path = node.group(1)
                elif "interface com.canonical.dbusmenu" in line and path:
                    return name, path
        return None

    def tray_menu_items(self, menu):
        """Every entry of the exported menu as a dict: id (the export's number), label, enabled,
        toggle (None, 0 or 1), in the export's order, submenus flattened after their parent."""
        name, path = menu
        out = self.gdbus("call", "--session", "--dest", name, "--object-path", path, "--method",
                         "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]").stdout
        items = []
        for number, props in re.findall(r"\((\d+), \{([^{}]*)\}", out):
            label = re.search(r"'label': <'((?:[^'\\]|\\.)*)'>", props)
            toggle = re.search(r"'toggle-state': <(\d+)>", props)
            items.append({
                "id": int(number),
                "label": label.group(1) if label else None,
                "enabled": "'enabled': <false>" not in props,
                "visible": "'visible': <false>" not in props,
                "separator": "'type': <'separator'>" in props,
                "toggle": int(toggle.group(1)) if toggle else None,
            })
        return items

    def click_tray_item(self, menu, label):
        """Sends the export's 'clicked' event to the entry with this label; False when none has it.
        The reply is not awaited: an item such as Quit ends the app before it could answer."""
        for item in self.tray_menu_items(menu):
            if item["label"] == label:
                name, path = menu
                subprocess.run(["dbus-send", "--session", f"--dest={name}", "--type=method_call", path,
                                "com.canonical.dbusmenu.Event", f"int32:{item['id']}", "string:clicked",
                                "variant:int32:0", "uint32:0"], env=self.env, capture_output=True, timeout=15,
                               check=True)
                return True
        return False

    # ---- clean-up ----------------------------------------------------------------------------

    def close(self):
        for app in self.apps:
            app.stop()
        # Scripted sidecars end when their input closes; any that did not is ended here.
        for pid in self.sidecar_pids():
            if pid_alive(pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for proc in self._helpers:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGTERM)
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait(10)
        for proc in (self._bus, self._xvfb):
            if proc is not None and proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait(10)
        if self._bus is not None and self._bus.stdout:
            self._bus.stdout.close()
        shutil.rmtree(self.root, ignore_errors=True)


def socket_accepts(path):
    """Whether some process listens on the single-instance socket at `path`."""
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        probe.connect(path)
        return True
    except OSError:
        return False
    finally:
        probe.close()


def make_stale_socket(path):
    """Leaves a socket file nobody listens on, as a crashed instance would."""
    stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stale.bind(path)
    stale.close()


class DesktopTest(unittest.TestCase):
    """A fresh desktop per test."""

    def setUp(self):
        self.desktop = Desktop().__enter__()
        self.addCleanup(self.desktop.close)
        self.addCleanup(self._report)

    def _report(self):
        # CTest shows this only for a failed test (--output-on-failure).
        for app in self.desktop.apps:
            print(f"--- stderr of {app.argv}:\n{app.stderr_text()}", file=sys.stderr)

    def wait_for_tray(self, app, timeout=20):
        menu = wait_until(self.desktop.find_tray_menu, timeout, interval=0.2)
        self.assertIsNotNone(menu, "the tray menu never appeared on the session bus\n" + app.stderr_text())
        return menu
