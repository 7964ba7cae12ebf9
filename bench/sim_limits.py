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
import math
import pathlib
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

HERE = pathlib.Path(__file__).resolve().parent
HOSTILE = HERE.parent / "tests" / "peers" / "hostile_client.py"
HTTP_CLIENT = HERE.parent / "tests" / "peers" / "http_client.py"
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


def status_of(pid):
    fields = {}
    try:
        for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    except FileNotFoundError:
        pass
    return fields


def kib(fields, key):
    return int(fields.get(key, "0 kB").split()[0])


class Sampler(threading.Thread):
    """Samples the peak thread count every 20 ms."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.threads, self.stop = pid, 0, False

    def run(self):
        while not self.stop:
            self.threads = max(self.threads, int(status_of(self.pid).get("Threads", "0")))
            time.sleep(0.02)


def ptzctl_ok(ptzctl, tries=40):
    """Seconds until ptzctl's reset succeeds again, or None."""
    start = time.monotonic()
    for _ in range(tries):
        run = subprocess.run([ptzctl, "-r"], capture_output=True, timeout=60)
        if run.returncode == 0 and run.stdout == b"":
            return time.monotonic() - start
        time.sleep(0.25)
    return None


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


def start_sim(sim, args, preexec_fn=None):
    """A quiet ptz-sim with `args`, once it says it listens."""
    process = subprocess.Popen([sim, "--quiet"] + args, preexec_fn=preexec_fn,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    process.stderr.readline()  # "listening on ..."
    return process


def stop_sim(process):
    """Stops ptz-sim as a service manager would; what it said on stderr."""
    process.terminate()
    try:
        _, err = process.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        _, err = process.communicate()
    return err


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


def timed_runs(command, prepare, runs):
    """hyperfine's times, in seconds, of `runs` runs of `command`."""
    with tempfile.NamedTemporaryFile(suffix=".json") as result:
        subprocess.run(["hyperfine", "-N", "--warmup", "2", "--runs", str(runs),
                        "--prepare", prepare, "--export-json", result.name,
                        " ".join(command)], check=True, capture_output=True)
        return json.load(open(result.name))["results"][0]["times"]


def busy_control_plane(sim, ptzctl, port, rounds=3, runs=15, calls=1000):
    """Per-call time of ptzctl's calls, one after another, with the control
    plane quiet and with 16 clients reading the whole call history as fast
    as they can (h2load over HTTP/1.1), in alternating rounds. Each run
    starts from an empty history, as a test case would after a reset."""
    http_port = port + 1
    process = start_sim(sim, ["--port", str(port), "--http-port", str(http_port)])
    command = [ptzctl] + ["-r"] * calls
    prepare = f"curl -s -X DELETE http://127.0.0.1:{http_port}/api/calls"
    quiet, busy, polls, seconds = [], [], 0, 0.0
    for _ in range(rounds):
        quiet += timed_runs(command, prepare, runs)
        # Long enough to outlast the busy runs, which it must (checked below).
        duration = math.ceil(5 + 10 * runs * statistics.median(quiet))
        pollers = subprocess.Popen(["h2load", "--h1", "-c", "16", "-D", str(duration),
                                    f"http://127.0.0.1:{http_port}/api/calls"],
                                   stdout=subprocess.PIPE, text=True)
        time.sleep(1)
        busy += timed_runs(command, prepare, runs)
        if pollers.poll() is not None:
            raise SystemExit("sim_limits.py: the pollers stopped before the calls did")
        out, _ = pollers.communicate()
        done = re.search(r"requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded", out)
        polls += int(done.group(1)) if done else 0
        seconds += duration
    stop_sim(process)
    per_call = [statistics.median(times) / calls * 1e6 for times in (quiet, busy)]
    return per_call[0], per_call[1], polls / seconds


def health_worst(http_port, stop):
    """Asks /api/health every 0.1 s until `stop` is set; the worst time."""
    worst = 0.0
    while not stop.is_set():
        asked = time.monotonic()
        run = subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", "30",
                              f"http://127.0.0.1:{http_port}/api/health"])
        took = time.monotonic() - asked if run.returncode == 0 else 30.0
        worst = max(worst, took)
        time.sleep(0.1)
    return worst


