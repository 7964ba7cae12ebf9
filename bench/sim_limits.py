#!/usr/bin/python3
"""What ptz-sim holds under hostile local load: peak threads, peak and
settled memory, what the calls got, what ptz-sim carried out, and whether
ptzctl is served afterwards.

Usage: sim_limits.py PTZ_SIM PTZCTL [PORT] [--http-only [--no-history]]
                     [--patrol-only] [--bounds-only]
Runs each load against a fresh ptz-sim (--quiet) on PORT (default 48057) and
prints one Markdown table. Run it in a network namespace of its own
(`unshare -n`) to keep off a port that is in use.

Two kinds of load: clients that keep to HTTP/2's rules (idle connections;
h2load, which honours the limit on calls per connection ptz-sim announces),
and clients that break them (tests/peers/hostile_client.py: settings never
acknowledged, so the limit never applies, or acknowledged and ignored).
"""
import json
import pathlib
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

from control_plane_limits import (busy_control_plane, filtered_waits_cost, json_bodies,
                                  print_http_side, trickling, wait_latency)
from sim_processes import Sampler, kib, ptzctl_ok, start_sim, status_of, stop_sim

HERE = pathlib.Path(__file__).resolve().parent
HOSTILE = HERE.parent / "tests" / "peers" / "hostile_client.py"
PATROL = HERE / "patrol.sh"

# (what, the load's command line with PORT for the port[, descriptor limit
# for ptz-sim]). "hostile" and "h2load" stand for those clients.
KEEPS_THE_RULES = [
    ("1,100 idle TCP connections, held 12 s", ["hostile", "idle", "PORT", "1100", "12"]),
    ("the same with ptz-sim's descriptor limit at 48 (soft and hard)",
     ["hostile", "idle", "PORT", "1100", "12"], 48),
    ("h2load: 20,000 calls on one connection, -m 1000",
     ["h2load", "-n", "20000", "-c", "1", "-m", "1000"]),
    ("h2load: 100 connections × 2,000 calls, -m 100",
     ["h2load", "-n", "200000", "-c", "100", "-m", "100"]),
]
BREAKS_THE_RULES = [
    ("20,000 calls at once on one connection, settings acknowledged and ignored",
     ["hostile", "burst", "PORT", "20000", "60"]),
    ("50,000 unfinished calls, settings never acknowledged, held 10 s",
     ["hostile", "unfinished-noack", "PORT", "50000", "10"]),
    ("20,000 calls at once, settings never acknowledged",
     ["hostile", "burst-noack", "PORT", "20000", "60"]),
    ("100 connections × 1,000 unfinished calls, settings never acknowledged",
     ["hostile", "unfinished-noack", "PORT", "1000", "15", "100"]),
    ("100 connections × 2,000 calls at once, settings never acknowledged",
     ["hostile", "burst-noack", "PORT", "2000", "120", "100"]),
]
# kpdReset with dummy true, as h2load sends it: framed, 08 01.
REQUEST = b"\x00\x00\x00\x00\x02\x08\x01"


def command(args, port, request):
    """The load's command line."""
    args = [str(port) if arg == "PORT" else arg for arg in args]
    if args[0] == "hostile":
        return ["/usr/bin/python3", str(HOSTILE)] + args[1:]
    return args + ["-H", "content-type: application/grpc", "-H", "te: trailers",
                   "-d", request, f"http://127.0.0.1:{port}/kpdentry.KesPtzDriverEntry/kpdReset"]


def what_it_got(output):
    """The load's own summary: hostile_client's counts, or h2load's."""
    match = re.search(r"requests: .*", output)
    if match:
        return match.group(0).split(", 0 timeout")[0]
    return output.strip()[-200:]


def measure(sim, ptzctl, port, request, what, args, descriptors=None):
    def limit():
        if descriptors:
            resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))

    process = start_sim(sim, ["--port", str(port)], limit)
    time.sleep(0.3)
    idle_rss = kib(status_of(process.pid), "VmRSS")
    sampler = Sampler(process.pid)
    sampler.start()
    load = subprocess.run(command(args, port, request), capture_output=True, text=True,
                          timeout=600)
    time.sleep(3)
    after3 = kib(status_of(process.pid), "VmRSS")
    time.sleep(7)
    sampler.stop = True
    sampler.join()
    fields = status_of(process.pid)  # settled, before ptzctl's own calls
    recovered = ptzctl_ok(ptzctl)
    served = re.search(r"stopped after (\d+) command", stop_sim(process))
    # ptzctl's own calls are not the load's.
    carried_out = int(served.group(1)) - (0 if recovered is None else 1) if served else None
    return {
        "load": what,
        "idle": idle_rss,
        "peak": kib(fields, "VmHWM"),
        "after3": after3,
        "after10": kib(fields, "VmRSS"),
        "threads": sampler.threads,
        "calls": what_it_got(load.stdout or load.stderr),
        "carried out": "?" if carried_out is None else f"{carried_out:,}",
        "served after": "no" if recovered is None else f"yes, in {recovered:.1f} s",
    }


