"""What the benchmarks of ptz-sim share: a process's status read from
/proc, a sampler of its threads, ptz-sim started and stopped, ptzctl
served again, and hyperfine's times of a command."""
import json
import pathlib
import subprocess
import tempfile
import threading
import time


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


def timed_runs(command, prepare, runs):
    """hyperfine's times, in seconds, of `runs` runs of `command`."""
    with tempfile.NamedTemporaryFile(suffix=".json") as result:
        subprocess.run(["hyperfine", "-N", "--warmup", "2", "--runs", str(runs),
                        "--prepare", prepare, "--export-json", result.name,
                        " ".join(command)], check=True, capture_output=True)
        return json.load(open(result.name))["results"][0]["times"]
