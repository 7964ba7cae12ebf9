#!/usr/bin/python3
"""What ptz-sim holds under hostile local load: peak threads, peak and
settled memory, what the calls got, and whether ptzctl is served afterwards.

Usage: sim_limits.py PTZ_SIM PTZCTL [PORT]
Runs each load against a fresh ptz-sim (--quiet) on PORT (default 48057) and
prints one Markdown table. Run it in a network namespace of its own
(`unshare -n`) to keep off a port that is in use.
"""
import pathlib
import resource
import subprocess
import sys
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
HOSTILE = HERE.parent / "tests" / "peers" / "hostile_client.py"

# (what, hostile_client.py arguments[, descriptor limit for ptz-sim])
LOADS = [
    ("1,100 idle TCP connections, held 12 s", ["idle", "1100", "12"]),
    ("the same with ptz-sim's descriptor limit at 48 (soft and hard)",
     ["idle", "1100", "12"], 48),
    ("50,000 calls left unfinished on one connection, held 10 s",
     ["unfinished", "50000", "10"]),
    ("20,000 calls sent at once on one connection", ["burst", "20000", "60"]),
    ("50,000 unfinished calls, settings never acknowledged",
     ["unfinished-noack", "50000", "10"]),
    ("20,000 calls at once, settings never acknowledged",
     ["burst-noack", "20000", "60"]),
    ("100 connections × 1,000 unfinished calls, settings never acknowledged",
     ["unfinished-noack", "1000", "15", "100"]),
    ("100 connections × 2,000 calls at once, settings never acknowledged",
     ["burst-noack", "2000", "120", "100"]),
]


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


def measure(sim, ptzctl, port, what, args, descriptors=None):
    def limit():
        if descriptors:
            resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))

    process = subprocess.Popen([sim, "--quiet", "--port", str(port)], preexec_fn=limit,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    process.stderr.readline()  # "listening on ..."
    time.sleep(0.3)
    idle_rss = kib(status_of(process.pid), "VmRSS")
    sampler = Sampler(process.pid)
    sampler.start()
    load = subprocess.run(["/usr/bin/python3", str(HOSTILE), args[0], str(port)] + args[1:],
                          capture_output=True, text=True, timeout=300)
    time.sleep(3)  # let it settle
    sampler.stop = True
    sampler.join()
    fields = status_of(process.pid)  # settled, before ptzctl's own calls
    recovered = ptzctl_ok(ptzctl)
    row = {
        "load": what,
        "idle": idle_rss,
        "peak": kib(fields, "VmHWM"),
        "after": kib(fields, "VmRSS"),
        "threads": sampler.threads,
        "calls": load.stdout.strip() or load.stderr.strip()[-200:],
        "served after": "no" if recovered is None else f"yes, in {recovered:.1f} s",
    }
    process.terminate()
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
    return row


def main():
    sim, ptzctl = sys.argv[1], sys.argv[2]
    port = int(sys.argv[3]) if len(sys.argv) > 3 else 48057
    print("| load | peak threads | RSS idle → peak → 3 s after | what the load got | ptzctl served after |")
    print("|---|---:|---|---|---|")
    for what, args, *descriptors in LOADS:
        row = measure(sim, ptzctl, port, what, args, *descriptors)
        print(f"| {row['load']} | {row['threads']} | {row['idle'] / 1024:.1f} → "
              f"{row['peak'] / 1024:.1f} → {row['after'] / 1024:.1f} MiB | "
              f"{row['calls']} | {row['served after']} |", flush=True)


if __name__ == "__main__":
    main()