def patrol_run(sim, ptzctl, manual):
    """bench/patrol.sh against a fresh ptz-sim on the fixed ports: its wall
    time in seconds and the unit's state after it. With `manual`, ptz-sim's
    clock is manual and virtual time's sleep is first on PATH; otherwise the
    system's sleep waits for real."""
    folders = [str(pathlib.Path(ptzctl).resolve().parent)]
    if manual:
        folders.insert(0, str(pathlib.Path(sim).resolve().parent / "virtual-time"))
    env = {"PATH": ":".join(folders + ["/usr/bin", "/bin"])}
    process = start_sim(sim, ["--clock", "manual"] if manual else [])
    try:
        started = time.monotonic()
        subprocess.run(["/bin/bash", str(PATROL)], env=env, check=True, timeout=1200)
        took = time.monotonic() - started
        with urllib.request.urlopen("http://127.0.0.1:48058/api/state", timeout=10) as answer:
            state = json.load(answer)
    finally:
        stop_sim(process)
    return took, state


def print_patrol(sim, ptzctl, real=True):
    """The ten-minute patrol's wall time through virtual time's sleep (the
    median of 5 runs), beside one run of the same script on a real clock."""
    print("\nbench/patrol.sh (600 s of sleeps, 20 runs of ptzctl; exact end: pan +80°, "
          "tilt +45°):\n")
    print("| clock | wall time | pan | tilt | t |")
    print("|---|---:|---:|---:|---:|")
    runs = [patrol_run(sim, ptzctl, manual=True) for _ in range(5)]
    took = statistics.median(run[0] for run in runs)
    rows = [("manual, virtual-time/sleep (median of 5)", took, runs[-1][1])]
    if real:
        rows.append(("real, the system's sleep", *patrol_run(sim, ptzctl, manual=False)))
    for clock, seconds, state in rows:
        unit = state["unit"]
        wall = f"{seconds * 1000:.0f} ms" if seconds < 10 else f"{seconds:.1f} s"
        print(f"| {clock} | {wall} | {unit['pan']:+.3f}° | {unit['tilt']:+.3f}° | "
              f"{state['t']} ms |", flush=True)


def main():
    sim, ptzctl = sys.argv[1], sys.argv[2]
    port = int(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[3].isdigit() else 48057
    if "--http-only" in sys.argv:
        print_http_side(sim, ptzctl, port, "--no-history" not in sys.argv)
        return
    if "--bounds-only" in sys.argv:
        print("\nThe control plane's bounds: connections, bodies, waits:\n")
        print("| load | measured |")
        print("|---|---|")
        rows = [trickling(sim, port), *json_bodies(sim, port),
                wait_latency(sim, ptzctl, port), filtered_waits_cost(sim, ptzctl, port)]
        for what, measured in rows:
            print(f"| {what} | {measured} |", flush=True)
        return
    if "--patrol-only" in sys.argv:
        print_patrol(sim, ptzctl)
        return
    with tempfile.NamedTemporaryFile(suffix=".bin") as request:
        request.write(REQUEST)
        request.flush()
        for title, loads in (("Clients that keep to HTTP/2's rules", KEEPS_THE_RULES),
                             ("Clients that break them", BREAKS_THE_RULES)):
            print(f"\n{title}:\n")
            print("| load | peak threads | RSS idle → peak → 3 s → 10 s after | "
                  "what the load got | carried out | ptzctl served after |")
            print("|---|---:|---|---|---:|---|")
            for what, args, *descriptors in loads:
                row = measure(sim, ptzctl, port, request.name, what, args, *descriptors)
                print(f"| {row['load']} | {row['threads']} | {row['idle'] / 1024:.1f} → "
                      f"{row['peak'] / 1024:.1f} → {row['after3'] / 1024:.1f} → "
                      f"{row['after10'] / 1024:.1f} MiB | {row['calls']} | "
                      f"{row['carried out']} | {row['served after']} |", flush=True)
    quiet, busy, polls = busy_control_plane(sim, ptzctl, port)
    print("\nCalls while the control plane is busy (ptzctl, 1,000 calls one after "
          "another; 16 clients reading /api/calls as fast as they can):\n")
    print("| control plane | per call | ratio | target |")
    print("|---|---:|---:|---|")
    print(f"| quiet | {quiet:.0f} µs |  |  |")
    verdict = "met" if busy / quiet <= 1.1 else "missed"
    print(f"| busy, {polls:.0f} reads/s | {busy:.0f} µs | {busy / quiet:.2f} × | "
          f"≤ 1.1 {verdict} |", flush=True)
    print_http_side(sim, ptzctl, port)
    print_patrol(sim, ptzctl)


if __name__ == "__main__":
    main()
