"""What ptz-sim's control plane holds under careless and hostile HTTP
clients: calls while it is busy, health while connections trickle, bodies
and waits at their bounds, the cost of filtered waits, large messages in the
history and viewers of the live view. Printed by sim_limits.py --http-only
and --bounds-only."""
import json
import math
import pathlib
import re
import statistics
import subprocess
import threading
import time
import urllib.error
import urllib.request

from sim_processes import kib, start_sim, status_of, stop_sim, timed_runs

HTTP_CLIENT = pathlib.Path(__file__).resolve().parent.parent / "tests" / "peers" / "http_client.py"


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


def print_http_side(sim, ptzctl, port, history=True):
    print("\nThe control plane under careless and hostile clients:\n")
    print("| load | measured |")
    print("|---|---|")
    for what, measured in http_side(sim, ptzctl, port, history):
        print(f"| {what} | {measured} |", flush=True)
