#!/usr/bin/env python3
"""Prints the figures of one whole_process.sh run: medians and ratios of each
group, the wire check, peak RSS, the in-process figures, and the targets with
PASS or MISS beside each figure.

    report.py RESULTS_DIR

RESULTS_DIR holds what whole_process.sh wrote: stop.*.json, start.*.json
and version.*.json from hyperfine (one per round), rss.txt, checks.txt, the record.* files of the
recording peers and, when the in-process benchmark ran, client.json."""

import json
import os
import platform
import statistics
import subprocess
import sys


def load_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return None


def medians(results_dir, group):
    """Median of every run of each command over all rounds of the group."""
    times = {}
    for name in sorted(os.listdir(results_dir)):
        if name.startswith(group + ".") and name.endswith(".json"):
            for r in load_json(os.path.join(results_dir, name))["results"]:
                times.setdefault(r["command"], []).extend(r["times"])
    return {command: statistics.median(t) for command, t in times.items()}


def cpu_model():
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def revision():
    try:
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        out = subprocess.run(["git", "-C", root, "describe", "--always", "--dirty"],
                             capture_output=True, text=True, check=True)
        return out.stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def read_record(path):
    """The connections that a recording peer saw: 'probe' or the request bytes."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return None
    entries = []
    for chunk in data.split(b"=== ")[1:]:
        if chunk.startswith(b"probe\n"):
            entries.append("probe")
        elif chunk.startswith(b"request\n"):
            entries.append(chunk[len(b"request\n"):-1])
    return entries


def wire_check(results_dir, command):
    program = read_record(os.path.join(results_dir, "record.%s.kelo_orv" % command))
    floor = read_record(os.path.join(results_dir, "record.%s.floor" % command))
    if not program or floor is None:
        return "kelo_orv --%s not run" % command
    # The peer sees a probe's end and the next connection's bytes on different
    # descriptors, so only the probe count is compared, not its place.
    probes = (program.count("probe"), floor.count("probe"))
    p_req = [e for e in program if e != "probe"]
    f_req = [e for e in floor if e != "probe"]
    if probes[0] != probes[1]:
        return "DIFFERS: %d probe connection(s) beside the floor's %d" % probes
    if len(p_req) != len(f_req):
        return "DIFFERS: %d requests beside the floor's %d" % (len(p_req), len(f_req))
    for i, (p, f) in enumerate(zip(p_req, f_req)):
        if p != f:
            return "DIFFERS in request %d:\n      kelo_orv: %r\n      floor:    %r" % (i + 1, p, f)
    return "same bytes as the floor client (%d probe, %d request%s)" % (
        probes[0], len(p_req), "" if len(p_req) == 1 else "s")


def read_pairs(path):
    out = {}
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                name, _, value = line.rstrip("\n").rpartition(" ")
                if name:
                    out[name] = value
    except FileNotFoundError:
        pass
    return out


def fmt_ms(seconds):
    return "%.3f" % (seconds * 1e3)


def print_group(title, figures, floor_name, nothing_name="do-nothing"):
    if not figures:
        return
    floor = figures.get(floor_name)
    nothing = figures.get(nothing_name)
    print(title)
    print("  %-32s %10s %10s %12s %14s" % ("", "median ms", "/ floor", "/ do-nothing",
                                            "ms over start"))
    for name, median in figures.items():
        r_floor = "%.2f" % (median / floor) if floor else "-"
        r_nothing = "%.2f" % (median / nothing) if nothing else "-"
        over = fmt_ms(median - nothing) if nothing is not None else "-"
        print("  %-32s %10s %10s %12s %14s" % (name, fmt_ms(median), r_floor, r_nothing, over))
    print()


def client_figures(results_dir):
    data = load_json(os.path.join(results_dir, "client.json"))
    if data is None:
        return None
    runs = [b for b in data["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
    medians_ = [b for b in data["benchmarks"] if b.get("aggregate_name") == "median"]
    chosen = {}
    for b in medians_ or runs:
        chosen[b.get("run_name", b["name"]).replace("/real_time", "")] = b
    return chosen


def print_client(figures):
    """Per call times beside the blocking exchange; rates beside the blocking threads."""
    if not figures:
        return

    def ns(b):
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        return b["real_time"] * scale

    blocking = figures.get("status/blocking")
    threads = figures.get("in_flight/blocking_threads")
    print("In process (Google Benchmark)")
    print("  %-44s %12s %14s %10s" % ("", "ns per call", "calls per s", "/ floor"))
    for name, b in figures.items():
        rate = b.get("items_per_second")
        ratio = "-"
        if name.startswith("status/") and blocking:
            ratio = "%.2f" % (ns(b) / ns(blocking))
        elif name.startswith("in_flight/") and threads and rate:
            ratio = "%.2f" % (rate / threads["items_per_second"])
        print("  %-44s %12.0f %14s %10s" % (name, ns(b), "%.0f" % rate if rate else "-", ratio))
    print("  (status: time per call over the blocking exchange's; in flight: calls per second")
    print("   over the blocking exchange's on one thread per processor; client_one_worker and")
    print("   client_context_per_thread are references: the same library code on another runtime)")
    print()


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    results_dir = sys.argv[1]
    stop = medians(results_dir, "stop")
    start = medians(results_dir, "start")
    version = medians(results_dir, "version")
    rss = read_pairs(os.path.join(results_dir, "rss.txt"))
    checks = read_pairs(os.path.join(results_dir, "checks.txt"))
    client = client_figures(results_dir)

    print("Machine: %d processors, %s; kernel %s; revision %s" % (
        os.cpu_count() or 0, cpu_model(), platform.release(), revision()))
    for name, state in checks.items():
        if state != "ok":
            print("NOT TIMED: %s does not behave as expected" % name)
    print("Wire check, kelo_orv --stop:  " + wire_check(results_dir, "stop"))
    print("Wire check, kelo_orv --start: " + wire_check(results_dir, "start"))
    print()

    print_group("kelo_orv --stop (peer reports \"exited\": probe + 1 call)", stop,
                "floor --stop (dynamic)")
    print_group("kelo_orv --start (peer reports \"running\": probe + 5 calls)", start,
                "floor --start (dynamic)")
    print_group("kelo_orv --version", version, "do-nothing")
    if rss:
        floor_rss = rss.get("floor --stop (dynamic)")
        print("Peak RSS")
        print("  %-32s %10s %10s" % ("", "MiB", "/ floor"))
        for name, kib in rss.items():
            ratio = "%.2f" % (int(kib) / int(floor_rss)) if floor_rss else "-"
            print("  %-32s %10.2f %10s" % (name, int(kib) / 1024, ratio))
        print()
    print_client(client)

    def ratio(figures, a, b):
        if a in figures and b in figures and figures[b]:
            return figures[a] / figures[b]
        return None

    # The loaded mode (KELO_BENCH_LOAD=1) keeps every processor busy, and
    # each wake-up of the program and the peer waits for a slot: its
    # whole-process targets are looser.
    loaded = os.path.exists(os.path.join(results_dir, "mode.txt"))
    command_target = 2.0 if loaded else 1.15
    rows = [
        ("kelo_orv --stop / dynamic floor client", ratio(stop, "kelo_orv --stop",
                                                          "floor --stop (dynamic)"), "<=",
         command_target),
        ("kelo_orv --start / dynamic floor client", ratio(start, "kelo_orv --start",
                                                           "floor --start (dynamic)"), "<=",
         command_target),
        ("kelo_orv --version / do-nothing", ratio(version, "kelo_orv --version", "do-nothing"),
         "<=", 1.2),
    ]
    if client:
        def real(name):
            b = client.get(name)
            return b["real_time"] if b else None

        def rate(name):
            b = client.get(name)
            return b.get("items_per_second") if b else None

        one = real("status/client")
        blocking = real("status/blocking")
        rows.append(("one call: client / blocking exchange, in process",
                     one / blocking if one and blocking else None, "<=", 1.2))
        flight = rate("in_flight/client/256")
        threads = rate("in_flight/blocking_threads")
        rows.append(("256 in flight: calls/s / blocking on every processor",
                     flight / threads if flight and threads else None, ">=", 1.0))
    else:
        rows.append(("one call: client / blocking exchange, in process", None, "<=", 1.2))
        rows.append(("256 in flight: calls/s / blocking on every processor", None, ">=", 1.0))
    print("Targets (medians of this run)")
    print("  %-54s %10s %8s  %s" % ("figure", "measured", "target", "result"))
    for name, value, op, target in rows:
        if value is None:
            print("  %-54s %10s %8s  %s" % (name, "n/a", op + " " + str(target), "MISS (not run)"))
            continue
        ok = value <= target if op == "<=" else value >= target
        print("  %-54s %10.2f %8s  %s" % (name, value, op + " " + str(target),
                                           "PASS" if ok else "MISS"))
    # Memory has a fixed bound: what the program may hold, whatever the floor holds.
    for name, label, bound in (("kelo_orv --stop", "peak RSS of kelo_orv --stop (MiB)", 2),
                               ("kelo_orv (backend, idle)", "idle backend, VmHWM (MiB)", 3)):
        kib = rss.get(name)
        if kib is None:
            print("  %-54s %10s %8s  %s" % (label, "n/a", "<= %d" % bound, "MISS (not run)"))
            continue
        mib = int(kib) / 1024
        print("  %-54s %10.2f %8s  %s" % (label, mib, "<= %d" % bound,
                                           "PASS" if mib <= bound else "MISS"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
