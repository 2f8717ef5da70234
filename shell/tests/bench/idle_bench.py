#!/usr/bin/env python3
"""Idle cost of the app next to its floor, side by side in one throw-away desktop: the real binary
paired (window hidden) with the stand-in sidecar, floor_webview, and floor_webview showing the
app's own page ("floor_page", which splits the app's extra cost into its page's and the rest's),
all left alone for a while. Each program has a stand-in sidecar of its own (src/sidecar.js under
node) and asks it GET /status over loopback for every status poll of its page, as the app does
(the floors get `--standin`); each program's count is its own process, its WebKit processes and
its sidecar.

Each run gives, per program, the CPU used over the window as a share of one core, in total and per
process. The programs run at the same time, so load from elsewhere on the machine falls on all.

Memory (Private_Clean + Private_Dirty) is read at the end of the window from one program only,
after the others have ended: a library page that two programs touch is shared while both run, so
it would be missing from both figures, and the comparison would count only the code one program
uses beyond the other. The runs take turns at which program is read: app, floor, floor_page, so
each program's memory is one reading per three runs.

    python3 shell/tests/bench/idle_bench.py --binary build/corvella-quillet \
        --floor build/tests/bench/floor_webview [--seconds 300] [--runs 3]
"""

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import harness  # noqa: E402
import procs  # noqa: E402

# Whose memory each run reads, in turn.
PROGRAMS = ("app", "floor", "floor_page")
PAIRED_CONFIG = {"bridgeId": "idle-bench", "server": "https://bridge.corvella.com"}
STANDIN = os.path.join(HERE, "..", "..", "..", "src", "sidecar.js")


def start_floor(desktop, floor, extra=()):
    """The floor with a stand-in sidecar of its own, reading the same paired data folder."""
    env = dict(desktop.env, ORVANE_DATA=desktop.data_folder())
    return subprocess.Popen([floor, "--standin", os.path.abspath(STANDIN), *extra], env=env, cwd=desktop.home,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)


def has_sidecar(root):
    return any(procs.kind_of(pid, root) == "sidecar" for pid in procs.program_pids(root))


def stop_floor(proc):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, 9)
        proc.wait(10)


def measure_cpu(roots, pids, seconds):
    """CPU share of one core per program and per process kind, over `seconds`."""
    before = {name: {pid: procs.cpu_seconds(pid) for pid in group} for name, group in pids.items()}
    start = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - start
    result = {}
    for name, group in pids.items():
        entry = {"cpu_percent": 0.0, "processes": {}}
        for pid in group:
            cpu = 100.0 * (procs.cpu_seconds(pid) - before[name][pid]) / elapsed
            entry["cpu_percent"] += cpu
            part = entry["processes"].setdefault(procs.kind_of(pid, roots[name]), {"cpu_percent": 0.0})
            part["cpu_percent"] += cpu
        result[name] = entry
    return result


def add_memory(entry, root, group):
    """Private KiB of the program, in total and per process kind, into its entry."""
    entry["private_kib"] = entry["private_dirty_kib"] = 0
    for pid in group:
        clean, dirty = procs.private_parts_kib(pid)
        entry["private_kib"] += clean + dirty
        entry["private_dirty_kib"] += dirty
        part = entry["processes"].setdefault(procs.kind_of(pid, root), {"cpu_percent": 0.0})
        part["private_kib"] = part.get("private_kib", 0) + clean + dirty
        part["private_dirty_kib"] = part.get("private_dirty_kib", 0) + dirty


def wait_gone(group, timeout=10):
    deadline = time.monotonic() + timeout
    while any(os.path.exists(f"/proc/{pid}") and procs.name_of(pid) != "?" for pid in group):
        if time.monotonic() > deadline:
            sys.exit(f"processes {group} did not end")
        time.sleep(0.1)


def one_run(binary, floor, page, seconds, warmup, read_memory_of):
    with harness.Desktop() as desktop:
        desktop.write_config(PAIRED_CONFIG)
        app = desktop.start()
        floors = {"floor": start_floor(desktop, floor), "floor_page": start_floor(desktop, floor, ["--page", page])}
        try:
            if not app.wait_for_line(r"sidecar IPC ready", timeout=30):
                sys.exit("the sidecar did not come up:\n" + app.stderr_text())
            roots = {"app": app.pid, **{name: proc.pid for name, proc in floors.items()}}
            if not harness.wait_until(lambda: all(has_sidecar(root) for root in roots.values()), 30, interval=0.2):
                sys.exit("a program's stand-in sidecar did not start")
            time.sleep(warmup)  # pages loaded, first polls done
            if desktop.windows(visible_only=True):
                sys.exit("no window may be on screen while paired")
            pids = {name: procs.program_pids(root) for name, root in roots.items()}
            result = measure_cpu(roots, pids, seconds)
            if read_memory_of != "app":
                app.stop()
            for name, proc in floors.items():
                if name != read_memory_of:
                    stop_floor(proc)
            wait_gone([pid for name, group in pids.items() if name != read_memory_of for pid in group])
            add_memory(result[read_memory_of], roots[read_memory_of], pids[read_memory_of])
            return result
        finally:
            for proc in floors.values():
                stop_floor(proc)
            app.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/corvella-quillet")
    parser.add_argument("--floor", default="build/tests/bench/floor_webview")
    parser.add_argument("--page", default=os.path.join(HERE, "..", "..", "ui", "index.html"))
    parser.add_argument("--seconds", type=int, default=int(os.environ.get("BENCH_IDLE_SECONDS", "300")))
    parser.add_argument("--runs", type=int, default=int(os.environ.get("BENCH_RUNS", "3")))
    parser.add_argument("--warmup", type=int, default=int(os.environ.get("BENCH_WARMUP_SECONDS", "20")))
    args = parser.parse_args()
    harness.ARGS = argparse.Namespace(binary=os.path.abspath(args.binary))
    floor = os.path.abspath(args.floor)

    runs = []
    for number in range(args.runs):
        print(f"idle run {number + 1}/{args.runs}: {args.seconds} s", file=sys.stderr, flush=True)
        runs.append(one_run(args.binary, floor, os.path.abspath(args.page), args.seconds, args.warmup,
                            PROGRAMS[number % len(PROGRAMS)]))
    print(json.dumps({"seconds": args.seconds, "runs": runs}))


if __name__ == "__main__":
    main()
