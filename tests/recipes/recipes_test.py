#!/usr/bin/env python3
"""The CI recipes of examples/ci, each run as a user runs it: pytest with
-n 4, bats with --jobs 4, CTest with -j4. Each gives one JUnit report of
every case, passed; and a stop of the whole job (SIGTERM to its process
group, as a CI system's timeout sends it) while four cases are under way
leaves no process of it behind.

Usage: recipes_test.py EXAMPLES_CI_FOLDER   (ptz-sim and ptzctl on PATH)
"""
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid
import xml.etree.ElementTree as ET

CASES = {"pan", "zoom", "lamp", "restart"}
# What each tour does last in the stop's copy: a wait in real time, so that
# the four are under way together when the stop comes.
HOLD = "\nenv -u LD_PRELOAD /bin/sleep 600\n"


def recipes(work):
    """name: (command, report), run in `work`, a copy of examples/ci."""
    return {
        "pytest": (["/usr/bin/python3", "-m", "pytest", "-q", "-p",
                    "no:cacheprovider", "-n", "4", "--junitxml=report.xml",
                    "pytest"], work / "report.xml"),
        "bats": (["sh", "-c", "bats --jobs 4 --formatter junit bats "
                  ">report.xml"], work / "report.xml"),
        "ctest": (["sh", "-c", "cmake -S ctest -B build -DPTZ_SIM=$(command "
                   "-v ptz-sim) >/dev/null && ctest --test-dir build -j4 "
                   "--output-junit report.xml"], work / "build" / "report.xml"),
    }


def copy_of(examples, hold):
    work = pathlib.Path(tempfile.mkdtemp(prefix="ptz-recipes-"))
    shutil.copytree(examples, work, dirs_exist_ok=True)
    if hold:
        for tour in (work / "cases").glob("*.sh"):
            with open(tour, "a", encoding="utf-8") as out:
                out.write(HOLD)
    return work


def marked(mark):
    """The processes whose environment carries `mark`, with their command
    lines."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as env:
                if mark not in env.read():
                    continue
            with open(f"/proc/{entry}/stat", "rb") as stat:
                if stat.read().rsplit(b")", 1)[1].split()[0] == b"Z":
                    continue
            with open(f"/proc/{entry}/cmdline", "rb") as cmd:
                found[int(entry)] = cmd.read().replace(b"\0", b" ").decode(
                    errors="replace")
        except OSError:
            continue
    return found


def until(what, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if what():
            return True
        time.sleep(0.05)
    return what()


def check_green(name, examples):
    work = copy_of(examples, hold=False)
    command, report = recipes(work)[name]
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    run = subprocess.run(command, cwd=work, env=env, capture_output=True,
                         text=True, timeout=600)
    problems = []
    if run.returncode != 0:
        problems.append(f"exit {run.returncode}: {run.stdout}{run.stderr}")
    try:
        root = ET.parse(report).getroot()
    except (OSError, ET.ParseError) as error:
        return problems + [f"no JUnit report: {error}"]
    cases = [case.get("name") for case in root.iter("testcase")]
    named = {next((c for c in CASES if c in case), case) for case in cases}
    if len(cases) != len(CASES) or named != CASES:
        problems.append(f"the report's cases: {cases}")
    failed = [e.tag for e in root.iter() if e.tag in ("failure", "error")]
    if failed:
        problems.append(f"the report says {failed}")
    shutil.rmtree(work, ignore_errors=True)
    return problems


def check_stop(name, examples):
    work = copy_of(examples, hold=True)
    command, _ = recipes(work)[name]
    mark = f"PTZ_RECIPE_RUN={uuid.uuid4().hex}"
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    env[mark.split("=")[0]] = mark.split("=")[1]
    job = subprocess.Popen(command, cwd=work, env=env, start_new_session=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    mark = mark.encode()
    problems = []
    holding = lambda: [p for p, cmd in marked(mark).items()
                       if cmd.startswith("/bin/sleep 600")]
    if not until(lambda: len(holding()) >= 4, 60):
        problems.append(f"four cases never ran at once: {marked(mark)}")
    os.killpg(job.pid, signal.SIGTERM)
    try:
        job.wait(timeout=30)
    except subprocess.TimeoutExpired:
        problems.append("the job did not end within 30 s of its stop")
    if not until(lambda: not marked(mark), 15):
        problems.append(f"left behind: {marked(mark)}")
    for pid in marked(mark):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    if job.poll() is None:
        os.killpg(job.pid, signal.SIGKILL)
        job.wait()
    shutil.rmtree(work, ignore_errors=True)
    return problems


def main():
    examples = pathlib.Path(sys.argv[1])
    failures = 0
    for name in ("pytest", "bats", "ctest"):
        for check in (check_green, check_stop):
            problems = check(name, examples)
            verdict = "FAILED" if problems else "ok"
            print(f"[{verdict}] {name}: {check.__name__}")
            for problem in problems:
                print(f"  {problem}")
            failures += bool(problems)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
