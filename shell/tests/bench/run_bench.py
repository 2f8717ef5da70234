#!/usr/bin/env python3
"""`make bench`: every figure next to its floor, measured in this same run, as one table.

    python3 shell/tests/bench/run_bench.py --build build

Durations come from the environment: BENCH_IDLE_SECONDS (300), BENCH_RUNS (3 idle runs),
BENCH_START_RUNS (9 starts of each), BENCH_REPETITIONS (9 repetitions of each micro-benchmark),
BENCH_VERIFY_RUNS (5). Progress goes to standard error, the table and each row's definition to
standard output. Nothing is left behind: the 200 MB package of the verification row lives in
memory only.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def note(text):
    print(text, file=sys.stderr, flush=True)


def env_int(name, default):
    return int(os.environ.get(name, str(default)))


def google_benchmark(binary, repetitions, extra=()):
    """Median real time in nanoseconds of each benchmark of the program, repetitions interleaved."""
    out = subprocess.run([binary, f"--benchmark_repetitions={repetitions}", "--benchmark_format=json",
                          "--benchmark_enable_random_interleaving=true", *extra],
                         check=True, capture_output=True, text=True).stdout
    times = {}
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    for entry in json.loads(out)["benchmarks"]:
        if entry.get("run_type") != "iteration" or entry.get("error_occurred"):
            continue
        times.setdefault(entry["run_name"], []).append(entry["real_time"] * scale[entry["time_unit"]])
    return {name: statistics.median(values) for name, values in times.items()}


def pick(results, name):
    """The one result whose name is `name` or starts with `name/` (arguments follow a slash)."""
    for key, value in results.items():
        if key == name or key.startswith(name + "/"):
            return value
    sys.exit(f"no result for {name} in {sorted(results)}")


def run_json(argv):
    return json.loads(subprocess.run(argv, check=True, stdout=subprocess.PIPE, text=True).stdout)


def ratio(value, floor):
    return value / floor if floor else float("nan")


def idle_figures(idle):
    """Medians over the runs of each program's CPU and memory, the ratios, and the per-process
    medians for the breakdown. CPU is measured side by side, so its ratio is the median of the
    runs' own ratios; memory is read from one program per run, so its ratio is of the medians."""
    runs = idle["runs"]
    cpu = {
        "app": statistics.median(r["app"]["cpu_percent"] for r in runs),
        "floor": statistics.median(r["floor"]["cpu_percent"] for r in runs),
        "ratio": statistics.median(ratio(r["app"]["cpu_percent"], r["floor"]["cpu_percent"]) for r in runs),
        "runs": len(runs),
    }
    programs = ("app", "floor", "floor_page")

    def memory_of(key):
        read = {program: statistics.median(r[program][key] for r in runs if key in r[program])
                for program in programs if any(key in r[program] for r in runs)}
        read["ratio"] = ratio(read["app"], read["floor"])
        read["runs"] = min(sum(key in r[program] for r in runs) for program in ("app", "floor"))
        return read
    breakdown = {}
    for program in programs:
        kinds = sorted({kind for r in runs for kind in r[program]["processes"]})
        for kind in kinds:
            parts = [r[program]["processes"].get(kind, {}) for r in runs]
            values = []
            for key in ("cpu_percent", "private_kib", "private_dirty_kib"):
                read = [p[key] for p in parts if key in p]
                values.append(statistics.median(read) if read else 0)
            breakdown[(program, kind)] = tuple(values)
    return {"cpu_percent": cpu, "private_kib": memory_of("private_kib"),
            "private_dirty_kib": memory_of("private_dirty_kib")}, breakdown


def parse_row(results, repetitions, what, ours, floor, floor_is, definition, goal):
    """A table row for a JSON parse (`ours`) against its floor (`floor`), Google Benchmark names."""
    ours_ms = pick(results, ours) / 1e6
    floor_ms = pick(results, floor) / 1e6
    return (f"{what} (median of {repetitions})", f"{ours_ms:.1f} ms", f"{floor_ms:.1f} ms ({floor_is})",
            f"{ratio(ours_ms, floor_ms):.2f}",
            f"{definition}; Google Benchmark, repetitions interleaved, median real time; goal ratio ≤ {goal}")


