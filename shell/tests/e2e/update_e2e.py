"""A signed self-update of the real program, end to end.

The test build of the binary (its update endpoint, public key and certificate authority come from
the environment) runs from a fake bundle <tmp>/X.app. A local HTTPS server serves a signed
manifest announcing 0.3.0 and a package holding a new bundle; the running instance must install
it, kill its sidecar, exit with status 0 and start the new bundle's program, which then finds
itself up to date. A hostile package and a failed move of the new bundle must leave the old
bundle as it was.

Usage: update_e2e.py --binary TEST_BINARY --fixture UPDATE_FIXTURE --rename-fault LIBRARY
"""

import ctypes
import hashlib
import json
import os
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import tarfile
import tempfile

import harness
from harness import AppProcess, DesktopTest, pid_alive, wait_until

BUNDLE = "X.app"
OLD_EXECUTABLE = "corvella-quillet"
# The new bundle names another program in its Info.plist: the restart must read the new one.
NEW_EXECUTABLE = "corvella-quillet-next"
MARKER = "update-marker.txt"
MANIFEST_PATH = "/orvane/latest.json"
PACKAGE_PATH = "/packages/X.app.tar.gz"
UPDATE_LEFTOVERS = (".quillet-update-backup-", ".quillet-update-new-")

PLIST = """<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key>
  <string>com.corvella.quillet</string>
  <key>CFBundleExecutable</key>
  <string>{executable}</string>
  <key>CFBundleShortVersionString</key>
  <string>{version}</string>
</dict>
</plist>
"""

# Records its start in a log outside every bundle (a replaced bundle takes its files along),
# answers the loopback interface with empty objects, and outlives the end of its input and every
# signal it can catch: only SIGKILL can end it, so its end shows that it was killed.
SIDECAR = r'''#!/usr/bin/env python3
import json, os, signal, sys, threading
from http.server import BaseHTTPRequestHandler, HTTPServer

LOG = __LOG__

def note(event, **fields):
    record = {"event": event, "pid": os.getpid(), "ppid": os.getppid(), "path": os.path.abspath(__file__)}
    record.update(fields)
    with open(LOG, "a") as f:
        f.write(json.dumps(record) + "\n")

for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2,
               signal.SIGPIPE, signal.SIGALRM):
    signal.signal(number, lambda n, _frame: note("signal", signal=n))

class Handler(BaseHTTPRequestHandler):
    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")

    do_GET = do_POST = answer

    def log_message(self, *args):
        pass

server = HTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
note("started", port=server.server_address[1])
print("CVOR_IPC " + json.dumps({"port": server.server_address[1], "token": "update-e2e"}), flush=True)
sys.stdin.buffer.read()
note("input closed")
while True:
    signal.pause()
'''

OPTIONS = {"--fixture": None, "--rename-fault": None}


def take_own_options(options=OPTIONS):
    """Fills `options` (name -> path) from sys.argv and removes them there (the harness parses
    the rest); every one must name an existing file."""
    rest = [sys.argv[0]]
    args = iter(sys.argv[1:])
    for arg in args:
        if arg in options:
            options[arg] = os.path.abspath(next(args, ""))
        else:
            rest.append(arg)
    sys.argv = rest
    for name, value in options.items():
        if not value or not os.path.exists(value):
            print(f"missing {name} (got {value!r})", file=sys.stderr)
            sys.exit(1)


def become_subreaper():
    """The restarted instance is orphaned when the old one exits; as its subreaper this process
    inherits it (and any sidecar it leaves), so that it can collect their exit statuses."""
    PR_SET_CHILD_SUBREAPER = 36
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def reap_inherited_zombies():
    """Collects the ended processes this process inherited as subreaper (helpers of the apps'
    web views, for example), which nothing else waits for."""
    me = str(os.getpid())
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] == "Z" and fields[1] == me:
            try:
                os.waitpid(int(name), os.WNOHANG)
            except ChildProcessError:
                pass


