"""Soak: the real program under a virtual display with a sidecar that exits at once, so the shell
restarts it about once a second. After every restart it samples the shell's open descriptors,
threads, private anonymous memory and zombie children once they have settled (the same counts
several times in a row), which lands in the restart pause: the ended sidecar's reader is done,
the next sidecar has not started.

It fails when
  * private anonymous memory (the heap, stacks and anonymous mappings: what a leak takes) grows
    by more than --max-growth KiB per restart, judged by the slope of a least-squares line through
    every sample after the warm-up, so that no single reading decides;
  * descriptors or threads grow: the lowest count among the last few samples is above the lowest
    among the first few after the warm-up (a count read in the wrong phase of a restart only ever
    adds to one sample; a leak raises them all);
  * a zombie child stays.
The first --warmup restarts are not judged: lazily loaded libraries, caches and the start-up's
own work settle there.

  soak.py --binary build/corvella-quillet [--restarts 600] [--every 50]
          [--preload lib.so --leak-kib N --leak-descriptors N [--expect-leak]]
With the leak injector (--preload, build/tests/e2e/libsoak_leak.so) the app leaks N KiB and N
descriptors per sidecar start; --expect-leak turns the verdict round: the run passes when the
memory check, and nothing else, fails.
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
# Samples at the start and at the end of the judged restarts whose lowest counts are compared.
COUNT_WINDOW = 5
MEMORY_FAILURE = "private anonymous memory grows"
# Settled: the same descriptor and thread counts this many readings in a row, SETTLE_INTERVAL apart.
SETTLE_READINGS = 4
SETTLE_INTERVAL = 0.05


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--restarts", type=int, default=int(os.environ.get("SOAK_RESTARTS", "600")))
    parser.add_argument("--every", type=int, default=50, help="restarts between printed rows")
    parser.add_argument("--warmup", type=int, default=10, help="restarts before the judged samples")
    parser.add_argument("--max-growth", type=float, default=8.0,
                        help="KiB of private anonymous memory per restart that count as a leak")
    parser.add_argument("--preload", default="", help="a library to load into the app (LD_PRELOAD)")
    parser.add_argument("--leak-kib", type=int, default=0, help="QUILLET_LEAK_KIB for the leak injector")
    parser.add_argument("--leak-descriptors", type=int, default=0,
                        help="QUILLET_LEAK_DESCRIPTORS for the leak injector")
    parser.add_argument("--expect-leak", action="store_true", help="pass only when the memory check fails")
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    if args.expect_leak and not (args.preload and args.leak_kib > 0):
        parser.error("--expect-leak needs --preload and --leak-kib")
    if args.every < 1 or args.warmup < 1:
        parser.error("--every and --warmup must be at least 1")
    if args.restarts - args.warmup < 2 * COUNT_WINDOW:
        parser.error(f"--restarts must leave at least {2 * COUNT_WINDOW} judged restarts after --warmup")
    return args


def status_fields(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.split()
    return fields


def anonymous_kib(pid):
    """Private anonymous memory that is resident: heap, thread stacks, anonymous mappings."""
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Anonymous:"):
                return int(line.split()[1])
    raise RuntimeError(f"no Anonymous line in /proc/{pid}/smaps_rollup")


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


def counts(pid):
    return len(os.listdir(f"/proc/{pid}/fd")), int(status_fields(pid)["Threads"][0])


def settled_sample(pid, timeout=2.0):
    """Descriptors and threads once they read the same several times in a row (or the last reading
    when they never do within `timeout`), with the memory and zombies read at that moment."""
    deadline = time.monotonic() + timeout
    readings = [counts(pid)]
    while len(readings) < SETTLE_READINGS or len(set(readings[-SETTLE_READINGS:])) > 1:
        if time.monotonic() >= deadline:
            break
        time.sleep(SETTLE_INTERVAL)
        readings.append(counts(pid))
    descriptors, threads = readings[-1]
    return {
        "descriptors": descriptors,
        "threads": threads,
        "anon_kib": anonymous_kib(pid),
        "zombies": zombie_children(pid),
        "settled": len(readings) >= SETTLE_READINGS and len(set(readings[-SETTLE_READINGS:])) == 1,
    }


def preloaded(app, library):
    """Whether the library is mapped into the app (the loader skips a preload it cannot find)."""
    def mapped():
        try:
            with open(f"/proc/{app.pid}/maps") as f:
                return any(line.rstrip("\n").endswith(library) for line in f)
        except OSError:
            return False
    return wait_until(mapped, 10)


def lasting_zombies(pid, zombies):
    """Those of `zombies` that are still uncollected after the next restart has come and gone."""
    if not zombies:
        return []
    still = wait_until(lambda: not (set(zombies) & set(zombie_children(pid))), 3.0, interval=0.1)
    return [] if still else sorted(set(zombies) & set(zombie_children(pid)))


def slope(points):
    """Least-squares slope of y over x for (x, y) points."""
    n = len(points)
    mean_x = sum(x for x, _ in points) / n
    mean_y = sum(y for _, y in points) / n
    spread = sum((x - mean_x) ** 2 for x, _ in points)
    return sum((x - mean_x) * (y - mean_y) for x, y in points) / spread


def judge(samples, args):
    """The failures the judged samples (after the warm-up) show."""
    judged = [(restarts, row) for restarts, row in samples if restarts > args.warmup]
    if len(judged) < 2 * COUNT_WINDOW:
        return [f"only {len(judged)} samples after the warm-up"]
    failures = []
    first, last = judged[:COUNT_WINDOW], judged[-COUNT_WINDOW:]
    for key in ("descriptors", "threads"):
        before = min(row[key] for _, row in first)
        after = min(row[key] for _, row in last)
        if after > before:
            failures.append(f"{key} grew from {before} (lowest of restarts {first[0][0]}–{first[-1][0]}) to "
                            f"{after} (lowest of restarts {last[0][0]}–{last[-1][0]})")
    growth = slope([(restarts, row["anon_kib"]) for restarts, row in judged])
    print(f"private anonymous memory: {growth:+.2f} KiB per restart over restarts {judged[0][0]}–{judged[-1][0]} "
          f"(limit {args.max_growth:g})", flush=True)
    if growth > args.max_growth:
        failures.append(f"{MEMORY_FAILURE} by {growth:.1f} KiB per restart over restarts "
                        f"{judged[0][0]}–{judged[-1][0]} (from {judged[0][1]['anon_kib']} to "
                        f"{judged[-1][1]['anon_kib']} KiB), more than {args.max_growth:g}")
    return failures


def soak(desktop, args):
    desktop.write_config({"bridgeId": "soak"})
    if args.preload:
        desktop.env["LD_PRELOAD"] = os.path.abspath(args.preload)
        desktop.env["QUILLET_LEAK_KIB"] = str(args.leak_kib)
        desktop.env["QUILLET_LEAK_DESCRIPTORS"] = str(args.leak_descriptors)
    app = desktop.start(desktop.install_copy(sidecar_script=SIDECAR))
    if args.preload and not preloaded(app, desktop.env["LD_PRELOAD"]):
        return app, [f"{args.preload} was not loaded into the app"]
    print(f"{'restarts':>8} {'descriptors':>11} {'threads':>7} {'anon_kib':>8} {'zombies':>7}", flush=True)
    samples = []
    failures = []
    unsettled = 0
    for restarts in range(1, args.restarts + 1):
        # Restarts come about once a second; allow the first one the start-up as well.
        if not app.wait_for_line_count(RESTART_LINE, restarts, timeout=30 if restarts == 1 else 10):
            failures.append(f"fewer than {restarts} restarts: the app "
                            f"{'ended' if app.proc.poll() is not None else 'stopped restarting'}")
            break
        row = settled_sample(app.pid)
        unsettled += not row["settled"]
        samples.append((restarts, row))
        if restarts % args.every == 0 or restarts == args.warmup:
            print(f"{restarts:>8} {row['descriptors']:>11} {row['threads']:>7} {row['anon_kib']:>8} "
                  f"{len(row['zombies']):>7}{'  (warm-up ends)' if restarts == args.warmup else ''}", flush=True)
        stayed = lasting_zombies(app.pid, row["zombies"])
        if stayed:
            failures.append(f"zombie children stay after restart {restarts}: {stayed}")
    if unsettled:
        print(f"{unsettled} samples did not settle within their deadline", flush=True)
    if not failures:
        failures += judge(samples, args)
    return app, failures


def expected_leak_verdict(args, failures):
    """0 when the memory check, and nothing else, failed."""
    seen = [f for f in failures if f.startswith(MEMORY_FAILURE)]
    others = [f for f in failures if not f.startswith(MEMORY_FAILURE)]
    for failure in others:
        print("FAIL: " + failure, file=sys.stderr)
    if not seen:
        print(f"FAIL: the injected leak of {args.leak_kib} KiB per restart went unseen", file=sys.stderr)
    else:
        print(f"the injected leak of {args.leak_kib} KiB per restart was seen: {seen[0]}")
    return 0 if seen and not others else 1


def main():
    args = parse_args()
    harness.ARGS = args
    with Desktop() as desktop:
        app, failures = soak(desktop, args)
        if failures:
            print(f"--- stderr of the app (last 40 lines):\n" + "\n".join(app.stderr_text().splitlines()[-40:]),
                  file=sys.stderr)
    if args.expect_leak:
        sys.exit(expected_leak_verdict(args, failures))
    for failure in failures:
        print("FAIL: " + failure, file=sys.stderr)
    if not failures:
        print(f"soak passed: {args.restarts} restarts, descriptors and threads flat, no zombie stayed, "
              f"private anonymous memory within {args.max_growth:g} KiB per restart")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