def json_keys_row(results, repetitions):
    """The table row for reading an object of 100,000 keys against its array floor."""
    return parse_row(results, repetitions, "parsing 100,000 keys", "BM_ParseObjectKeys", "BM_ParseArrayElementsFloor",
                     "100,000 array elements of the same byte size",
                     "`util::parse_json` of one object of 100,000 members \"k000000\":0 … (1.2 MB) against the same "
                     "reader on an array of 100,000 strings \"k000000:0\" … of the same byte size", "1.5")


def json_nlohmann_row(results, repetitions):
    """The table row for the reader against nlohmann::json::parse on the same 1 MiB object."""
    return parse_row(results, repetitions, "parsing a 1 MiB object", "BM_ParseMixedObject",
                     "BM_NlohmannParseMixedObject", "`nlohmann::json::parse`",
                     "`util::parse_json` of one object of 1 MiB, members \"k000000\":<value> with values of every "
                     "kind in turn, against `nlohmann::json::parse` of the same text (members in key order; "
                     "nlohmann's ordered type, which ours reads into, looks up every key among all before it)", "1")


def machine_note():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    load = os.getloadavg()
    return f"{model}, {os.cpu_count()} cores, load average {load[0]:.2f} / {load[1]:.2f} / {load[2]:.2f} at the end"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    bench = os.path.join(build, "tests", "bench")
    binary = os.path.join(build, "corvella-quillet")
    floor = os.path.join(bench, "floor_webview")
    repetitions = env_int("BENCH_REPETITIONS", 9)
    idle_seconds = env_int("BENCH_IDLE_SECONDS", 300)

    note("loopback round trip…")
    loopback = google_benchmark(os.path.join(bench, "bench_loopback"), repetitions)
    note("signature verification…")
    verify_runs = env_int("BENCH_VERIFY_RUNS", 5)
    verify = google_benchmark(os.path.join(bench, "bench_verify"), verify_runs)
    note("page asset decoding…")
    decode = google_benchmark(os.path.join(bench, "bench_assets"), repetitions)
    note("JSON object keys…")
    json_results = google_benchmark(os.path.join(bench, "bench_json"), repetitions)
    json_keys = json_keys_row(json_results, repetitions)
    json_nlohmann = json_nlohmann_row(json_results, repetitions)
    note("start-up…")
    startup = run_json([sys.executable, os.path.join(HERE, "startup_bench.py"), "--binary", binary, "--floor", floor])
    note(f"idle, {idle_seconds} s per run…")
    idle = run_json([sys.executable, os.path.join(HERE, "idle_bench.py"), "--binary", binary, "--floor", floor,
                     "--seconds", str(idle_seconds)])

    ipc_us = pick(loopback, "BM_IpcRequest") / 1e3
    ipc_floor_us = pick(loopback, "BM_FewestSystemCallsFloor") / 1e3
    verify_ms = pick(verify, "BM_VerifyPrehashedPackage") / 1e6
    verify_floor_ms = pick(verify, "BM_FewestCallsVerifyFloor") / 1e6
    decode_us = pick(decode, "BM_DecodePageAsset") / 1e3
    start_ratios = [a / f for a, f in zip(startup["app_ms"], startup["floor_ms"])]
    start_app, start_floor = statistics.median(startup["app_ms"]), statistics.median(startup["floor_ms"])
    figures, breakdown = idle_figures(idle)
    cpu, mem, private = figures["cpu_percent"], figures["private_dirty_kib"], figures["private_kib"]

    memory_read = "one reading each" if mem["runs"] == 1 else f"median of {mem['runs']} readings each"
    rows = [
        (f"`ipc_request` round trip (median of {repetitions})", f"{ipc_us:.1f} µs",
         f"{ipc_floor_us:.1f} µs (fewest system calls)", f"{ratio(ipc_us, ipc_floor_us):.2f}",
         "the shell's loopback request (connect, request, answer read to the end, JSON parsed) against "
         "the same exchange with the same peer in the fewest system calls; Google Benchmark, "
         "repetitions interleaved, median real time"),
        (f"verifying a 200 MB \"ED\" package in memory (median of {verify_runs})", f"{verify_ms:.0f} ms",
         f"{verify_floor_ms:.0f} ms (fewest libsodium calls)", f"{ratio(verify_ms, verify_floor_ms):.2f}",
         "the update service's check (key and signature decoded from their Base64 settings, key id, BLAKE2b-512 "
         "of the package, both Ed25519 signatures, the signed version) against the same checks in the fewest "
         "libsodium calls, on the same bytes in memory; Google Benchmark, repetitions interleaved, median real "
         "time"),
        (f"idle CPU over {idle_seconds} s, own + WebKit + sidecar processes (median of {cpu['runs']})",
         f"{cpu['app']:.3f} %", f"{cpu['floor']:.3f} % (floor program)", f"{cpu['ratio']:.2f}",
         "CPU time as a share of one core over the window, of the program, its WebKit processes and its "
         "stand-in sidecar (each side has one and asks it GET /status over loopback for every poll); app and "
         "floors run side by side in one desktop; the ratio is the median of the runs' ratios"),
        (f"dirty memory after {idle_seconds} s idle, each read alone ({memory_read})",
         f"{mem['app'] / 1024:.1f} MB", f"{mem['floor'] / 1024:.1f} MB (floor program)", f"{mem['ratio']:.2f}",
         "Private_Dirty (smaps_rollup) of the same processes: heap, stacks and written data, the memory "
         "each process made its own; read at the end of a run from one program after the others have ended; "
         "the runs take turns at which program is read (app, floor, floor showing the app's page), so "
         "BENCH_RUNS=3 gives one reading of each"),
        (f"start → \"IPC ready\" (median of {len(start_ratios)})", f"{start_app:.0f} ms",
         f"{start_floor:.0f} ms (floor program starting the sidecar)", f"{statistics.median(start_ratios):.2f}",
         "from the start of the process to its log line for the sidecar's handshake, the same sidecar script "
         "for both; starts alternate, one unmeasured start of each first; the ratio is the median of the "
         "pairs' ratios"),
        (f"decoding the page asset (median of {repetitions})", f"{decode_us:.0f} µs per request", "—", "—",
         "the Brotli decode the page scheme does per request; no floor"),
        json_keys,
        json_nlohmann,
    ]
    print()
    print("| figure | app | floor | ratio |")
    print("|---|---|---|---|")
    for figure, app_value, floor_value, row_ratio, _ in rows:
        print(f"| {figure} | {app_value} | {floor_value} | {row_ratio} |")
    print()
    print("How each row is taken:")
    for figure, _, _, _, definition in rows:
        print(f"  - {figure.split(' (')[0]}: {definition}")
    print()
    print(f"Private memory (Private_Clean + Private_Dirty) of the same readings: app {private['app'] / 1024:.1f} MB, "
          f"floor {private['floor'] / 1024:.1f} MB, ratio {private['ratio']:.2f}. Machine-dependent: clean private "
          "pages are mostly library code no other process on the machine has touched, so the figure moves with "
          "whatever else maps the same libraries.")
    print()
    print("Idle, per process (median over the runs): CPU share of one core, private memory (of it dirty);")
    print("floor_page is the floor program showing the app's page")
    for (program, kind), (cpu_part, mem_part, dirty_part) in sorted(breakdown.items()):
        print(f"  {program:10} {kind:22} {cpu_part:7.3f} %  {mem_part / 1024:7.1f} MB  ({dirty_part / 1024:.1f} MB dirty)")
    totals = {program: [sum(v[i] for (p, _), v in breakdown.items() if p == program) for i in (0, 1, 2)]
              for program in ("app", "floor_page")}
    print("The app against the floor showing the app's page (sums of the medians above): "
          f"idle CPU {ratio(totals['app'][0], totals['floor_page'][0]):.2f}, "
          f"dirty memory {ratio(totals['app'][2], totals['floor_page'][2]):.2f}, "
          f"private memory {ratio(totals['app'][1], totals['floor_page'][1]):.2f}")
    print()
    print("Machine: " + machine_note())


if __name__ == "__main__":
    main()
