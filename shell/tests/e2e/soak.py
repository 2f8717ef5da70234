"""Soak: the real program under a virtual display with a sidecar that exits at once, so the shell
restarts it about once a second. Every few restarts it samples the shell's open descriptors,
threads, resident memory and zombie children, in the middle of a restart pause (the ended
sidecar's reader sleeps, the next sidecar has not started). It fails when descriptors or threads
grow, a zombie stays, or resident memory grows beyond 5 % over the first sample, which is taken
after a warm-up so that the program's lazily loaded libraries and caches do not count.

  soak.py --binary build/corvella-quillet [--restarts 600] [--every 50]
"""

import argparse
import os
import sys
import time

import harness
from harness import Desktop, wait_until

RESTART_LINE = "[shell] sidecar exited \u2014 restarting in 1s"
# Announces an endpoint (nobody listens on the discard port, so requests fail at once) and ends:
# each restart takes the handshake, the event to the page and the echo path as well.
SIDECAR = """#!/bin/sh
echo 'CVOR_IPC {"port":9,"token":"soak"}'
echo soaking
"""
MEMORY_GROWTH = 0.05


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--restarts", type=int, default=int(os.environ.get("SOAK_RESTARTS", "600")))
    parser.add_argument("--every", type=int, default=50, help="restarts between samples")
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    if args.every < 1 or args.restarts < 2 * args.every:
        parser.error("--restarts must cover at least two samples (--every apart)")
    return args


def status_fields(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.split()
    return fields


def zombie_children(pid):
    zombies = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                state, parent = f.read().rsplit(")", 1)[1].split()[:2]
        except (OSError, IndexError, ValueError):
            continue  # ended while listing
        if int(parent) == pid and state == "Z":
            zombies.append(int(name))
    return zombies


def sample(pid):
    fields = status_fields(pid)
    return {
        "descriptors": len(os.listdir(f"/proc/{pid}/fd")),
        "threads": int(fields["Threads"][0]),
        "rss_kib": int(fields["VmRSS"][0]),
        "zombies": zombie_children(pid),
    }


def lasting_zombies(pid, zombies):
    """Those of `zombies` that are still uncollected well over a second later."""
    if not zombies:
        return []
    time.sleep(1.5)
    return sorted(set(zombies) & set(zombie_children(pid)))


def soak(desktop, args):
    desktop.write_config({"bridgeId": "soak"})
    app = desktop.start(desktop.install_copy(sidecar_script=SIDECAR))
    print(f"{'restarts':>8} {'descriptors':>11} {'threads':>7} {'rss_kib':>8} {'zombies':>7}", flush=True)
    samples = []
    failures = []
    for restarts in range(args.every, args.restarts + 1, args.every):
        # Restarts come about once a second; allow them half as much again.
        if not app.wait_for_line_count(RESTART_LINE, restarts, timeout=args.every * 1.5 + 30):
            failures.append(f"fewer than {restarts} restarts: the app "
                            f"{'ended' if app.proc.poll() is not None else 'stopped restarting'}")
            break
        time.sleep(0.5)  # the middle of the pause
        row = sample(app.pid)
        samples.append((restarts, row))
        print(f"{restarts:>8} {row['descriptors']:>11} {row['threads']:>7} {row['rss_kib']:>8} "
              f"{len(row['zombies']):>7}", flush=True)
        stayed = lasting_zombies(app.pid, row["zombies"])
        if stayed:
            failures.append(f"zombie children stay after restart {restarts}: {stayed}")

    if len(samples) >= 2:
        (first_at, first), (last_at, last) = samples[0], samples[-1]
        for key in ("descriptors", "threads"):
            if last[key] > first[key]:
                failures.append(f"{key} grew from {first[key]} (restart {first_at}) to {last[key]} (restart {last_at})")
        if last["rss_kib"] > first["rss_kib"] * (1 + MEMORY_GROWTH):
            failures.append(f"resident memory grew from {first['rss_kib']} KiB (restart {first_at}) to "
                            f"{last['rss_kib']} KiB (restart {last_at}), more than {MEMORY_GROWTH:.0%}")
    return app, failures


def main():
    args = parse_args()
    harness.ARGS = args
    # The single-instance socket is shared with other runs of the end-to-end tests.
    if not wait_until(harness.clear_stale_socket, 90, interval=0.5):
        sys.exit(f"another instance listens on {harness.SOCKET_PATH}")
    with Desktop() as desktop:
        app, failures = soak(desktop, args)
        if failures:
            print(f"--- stderr of the app (last 40 lines):\n" + "\n".join(app.stderr_text().splitlines()[-40:]),
                  file=sys.stderr)
    for failure in failures:
        print("FAIL: " + failure, file=sys.stderr)
    if not failures:
        print(f"soak passed: {args.restarts} restarts, descriptors and threads flat, no zombie stayed, "
              f"memory within {MEMORY_GROWTH:.0%}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