def http_side(sim, ptzctl, port, history=True):
    """The HTTP side under careless and hostile clients: rows of (what,
    measured); without the history of 64 KiB messages where not `history`
    (an older ptz-sim grows to gigabytes on it)."""
    http_port = port + 1
    rows = []

    rows.append(trickling(sim, port))

    # Size bombs, one after another.
    process = start_sim(sim, ["--port", str(port), "--http-port", str(http_port)])
    time.sleep(0.3)
    idle = kib(status_of(process.pid), "VmRSS")
    bombs = subprocess.run(["/usr/bin/python3", HTTP_CLIENT, "bombs", str(http_port)],
                           capture_output=True, text=True, timeout=300)
    peak = kib(status_of(process.pid), "VmHWM")
    stop_sim(process)
    statuses = "; ".join(line.split(" b'")[0] for line in bombs.stdout.splitlines()
                         if ": " in line and not line.startswith("FAILED"))
    rows.append(("size bombs (peers/http_client.py bombs)",
                 f"{statuses}; RSS {idle / 1024:.1f} → peak {peak / 1024:.1f} MiB"))

    # A history of calls failing with 64 KiB messages of control bytes (each
    # written as six bytes of JSON), and a full read of it.
    if history:
        rows.append(history_of_large_messages(sim, ptzctl, port))
    rows.append(viewers_cost(sim, ptzctl, port))
    rows += json_bodies(sim, port)
    rows.append(wait_latency(sim, ptzctl, port))
    rows.append(filtered_waits_cost(sim, ptzctl, port))
    return rows


def trickling(sim, port):
    """300 connections on each address trickle their heads while health is
    asked, past the cap and past the time a request has to arrive; then
    SIGTERM."""
    http_port = port + 1
    process = start_sim(sim, ["--port", str(port), "--http-port", str(http_port)])
    time.sleep(0.3)
    peer = subprocess.Popen(["/usr/bin/python3", HTTP_CLIENT, "trickle", str(http_port),
                             "300", "15"], stdout=subprocess.PIPE, text=True)
    peer.stdout.readline()  # trickling
    got = json.loads(peer.stdout.readline() or "{}")
    asked = time.monotonic()
    process.terminate()
    try:
        process.wait(timeout=60)
        stopped = f"{time.monotonic() - asked:.2f} s, status {process.returncode}"
    except subprocess.TimeoutExpired:
        process.kill()
        stopped = "not within 60 s (killed)"
    peer.kill()
    return (("300 connections on each address trickling a header byte every 1.5 s "
                 "(past the cap of 256, and the 10 s a request has to arrive), health "
                 "asked for 15 s",
                 f"/api/health: {got.get('probes', 0) - len(got.get('failures', []))} of "
                 f"{got.get('probes', 0)} within 1 s, worst {got.get('worst_s', '?')} s; "
                 f"SIGTERM: stopped in {stopped}"))