class UpdateFixture:
    """The update server (HTTPS on 127.0.0.1 with its own certificate authority) and the signing
    key, held by the helper program; both end when its input closes."""

    def __init__(self, program):
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     start_new_session=True, close_fds=True)
        self.root = None
        try:
            hello = self._read_reply(60)
            self.base_url = hello["base_url"]
            self.ca_file = hello["ca_file"]
            self.root = hello["root"]
            self.pubkey = hello["pubkey"]
        except BaseException:
            self.close()
            raise

    def _read_reply(self, timeout):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        line = self.proc.stdout.readline() if ready else b""
        if not line:
            raise RuntimeError("the update fixture did not answer")
        return json.loads(line)

    def url(self, path):
        return self.base_url + path

    def sign(self, path, version):
        comment = f"timestamp:1714564800\tfile:{os.path.basename(path)}\tversion:{version}"
        self.proc.stdin.write((json.dumps({"sign": path, "comment": comment}) + "\n").encode())
        self.proc.stdin.flush()
        reply = self._read_reply(60)
        if "signature" not in reply:
            raise RuntimeError(f"signing failed: {reply}")
        return reply["signature"]

    def put_file(self, name, source):
        shutil.copyfile(source, os.path.join(self.root, name))

    def put_text(self, name, text):
        with open(os.path.join(self.root, name), "w") as f:
            f.write(text)

    def set_routes(self, routes):
        """Path -> {"status": N, "file": NAME}; written whole, so the server never reads half."""
        path = os.path.join(self.root, "routes.json")
        with open(path + ".new", "w") as f:
            json.dump(routes, f)
        os.replace(path + ".new", path)

    def requests(self):
        try:
            with open(os.path.join(self.root, "requests.log")) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def requested_paths(self):
        return [r["path"] for r in self.requests()]

    def close(self):
        if self.proc.stdin and not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(10)
        # The server runs in the helper's process group; a helper that was killed leaves it.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        self.proc.stdout.close()
        if self.root:
            shutil.rmtree(self.root, ignore_errors=True)


def manifest(fixture, version, signature):
    return json.dumps({
        "version": version,
        "notes": "Update test release",
        "pub_date": "2024-05-01T12:00:00Z",
        "platforms": {harness.UPDATE_TARGET_KEY: {"url": fixture.url(PACKAGE_PATH), "signature": signature}},
    })


def tree_digest(root):
    """Every entry under `root` (the root itself included) with its kind, mode, inode and, for
    files, size and content hash: equal digests mean the very same folder with the same files."""
    entries = []
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in [""] + sorted(files) + [d for d in dirs if os.path.islink(os.path.join(folder, d))]:
            path = os.path.join(folder, name) if name else folder
            info = os.lstat(path)
            entry = [os.path.relpath(path, root), stat.S_IFMT(info.st_mode), stat.S_IMODE(info.st_mode), info.st_ino]
            if stat.S_ISREG(info.st_mode):
                with open(path, "rb") as f:
                    entry += [info.st_size, hashlib.sha256(f.read()).hexdigest()]
            elif stat.S_ISLNK(info.st_mode):
                entry.append(os.readlink(path))
            entries.append(tuple(entry))
    return entries


