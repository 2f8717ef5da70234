#!/usr/bin/env python3
"""Start to "sidecar IPC ready": the real binary (paired, window hidden) against floor_webview
started with the same sidecar, a script that prints its handshake at once. Starts alternate
between the two in one throw-away desktop; one discarded start of each warms the file cache.

    python3 shell/tests/bench/startup_bench.py --binary build/corvella-quillet \
        --floor build/tests/bench/floor_webview [--runs 9]
"""

import argparse
import json
import os
import re
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import harness  # noqa: E402

PAIRED_CONFIG = {"bridgeId": "startup-bench", "server": "https://bridge.corvella.com"}

# Prints its handshake before anything else, then waits for its standard input to close.
IMMEDIATE_SIDECAR = """#!/bin/sh
echo 'CVOR_IPC {"port":9,"token":"startup-bench"}'
exec cat >/dev/null
"""


def time_to_line(argv, env, cwd, pattern, timeout=30):
    """Seconds from the start of the process to the first standard-error line matching `pattern`;
    the process is ended (SIGTERM, then its whole group) before returning."""
    regex = re.compile(pattern)
    found = threading.Event()
    seen = {}
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, start_new_session=True)

    def read():
        for raw in proc.stderr:
            if not found.is_set() and regex.search(raw.decode("utf-8", "replace")):
                seen["at"] = time.monotonic() - start
                found.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    found.wait(timeout)
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        pass
    try:
        os.killpg(proc.pid, 9)
    except (ProcessLookupError, PermissionError):
        pass
    proc.wait()
    reader.join(5)
    if "at" not in seen:
        sys.exit(f"{argv[0]} never logged {pattern!r}")
    return seen["at"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/corvella-quillet")
    parser.add_argument("--floor", default="build/tests/bench/floor_webview")
    parser.add_argument("--runs", type=int, default=int(os.environ.get("BENCH_START_RUNS", "9")))
    args = parser.parse_args()
    harness.ARGS = argparse.Namespace(binary=os.path.abspath(args.binary))
    floor = os.path.abspath(args.floor)

    app_ms, floor_ms = [], []
    with harness.Desktop() as desktop:
        desktop.write_config(PAIRED_CONFIG)
        binary = desktop.install_copy()
        sidecar = os.path.join(os.path.dirname(binary), "binaries", harness.SIDECAR_NAME)
        with open(sidecar, "w") as f:
            f.write(IMMEDIATE_SIDECAR)

        def app_start():
            return time_to_line([binary], desktop.env, desktop.home, r"^\[shell\] sidecar IPC ready")

        def floor_start():
            return time_to_line([floor, "--sidecar", sidecar], desktop.env, desktop.home,
                                r"^\[floor\] sidecar IPC ready")

        app_start(), floor_start()  # warm-up, not counted
        for number in range(args.runs):
            # Alternating which goes first keeps a slow phase of the machine from favouring one.
            pair = (app_start, floor_start) if number % 2 == 0 else (floor_start, app_start)
            for run in pair:
                value = run() * 1000.0
                (app_ms if run is app_start else floor_ms).append(value)
    print(json.dumps({"app_ms": app_ms, "floor_ms": floor_ms}))


if __name__ == "__main__":
    main()