def json_bodies(sim, port, runs=20):
    """How long bodies at the size bound take to answer, by their shape: the
    slowest of `runs` each (target: every one within 50 ms)."""
    http_port = port + 1
    process = start_sim(sim, ["--port", str(port), "--http-port", str(http_port)])
    time.sleep(0.3)
    wide = "{" + ",".join(f'"{i}":0' for i in range(34000)) + "}"
    member = "{" + ",".join(f'"m{i}":{i}' for i in range(64)) + "}"
    objects = "[" + ",".join([member] * (380 * 1024 // (len(member) + 1))) + "]"
    bodies = [
        ("75,000 levels of nesting in POST /api/verify (150 KB)", "/api/verify", "POST",
         '{"calls":' + "[" * 75000 + "]" * 75000 + "}"),
        ("an object of 34,000 keys in PUT /api/faults (340 KB)", "/api/faults", "PUT", wide),
        ("380 KB of 64-member objects in POST /api/verify", "/api/verify", "POST",
         '{"calls":' + objects + "}"),
    ]
    rows = []
    for what, path, method, body in bodies:
        times, status = [], 0
        for _ in range(runs):
            request = urllib.request.Request(f"http://127.0.0.1:{http_port}{path}",
                                             data=body.encode(), method=method,
                                             headers={"Content-Type": "application/json"})
            asked = time.monotonic()
            try:
                with urllib.request.urlopen(request, timeout=30) as answer:
                    status = answer.status
            except urllib.error.HTTPError as refused:
                status = refused.code
            except OSError:
                status = 0  # no answer: the connection ended
            times.append(time.monotonic() - asked)
            if process.poll() is not None:
                break
        if process.poll() is not None:
            rows.append((what, f"ptz-sim ended (status {process.returncode}) "
                               f"on the first: no answer"))
            process = start_sim(sim, ["--port", str(port), "--http-port", str(http_port)])
            time.sleep(0.3)
            continue
        worst = max(times) * 1000
        rows.append((what, f"{status} in {statistics.median(times) * 1000:.1f} ms, "
                           f"slowest {worst:.1f} ms of {runs} (target ≤ 50, "
                           f"{'met' if worst <= 50 else 'missed'})"))
    stop_sim(process)
    return rows


def wait_latency(sim, ptzctl, port, calls=200):
    """How soon a wait for the next call answers: a waiter follows the cursor
    with wait_ms while ptzctl makes one call at a time; each wait's answer
    against the moment its ptzctl exited (negative: before it had)."""
    http_port = port + 1
    process = start_sim(sim, ["--port", str(port), "--http-port", str(http_port)])
    time.sleep(0.3)
    lags = []
    for i in range(calls):
        answered = []

        def wait(since=i):
            url = f"http://127.0.0.1:{http_port}/api/calls?since={since}&wait_ms=10000"
            with urllib.request.urlopen(url, timeout=20) as answer:
                answer.read()
            answered.append(time.monotonic())

        waiter = threading.Thread(target=wait)
        waiter.start()
        time.sleep(0.02)  # the wait is set aside by now
        subprocess.run([ptzctl, "-l", "1"], check=True)
        exited = time.monotonic()
        waiter.join()
        lags.append((answered[0] - exited) * 1000)
    stop_sim(process)
    lags.sort()
    p99 = lags[int(len(lags) * 0.99) - 1]
    return (f"a wait for the next call, {calls} calls one at a time (ptzctl)",
            f"answered {statistics.median(lags):+.1f} ms from ptzctl's exit (median), "
            f"99 % by {p99:+.1f} ms, slowest {lags[-1]:+.1f} ms (target: 99 % within 5 ms, "
            f"{'met' if p99 <= 5 else 'missed'})")


def filtered_waits_cost(sim, ptzctl, port, rounds=3, runs=15):
    """What 16 waits for a method nobody calls cost each of ptzctl's calls,
    over a full history (10,000 calls): per-call time without them and with
    them, in alternating rounds."""
    http_port = port + 1
    process = start_sim(sim, ["--port", str(port), "--http-port", str(http_port)])
    time.sleep(0.3)
    for _ in range(10):
        subprocess.run([ptzctl] + ["-r"] * 1000, check=True)
    command = [ptzctl] + ["-r"] * 1000
    stop = threading.Event()

    def wait():
        while not stop.is_set():
            url = (f"http://127.0.0.1:{http_port}/api/calls?method=focus&since=1"
                   "&wait_ms=2000")
            try:
                with urllib.request.urlopen(url, timeout=10) as answer:
                    answer.read()
            except OSError:
                pass

    alone, waited = [], []
    for _ in range(rounds):
        alone += timed_runs(command, "true", runs)
        waiters = [threading.Thread(target=wait) for _ in range(16)]
        for waiter in waiters:
            waiter.start()
        time.sleep(0.5)
        waited += timed_runs(command, "true", runs)
        stop.set()
        for waiter in waiters:
            waiter.join()
        stop.clear()
    stop_sim(process)
    alone, waited = (statistics.median(times) / 1000 * 1e6 for times in (alone, waited))
    return ("ptzctl's calls, 1,000 one after another, over a full history, with 16 waits "
            "for a method nobody calls",
            f"{alone:.0f} µs a call without them, {waited:.0f} µs with them: "
            f"{waited / alone:.2f} × (target ≤ 1.1, {'met' if waited / alone <= 1.1 else 'missed'})")


def history_of_large_messages(sim, ptzctl, port):
    http_port = port + 1
    process = start_sim(sim, ["--port", str(port), "--http-port", str(http_port)])
    time.sleep(0.3)
    message = "".join(chr(1 + i % 31) for i in range(64 * 1024))
    subprocess.run(["curl", "-s", "-X", "PUT", "-H", "Content-Type: application/json",
                    "--data-binary", "@-", f"http://127.0.0.1:{http_port}/api/faults/pan"],
                   input=json.dumps({"code": 14, "message": message}), text=True,
                   capture_output=True, check=True)
    for _ in range(21):
        subprocess.run([ptzctl] + ["-p", "1"] * 500, stdout=subprocess.DEVNULL, timeout=600)
    after_calls = kib(status_of(process.pid), "VmRSS")
    stop = threading.Event()
    worst = [0.0]
    prober = threading.Thread(target=lambda: worst.__setitem__(0, health_worst(http_port, stop)))
    prober.start()
    asked = time.monotonic()
    read = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{size_download}",
                           f"http://127.0.0.1:{http_port}/api/calls"],
                          capture_output=True, text=True, timeout=600)
    took = time.monotonic() - asked
    time.sleep(0.5)
    stop.set()
    prober.join()
    peak = kib(status_of(process.pid), "VmHWM")
    stop_sim(process)
    return ("10,500 calls failing with 64 KiB messages of control bytes; one full read "
                 "of /api/calls",
                 f"RSS {after_calls / 1024:.1f} MiB after the calls, peak {peak / 1024:.1f} MiB "
                 f"(target ≤ 256); the read: {int(read.stdout or 0) / 2**20:.1f} MiB in "
                 f"{took:.1f} s; /api/health meanwhile: worst {worst[0]:.2f} s (target ≤ 1)")