class UpdateTest(DesktopTest):
    """A desktop with the update server, the test build's update settings and the scripted
    sidecars' log; ends every instance and sidecar that an update started."""

    def setUp(self):
        # Registered first, so it runs last, after the desktop has ended everything it started.
        self.addCleanup(reap_inherited_zombies)
        super().setUp()
        self.fixture = UpdateFixture(OPTIONS["--fixture"])
        self.addCleanup(self.fixture.close)
        # Registered after the desktop's own clean-up, so it runs before it: the restarted
        # instance and the sidecars share the first app's error stream, which the desktop drains.
        self.addCleanup(self._end_spawned_processes)
        self.sidecar_log = os.path.join(self.desktop.root, "sidecars.log")
        self.desktop.write_config({"bridgeId": "bridge-123"})
        self.desktop.env.update({
            "QUILLET_TEST_UPDATE_ENDPOINT": self.fixture.url(MANIFEST_PATH),
            "QUILLET_TEST_UPDATE_PUBKEY": self.fixture.pubkey,
            "QUILLET_TEST_UPDATE_CA_FILE": self.fixture.ca_file,
            "no_proxy": "127.0.0.1,localhost",
        })

    # ---- processes ---------------------------------------------------------------------------

    def sidecars(self):
        try:
            with open(self.sidecar_log) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def started_sidecars(self, parent):
        return [r for r in self.sidecars() if r["event"] == "started" and r["ppid"] == parent]

    def _end_spawned_processes(self):
        """Ends the restarted instances (SIGTERM first, so they remove their socket file), then the
        first ones, then every sidecar left, and collects those this process inherited."""
        first = {app.pid for app in self.desktop.apps}
        restarted = {r["ppid"] for r in self.sidecars() if r["event"] == "started"} - first - {1, os.getpid()}
        for pid in sorted(restarted):
            self.end_process(pid, signal.SIGTERM)
        # The first instances next, so that no sidecar killed below is restarted by its app.
        for app in self.desktop.apps:
            app.stop()
        for pid in sorted(restarted | {r["pid"] for r in self.sidecars()}):
            self.end_process(pid, signal.SIGKILL)

    def end_process(self, pid, sig):
        """Signals a process only when its command line lies in this desktop (a process id can be
        reused), waits for its end, and collects it when it is this process's child."""
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                ours = self.desktop.root.encode() in f.read()
        except OSError:
            ours = False
        if ours and pid_alive(pid):
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
            wait_until(lambda: not pid_alive(pid), 10)
        try:
            os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            pass

    @staticmethod
    def collect(pid, timeout):
        """Exit status of an inherited process, or None when it does not end in time."""
        if not wait_until(lambda: not pid_alive(pid), timeout):
            return None
        _, status = os.waitpid(pid, 0)
        return os.waitstatus_to_exitcode(status)

    # ---- bundles and packages ----------------------------------------------------------------

    def write_sidecar(self, binaries):
        os.makedirs(binaries, exist_ok=True)
        path = os.path.join(binaries, harness.SIDECAR_NAME)
        with open(path, "w") as f:
            f.write(SIDECAR.replace("__LOG__", repr(self.sidecar_log)))
        os.chmod(path, 0o755)

    def make_bundle(self, parent, executable, version, marker=None):
        """parent/X.app holding a copy of the binary under `executable`, its Info.plist and the
        scripted sidecar; returns the bundle's path."""
        bundle = os.path.join(parent, BUNDLE)
        contents = os.path.join(bundle, "Contents")
        os.makedirs(os.path.join(contents, "MacOS"))
        shutil.copy2(harness.ARGS.binary, os.path.join(contents, "MacOS", executable))
        with open(os.path.join(contents, "Info.plist"), "w") as f:
            f.write(PLIST.format(executable=executable, version=version))
        self.write_sidecar(os.path.join(contents, "Resources", "binaries"))
        if marker is not None:
            with open(os.path.join(contents, "Resources", MARKER), "w") as f:
                f.write(marker)
        return bundle

    def installed_bundle(self):
        """A folder of its own holding the installed X.app of version 0.2.0; the bundle's path."""
        parent = tempfile.mkdtemp(prefix="installed-", dir=self.desktop.root)
        return self.make_bundle(parent, OLD_EXECUTABLE, "0.2.0")

    def package_of_new_bundle(self, spoil=None):
        """The gzip tar of a 0.3.0 bundle (the binary under its new name, a marker file), first
        given to `spoil` if set; its path."""
        staging = tempfile.mkdtemp(prefix="staging-", dir=self.desktop.root)
        bundle = self.make_bundle(staging, NEW_EXECUTABLE, "0.3.0", marker="0.3.0\n")
        if spoil:
            spoil(bundle)
        package = os.path.join(staging, "X.app.tar.gz")
        with tarfile.open(package, "w:gz", compresslevel=1) as tar:
            tar.add(bundle, arcname=BUNDLE)
        return package

    def package_of_entries(self, entries):
        """A gzip tar of (name, text) files, names written as given; its path."""
        staging = tempfile.mkdtemp(prefix="staging-", dir=self.desktop.root)
        package = os.path.join(staging, "package.tar.gz")
        with tarfile.open(package, "w:gz") as tar:
            for name, text in entries:
                data = text.encode()
                info = tarfile.TarInfo(name)
                info.size = len(data)
                info.mode = 0o644
                with tempfile.TemporaryFile() as body:
                    body.write(data)
                    body.seek(0)
                    tar.addfile(info, body)
        return package

    def publish(self, package, version="0.3.0", hold_package_until=None):
        """Serves the manifest of `version` and the package; with `hold_package_until`, the package
        only once a file of that name is put in the server's folder."""
        signature = self.fixture.sign(package, version)
        self.fixture.put_file("package", package)
        self.fixture.put_text("manifest-new", manifest(self.fixture, version, signature))
        self.fixture.put_text("manifest-current", manifest(self.fixture, "0.2.0", signature))
        package_route = {"status": 200, "file": "package"}
        if hold_package_until:
            package_route["hold_until"] = hold_package_until
        self.fixture.set_routes({
            MANIFEST_PATH: {"status": 200, "file": "manifest-new"},
            PACKAGE_PATH: package_route,
        })

    def update_leftovers(self):
        return [n for n in os.listdir(self.desktop.root) if n.startswith(UPDATE_LEFTOVERS)]

    # ---- log lines ---------------------------------------------------------------------------

    @staticmethod
    def wait_for_line_after(app, marker, pattern, timeout):
        """The first line matching `pattern` after the first line equal to `marker`."""
        regex = re.compile(pattern)

        def found():
            lines = app.stderr_text().split("\n")
            if marker not in lines:
                return None
            return next((line for line in lines[lines.index(marker) + 1:] if regex.search(line)), None)

        return wait_until(found, timeout, interval=0.1)

    def assert_moved_aside_then_back(self, bundle, rename_log):
        """The renames of the fault library's log: the bundle moved aside, the new one refused its
        place, the old one moved back from where it was put aside."""
        with open(rename_log) as f:
            moves = [tuple(line.rstrip("\n").split("\t")) for line in f if line.strip()]
        self.assertEqual(len(moves), 3, moves)
        (aside_from, aside_to, aside), (new_from, new_to, placed), (back_from, back_to, restored) = moves
        self.assertEqual((aside_from, os.path.basename(aside_to), aside), (bundle, "current_app", "ok"))
        self.assertEqual((new_to, placed), (bundle, "failed"))
        self.assertNotEqual(new_from, aside_to)
        self.assertEqual((back_from, back_to, restored), (aside_to, bundle, "ok"))


