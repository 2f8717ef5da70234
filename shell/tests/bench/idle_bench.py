#!/usr/bin/env python3
"""Idle cost of the shell: the real binary paired with the stand-in sidecar, window hidden, for a
while (5 minutes by default). Reports the shell process's CPU use (its own, not the web process's)
as a share of one core, and its resident memory over time.

    python3 shell/tests/bench/idle_bench.py --binary build/corvella-quillet [--seconds 300]
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime + stime


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/corvella-quillet")
    parser.add_argument("--seconds", type=int, default=300)
    parser.add_argument("--warmup", type=int, default=20)
    args = parser.parse_args()
    harness.ARGS = argparse.Namespace(binary=os.path.abspath(args.binary))

    with harness.Desktop() as desktop:
        desktop.write_config({"bridgeId": "idle-bench", "server": "https://bridge.corvella.com"})
        app = desktop.start()
        if not app.wait_for_line(r"sidecar IPC ready", timeout=30):
            sys.exit("the sidecar did not come up:\n" + app.stderr_text())
        time.sleep(args.warmup)  # page loaded, first polls done
        if desktop.windows(visible_only=True):
            sys.exit("the window should stay hidden while paired")

        start_cpu, start = cpu_seconds(app.pid), time.monotonic()
        samples = []
        while time.monotonic() - start < args.seconds:
            samples.append(rss_kib(app.pid))
            time.sleep(10)
        samples.append(rss_kib(app.pid))
        used = cpu_seconds(app.pid) - start_cpu
        elapsed = time.monotonic() - start
        app.stop()

    share = 100.0 * used / elapsed
    print(f"idle for {elapsed:.0f} s: shell CPU {used:.2f} s = {share:.3f} % of one core")
    print(f"shell RSS KiB: first {samples[0]}, last {samples[-1]}, min {min(samples)}, max {max(samples)}")
    print("RSS samples (every 10 s): " + " ".join(str(s) for s in samples))


if __name__ == "__main__":
    main()