def viewers_cost(sim, ptzctl, port, rounds=3, runs=15):
    """What 16 viewers (curl, reading every event) cost each of ptzctl's
    calls: per-call time unwatched and watched, in alternating rounds."""
    http_port = port + 1
    process = start_sim(sim, ["--port", str(port), "--http-port", str(http_port)])
    command = [ptzctl] + ["-r"] * 1000
    prepare = f"curl -s -X DELETE http://127.0.0.1:{http_port}/api/calls"
    alone, watched = [], []
    for _ in range(rounds):
        alone += timed_runs(command, prepare, runs)
        viewers = [subprocess.Popen(["curl", "-s", "-N", "-o", "/dev/null",
                                     f"http://127.0.0.1:{http_port}/api/events"])
                   for _ in range(16)]
        time.sleep(1)
        watched += timed_runs(command, prepare, runs)
        for viewer in viewers:
            viewer.kill()
            viewer.wait()
    stop_sim(process)
    alone, watched = (statistics.median(times) / 1000 * 1e6 for times in (alone, watched))
    verdict = "met" if watched / alone <= 1.1 else "missed"
    return ("ptzctl's calls, 1,000 one after another, watched by 16 viewers",
            f"{alone:.0f} µs a call unwatched, {watched:.0f} µs watched: "
            f"{watched / alone:.2f} × (target ≤ 1.1, {verdict})")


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


def print_http_side(sim, ptzctl, port, history=True):
    print("\nThe control plane under careless and hostile clients:\n")
    print("| load | measured |")
    print("|---|---|")
    for what, measured in http_side(sim, ptzctl, port, history):
        print(f"| {what} | {measured} |", flush=True)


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