class SelfUpdate(UpdateTest):

    # ---- the tests ---------------------------------------------------------------------------

    def test_signed_update_replaces_the_bundle_and_restarts_into_the_new_program(self):
        bundle = self.installed_bundle()
        # The package waits until the old instance's sidecar has recorded its start: on a loaded
        # machine the install could otherwise kill it before it has said who it is.
        self.publish(self.package_of_new_bundle(), hold_package_until="package-released")
        app = self.desktop.start(os.path.join(bundle, "Contents", "MacOS", OLD_EXECUTABLE))

        self.assertIsNotNone(app.wait_for_line(r"^\[updater\] update available: 0\.2\.0 -> 0\.3\.0$", 30))
        self.assertTrue(wait_until(lambda: self.started_sidecars(app.pid), 30), "the old instance started no sidecar")
        self.fixture.put_text("package-released", "")
        # 0.3.0 is announced once: the new instance is 0.2.0 by its build as well, so from the
        # package download on the manifest announces the running version.
        self.assertTrue(wait_until(lambda: PACKAGE_PATH in self.fixture.requested_paths(), 30),
                        "the package was never requested")
        self.fixture.set_routes({
            MANIFEST_PATH: {"status": 200, "file": "manifest-current"},
            PACKAGE_PATH: {"status": 200, "file": "package"},
        })
        restarting = "[updater] installed 0.3.0; restarting"
        self.assertIsNotNone(app.wait_for_line("^" + re.escape(restarting) + "$", 60))

        # The old instance ends with status 0.
        self.assertEqual(app.proc.wait(30), 0)

        # Its sidecar, deaf to every catchable signal and to the end of its input, was killed,
        # and the old instance started no other.
        old_sidecars = self.started_sidecars(app.pid)
        self.assertEqual(len(old_sidecars), 1, self.sidecars())
        first = old_sidecars[0]
        self.assertEqual(first["path"], os.path.join(bundle, "Contents", "Resources", "binaries", harness.SIDECAR_NAME))
        self.assertTrue(wait_until(lambda: not pid_alive(first["pid"]), 10), "the first sidecar outlived its app")
        self.assertEqual([r for r in self.sidecars() if r["pid"] == first["pid"] and r["event"] == "signal"], [])

        # The new bundle is in place, and nothing of the install is left behind.
        contents = os.path.join(bundle, "Contents")
        with open(os.path.join(contents, "Resources", MARKER)) as f:
            self.assertEqual(f.read(), "0.3.0\n")
        self.assertEqual(sorted(os.listdir(os.path.join(contents, "MacOS"))), [NEW_EXECUTABLE])
        with open(os.path.join(contents, "Info.plist")) as f:
            self.assertIn(f"<string>{NEW_EXECUTABLE}</string>", f.read())
        self.assertEqual(self.update_leftovers(), [])
        self.assertEqual(os.listdir(os.path.dirname(bundle)), [BUNDLE])

        # The new instance runs the program the new Info.plist names, with a sidecar of its own
        # from the new bundle, and checks again: now it is up to date.
        self.assertTrue(wait_until(lambda: [r for r in self.sidecars() if r["event"] == "started" and
                                            r["ppid"] != app.pid], 30), "the new instance started no sidecar")
        second = next(r for r in self.sidecars() if r["event"] == "started" and r["ppid"] != app.pid)
        new_instance = second["ppid"]
        self.assertEqual(os.readlink(f"/proc/{new_instance}/exe"), os.path.join(contents, "MacOS", NEW_EXECUTABLE))
        self.assertEqual(second["path"], first["path"])
        self.assertIsNotNone(self.wait_for_line_after(app, restarting, r"^\[updater\] up to date$", 30),
                             "the new instance did not check for updates")
        handshake = rf"^\[shell\] sidecar IPC ready on 127\.0\.0\.1:{second['port']}$"
        self.assertIsNotNone(self.wait_for_line_after(app, restarting, handshake, 15))
        self.assertTrue(wait_until(lambda: harness.socket_accepts(self.desktop.socket_path), 15), "the new instance does not hold the instance socket")
        self.assertEqual(self.fixture.requested_paths(), [MANIFEST_PATH, PACKAGE_PATH, MANIFEST_PATH])
        self.assertEqual(app.stderr_text().count("[updater] update available"), 1)

        # The new instance ends like any other: status 0, its sidecar killed, its socket gone.
        os.kill(new_instance, signal.SIGTERM)
        self.assertEqual(self.collect(new_instance, 15), 0)
        self.assertTrue(wait_until(lambda: not pid_alive(second["pid"]), 10), "the new sidecar outlived its app")
        self.assertFalse(os.path.lexists(self.desktop.socket_path))
        self.assertEqual(len([r for r in self.sidecars() if r["event"] == "started"]), 2)
        self.assertIsNone(app.wait_for_line("restarting in", timeout=0))

    def test_failed_install_leaves_the_installed_bundle_and_the_app_alone(self):
        hostile = [("X.app/Contents/Resources/update-marker.txt", "0.3.0\n"), ("X.app/../escaped.txt", "outside\n")]
        cases = [
            # name, package entries (None: the real new bundle), served altered after signing,
            # fault in the renames, the failure's text
            ("entry climbing out of the bundle", hostile, False, False, r"climbs out: X\.app/\.\./escaped\.txt$"),
            ("package altered after signing", None, True, False, r"^The signature verification failed$"),
            ("new bundle cannot be moved into place after the old one was moved aside", None, False, True,
             r"^Input/output error \(os error 5\)$"),
        ]
        for name, entries, altered, rename_fault, failure in cases:
            with self.subTest(name):
                bundle = self.installed_bundle()
                before = tree_digest(bundle)
                self.publish(self.package_of_new_bundle() if entries is None else self.package_of_entries(entries))
                if altered:
                    with open(os.path.join(self.fixture.root, "package"), "r+b") as f:
                        f.seek(-1, os.SEEK_END)
                        last = f.read(1)
                        f.seek(-1, os.SEEK_END)
                        f.write(bytes([last[0] ^ 0x01]))
                env = dict(self.desktop.env)
                if rename_fault:
                    env["LD_PRELOAD"] = OPTIONS["--rename-fault"]
                    env["QUILLET_FAULT_RENAME_ONTO"] = os.path.realpath(bundle)
                    env["QUILLET_FAULT_RENAME_LOG"] = os.path.join(self.desktop.root, "renames.log")
                app = AppProcess([os.path.join(bundle, "Contents", "MacOS", OLD_EXECUTABLE)], env, self.desktop.home)
                self.desktop.apps.append(app)

                line = app.wait_for_line(r"^\[updater\] install failed: ", 60)
                self.assertIsNotNone(line, "no install failure was reported:\n" + app.stderr_text())
                self.assertRegex(line[len("[updater] install failed: "):], failure)
                self.assertEqual(tree_digest(bundle), before)
                self.assertEqual(os.listdir(os.path.dirname(bundle)), [BUNDLE])
                self.assertFalse(os.path.exists(os.path.join(self.desktop.root, "escaped.txt")))
                self.assertEqual(self.update_leftovers(), [])
                if rename_fault:
                    self.assert_moved_aside_then_back(os.path.realpath(bundle), env["QUILLET_FAULT_RENAME_LOG"])

                # The app goes on with its sidecar, and ends normally.
                self.assertIsNone(app.proc.poll())
                sidecars = wait_until(lambda: self.started_sidecars(app.pid), 15)
                self.assertEqual(len(sidecars), 1)
                self.assertTrue(pid_alive(sidecars[0]["pid"]))
                self.assertIsNone(app.wait_for_line("restarting", timeout=0))
                app.send_signal(signal.SIGTERM)
                self.assertEqual(app.proc.wait(15), 0, app.stderr_text())
                self.assertTrue(wait_until(lambda: not pid_alive(sidecars[0]["pid"]), 10))
                self.assertEqual(self.fixture.requested_paths().count(PACKAGE_PATH), 1)
                self.fixture.set_routes({})
                os.remove(os.path.join(self.fixture.root, "requests.log"))

    def test_a_new_program_that_cannot_start_leaves_the_app_running(self):
        def name_a_missing_program(bundle):
            with open(os.path.join(bundle, "Contents", "Info.plist"), "w") as f:
                f.write(PLIST.format(executable="corvella-quillet-missing", version="0.3.0"))

        def drop_the_execute_permission(bundle):
            os.chmod(os.path.join(bundle, "Contents", "MacOS", NEW_EXECUTABLE), 0o644)

        cases = [
            # name, how the new bundle is spoilt, the program the restart wants, the system's text
            ("Info.plist names a program the bundle lacks", name_a_missing_program, "corvella-quillet-missing",
             "No such file or directory (os error 2)"),
            ("the new program is not executable", drop_the_execute_permission, NEW_EXECUTABLE,
             "Permission denied (os error 13)"),
        ]
        for name, spoil, program, reason in cases:
            with self.subTest(name):
                bundle = self.installed_bundle()
                before = tree_digest(bundle)
                self.publish(self.package_of_new_bundle(spoil))
                self.assertTrue(wait_until(lambda: not harness.socket_accepts(self.desktop.socket_path), 90,
                                           interval=0.5), "the last case's instance still holds the instance socket")
                app = self.desktop.start(os.path.join(bundle, "Contents", "MacOS", OLD_EXECUTABLE))

                restarting = "[updater] installed 0.3.0; restarting"
                self.assertIsNotNone(app.wait_for_line("^" + re.escape(restarting) + "$", 60), app.stderr_text())
                expected = (f"[updater] restart failed: the new program {os.path.join(bundle, 'Contents', 'MacOS', program)}"
                            f" cannot be started: {reason}")
                line = self.wait_for_line_after(app, restarting, r"^\[updater\] ", 30)
                self.assertEqual(line, expected)
                # The old bundle is back in place, the very same folder, so the next launch works.
                self.assertEqual(tree_digest(bundle), before)
                self.assertEqual(os.listdir(os.path.dirname(bundle)), [BUNDLE])

                # Nothing was torn down: the app, its one sidecar and its instance socket go on.
                sidecars = wait_until(lambda: self.started_sidecars(app.pid), 15)
                self.assertEqual(len(sidecars or []), 1, self.sidecars())
                self.assertIsNone(app.proc.poll())
                self.assertTrue(pid_alive(sidecars[0]["pid"]))
                self.assertEqual([r for r in self.sidecars() if r["event"] != "started"], [])
                self.assertTrue(harness.socket_accepts(self.desktop.socket_path))
                self.assertEqual(self.update_leftovers(), [])

                # And it still ends as it always does.
                app.send_signal(signal.SIGTERM)
                self.assertEqual(app.proc.wait(15), 0, app.stderr_text())
                self.assertTrue(wait_until(lambda: not pid_alive(sidecars[0]["pid"]), 10))
                self.assertEqual(app.stderr_text().count("[updater] "), 3, app.stderr_text())
                self.fixture.set_routes({})
                os.remove(os.path.join(self.fixture.root, "requests.log"))

    def test_a_new_program_that_does_not_take_over_gives_the_old_bundle_back_running(self):
        """The new program passes every check that can be made before the exit (it exists and may
        be executed), but the system refuses to run it, or it ends at once (as a program does whose
        shared library is missing). By then the app has ended its sidecar and given up its socket:
        it puts the old bundle back, starts the old program again and exits with status 1. The
        old program, told which version did not start, does not install it again at once."""
        def replace_the_program_with_text(bundle):
            with open(os.path.join(bundle, "Contents", "MacOS", NEW_EXECUTABLE), "w") as f:
                f.write("not a program\n")

        def replace_the_program_with_one_that_exits_127(bundle):
            path = os.path.join(bundle, "Contents", "MacOS", NEW_EXECUTABLE)
            with open(path, "w") as f:
                f.write("#!/bin/sh\nexit 127\n")
            os.chmod(path, 0o755)

        cases = [
            # name, how the new bundle is spoilt, what the restart says after the program's path
            ("the system refuses to run it", replace_the_program_with_text,
             " could not be started: Exec format error (os error 8)"),
            ("it exits at once with status 127", replace_the_program_with_one_that_exits_127,
             " ended before it took over: exited with status 127"),
        ]
        restarting = "[updater] installed 0.3.0; restarting"
        for name, spoil, failure in cases:
            with self.subTest(name):
                self.assertTrue(wait_until(lambda: not harness.socket_accepts(self.desktop.socket_path), 30,
                                           interval=0.5), "the last case's instance still holds the instance socket")
                if os.path.exists(os.path.join(self.fixture.root, "package-released")):
                    os.remove(os.path.join(self.fixture.root, "package-released"))
                bundle = self.installed_bundle()
                old_program = os.path.join(bundle, "Contents", "MacOS", OLD_EXECUTABLE)
                before = tree_digest(bundle)
                # Held until the sidecar has said who it is, which the exit would otherwise cut short.
                self.publish(self.package_of_new_bundle(spoil), hold_package_until="package-released")
                app = self.desktop.start(old_program)
                sidecars = wait_until(lambda: self.started_sidecars(app.pid), 30)
                self.assertEqual(len(sidecars or []), 1, self.sidecars())
                self.fixture.put_text("package-released", "")
                self.assertIsNotNone(app.wait_for_line("^" + re.escape(restarting) + "$", 60), app.stderr_text())

                self.assertEqual(app.proc.wait(30), 1, app.stderr_text())
                line = self.wait_for_line_after(app, restarting, r"^\[updater\] ", 5)
                self.assertEqual(line, "[updater] restart failed: the new program "
                                       + os.path.join(bundle, "Contents", "MacOS", NEW_EXECUTABLE) + failure)
                self.assertTrue(wait_until(lambda: not pid_alive(sidecars[0]["pid"]), 10),
                                "the sidecar outlived its app")

                # The old program runs again from the old bundle, put back as it was, with a
                # sidecar of its own and the instance socket; it does not fetch the package again.
                again = wait_until(lambda: [r for r in self.sidecars() if r["event"] == "started"
                                            and r["path"].startswith(bundle + os.sep)
                                            and r["ppid"] not in (app.pid, 1, os.getpid())], 30)
                self.assertTrue(again, "the old program was not started again:\n" + app.stderr_text())
                instance = again[0]["ppid"]
                self.assertEqual(os.readlink(f"/proc/{instance}/exe"), old_program)
                self.assertEqual(tree_digest(bundle), before)
                self.assertEqual(os.listdir(os.path.dirname(bundle)), [BUNDLE])
                self.assertEqual(self.update_leftovers(), [])
                refused = self.wait_for_line_after(app, line, r"^\[updater\] install failed: ", 30)
                self.assertEqual(refused, "[updater] install failed: version 0.3.0 was installed before and its "
                                          "program ended before it took over; the previous version was put back "
                                          "and runs until the next launch")
                self.assertTrue(wait_until(lambda: harness.socket_accepts(self.desktop.socket_path), 15),
                                "the old program does not hold the instance socket")
                self.assertEqual(self.fixture.requested_paths().count(PACKAGE_PATH), 1)
                # What it was told stays with it: its sidecar does not inherit it.
                with open(f"/proc/{again[0]['pid']}/environ", "rb") as f:
                    self.assertNotIn(b"QUILLET_UPDATE_DID_NOT_START=", f.read())
                os.kill(instance, signal.SIGTERM)
                self.assertEqual(self.collect(instance, 15), 0)

                # The next launch is the old program, which runs as before.
                self.fixture.set_routes({MANIFEST_PATH: {"status": 200, "file": "manifest-current"}})
                next_launch = self.desktop.start(old_program)
                self.assertIsNotNone(next_launch.wait_for_line(r"^\[updater\] up to date$", 30),
                                     next_launch.stderr_text())
                self.assertTrue(wait_until(lambda: self.started_sidecars(next_launch.pid), 15),
                                "the next launch started no sidecar")
                next_launch.send_signal(signal.SIGTERM)
                self.assertEqual(next_launch.proc.wait(15), 0, next_launch.stderr_text())
                os.remove(os.path.join(self.fixture.root, "requests.log"))


if __name__ == "__main__":
    take_own_options()
    become_subreaper()
    harness.main()
