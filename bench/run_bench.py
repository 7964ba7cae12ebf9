"""What `ptz-sim run` costs: the time it adds before and after a command,
ten-minute patrols in shell and Python through it, a `sleep` through
virtual time beside /bin/true, 3,600 sleeps in Python, and eight tours
with a background job at once, each checked against the device's
journal. Prints a Markdown table. Usage: run_bench.py PTZ_SIM PTZCTL"""
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
# bash's $EPOCHREALTIME: when the command starts, and when it ends.
STAMPS = 'echo "$EPOCHREALTIME" > "$0"; echo "$EPOCHREALTIME" >> "$0"'


def env_with(ptzctl):
    env = dict(os.environ)
    env["PATH"] = f"{pathlib.Path(ptzctl).resolve().parent}:{env.get('PATH', '/usr/bin:/bin')}"
    return env


def overhead(sim, runs=20):
    """Median time from invocation to the command's first line, and from its
    last line to the end, through `ptz-sim run` less the same bash alone."""
    def one(prefix):
        with tempfile.NamedTemporaryFile(mode="r") as stamps:
            invoked = time.time()
            subprocess.run(prefix + ["bash", "-c", STAMPS, stamps.name], check=True)
            ended = time.time()
            started, finished = (float(line) for line in stamps.read().split())
        return started - invoked, ended - finished

    direct = [one([]) for _ in range(runs)]
    run = [one([sim, "run", "--"]) for _ in range(runs)]
    before = statistics.median(r[0] for r in run) - statistics.median(d[0] for d in direct)
    after = statistics.median(r[1] for r in run) - statistics.median(d[1] for d in direct)
    return [
        (f"invocation to the command's start, added (median of {runs})",
         f"{before * 1000:.1f} ms", "≤ 100 ms", before <= 0.1),
        (f"the command's end to the run's, added (median of {runs})",
         f"{after * 1000:.1f} ms", "≤ 50 ms", after <= 0.05),
    ]


def pose(journal):
    calls = [json.loads(line) for line in pathlib.Path(journal).read_text().splitlines()]
    unit = calls[-1]["unit"]
    return len(calls), unit["pan"], unit["tilt"]


def patrols(sim, ptzctl, runs=5):
    rows = []
    for name, command in (("shell", ["bash", str(HERE / "patrol.sh")]),
                          ("Python", ["python3", str(HERE / "patrol.py")])):
        times = []
        with tempfile.TemporaryDirectory() as folder:
            journal = f"{folder}/journal.jsonl"
            for _ in range(runs):
                started = time.monotonic()
                subprocess.run([sim, "run", "--journal", journal, "--", *command],
                               env=env_with(ptzctl), check=True, stderr=subprocess.DEVNULL)
                times.append(time.monotonic() - started)
            calls, pan, tilt = pose(journal)
        took = statistics.median(times)
        exact = (calls, pan, tilt) == (40, 80.0, 45.0)
        rows.append((f"ten-minute patrol in {name} (median of {runs})",
                     f"{took * 1000:.0f} ms, {calls} calls, pan {pan:+.3f}°, tilt {tilt:+.3f}°",
                     "< 1 s, pan +80°, tilt +45°", took < 1 and exact))
    return rows


INNER = """
import statistics, subprocess, time
def median(argv, runs=50):
    times = []
    for _ in range(runs):
        started = time.perf_counter()
        subprocess.run(argv, check=True)
        times.append(time.perf_counter() - started)
    return statistics.median(times)
true, sleep = median(["/bin/true"]), median(["sleep", "1"])
print(true, sleep)
"""


def sleep_cost(sim):
    """A `sleep 1` through virtual time's sleep beside /bin/true, both run
    by a Python that reads the real clock (the time library left out)."""
    out = subprocess.run([sim, "run", "--", "env", "-u", "LD_PRELOAD", "python3", "-c", INNER],
                         check=True, capture_output=True, text=True).stdout
    true, sleep = (float(x) for x in out.split())
    ratio = sleep / true
    return [("`sleep 1` through virtual time beside /bin/true (median of 50)",
             f"{sleep * 1000:.2f} ms vs {true * 1000:.2f} ms: {ratio:.2f} ×", "≤ 2 ×",
             ratio <= 2)]


def python_sleeps(sim, runs=3):
    """3,600 one-second sleeps in Python, each a move of the run's clock."""
    command = [sim, "run", "--", "python3", "-c",
               "import time\nfor _ in range(3600): time.sleep(1)"]
    times = []
    for _ in range(runs):
        started = time.monotonic()
        subprocess.run(command, check=True, stderr=subprocess.DEVNULL)
        times.append(time.monotonic() - started)
    took = statistics.median(times)
    return [(f"3,600 one-second sleeps in Python (median of {runs})",
             f"{took:.2f} s", "< 2 s", took < 2)]


def tour_journal():
    """The device's journal of tour_with_lamp.sh: (method, argument, t)."""
    calls = []
    for r in range(5):
        at = 120000 * r
        calls += [("kpdPan", "posi", at), ("kpdTilt", "posi", at),
                  ("kpdPan", "stop", at + 2000), ("kpdTilt", "stop", at + 2000),
                  ("kpdLight", "on", at + 30000), ("kpdLight", "off", at + 31000),
                  ("kpdPan", "nega", at + 60000), ("kpdTilt", "nega", at + 60000),
                  ("kpdPan", "stop", at + 61500), ("kpdTilt", "stop", at + 61500)]
    return calls


def side_by_side(sim, ptzctl, runs=8):
    with tempfile.TemporaryDirectory() as folder:
        started = time.monotonic()
        processes = [subprocess.Popen([sim, "run", "--journal", f"{folder}/{i}.jsonl", "--",
                                       "bash", str(HERE / "tour_with_lamp.sh")],
                                      env=env_with(ptzctl), stderr=subprocess.DEVNULL)
                     for i in range(runs)]
        statuses = [p.wait(timeout=120) for p in processes]
        took = time.monotonic() - started
        journals = []
        for i in range(runs):
            lines = pathlib.Path(f"{folder}/{i}.jsonl").read_text().splitlines()
            journals.append([(c["method"], c["argument"], c["t"])
                             for c in map(json.loads, lines)])
    expected = tour_journal()
    exact = sum(s == 0 and j == expected for s, j in zip(statuses, journals))
    return [(f"{runs} tours with a background job at once, each its own simulator",
             f"all done in {took * 1000:.0f} ms; {exact} of {runs} the device's journal "
             f"({len(expected)} calls, each at its time)", "every one exact", exact == runs)]


def main():
    sim, ptzctl = sys.argv[1], sys.argv[2]
    print("| measure | measured | target | |")
    print("|---|---|---|---|")
    for rows in (overhead(sim), patrols(sim, ptzctl), sleep_cost(sim), python_sleeps(sim),
                 side_by_side(sim, ptzctl)):
        for what, measured, target, met in rows:
            print(f"| {what} | {measured} | {target} | {'met' if met else 'missed'} |", flush=True)


if __name__ == "__main__":
    main()
