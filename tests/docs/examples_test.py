#!/usr/bin/env python3
"""Runs the examples of the README and the man pages and checks what they say.

An example is a transcript: in Markdown a ```console block, in a man page an
.EX block whose first line starts with "$ ". Each "$ " line is a command
("> " lines continue it); the lines up to the next command are what it
prints, stdout and stderr together, then "[N]" when it exits with N. An
expected line ending in " (re)" is a regular expression for the whole line;
a line "..." stands for any number of lines.

Files come from the Markdown blocks whose info string names one
(```sh file=tour.sh): the block's text, written in the folder of its page,
where every transcript of the page runs, in order, so a file one makes the
next sees, as a reader working down the page has them.

A transcript runs in bash, in a network namespace of this test's own (ports
48057 and 48058 are its own), with the build's cli/ and sim/ first on PATH
(as the README has users put them) and the install paths the pages name
mapped to the build tree. `<!-- example: ptz-sim -->` before a block (`.\\"
example: ptz-sim` in a man page) starts a plain ptz-sim for it first, as the
device's service would be there.

Usage: examples_test.py --ptzctl BIN --ptz-sim BIN [--only TEXT] PAGE...
"""
import argparse
import fcntl
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

BLOCK_SECONDS = 120  # a transcript's bound, however it hangs
MARK = "@@example-step@@"


class Example:
    def __init__(self, page, line, section, text, with_sim):
        self.page, self.line, self.section = page, line, section
        self.text, self.with_sim = text, with_sim

    def name(self):
        return f"{os.path.basename(self.page)}:{self.line}"


def read_markdown(path):
    """Returns (examples, {file: text}); a file named twice is an error."""
    examples, files = [], {}
    headings = []  # [(level, title)]
    marker = None
    lines = open(path, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        heading = re.match(r"(#+) (.*)", line)
        if heading:
            level = len(heading.group(1))
            headings = [h for h in headings if h[0] < level] + [(level, heading.group(2))]
        section = " / ".join(h[1] for h in headings)
        if line.strip() == "<!-- example: ptz-sim -->":
            marker = i
        fence = re.match(r"```(\S*)\s*(.*)", line)
        if fence and not line.startswith("````"):
            start = i + 1
            end = start
            while end < len(lines) and lines[end] != "```":
                end += 1
            body = "\n".join(lines[start:end]) + "\n"
            named = re.search(r"\bfile=(\S+)", fence.group(2))
            if fence.group(1) == "console":
                examples.append(Example(path, i + 1, section, body, marker == i - 1))
            elif named:
                if named.group(1) in files:
                    sys.exit(f"{path}:{i + 1}: {named.group(1)} is written twice")
                files[named.group(1)] = body
            i = end
        i += 1
    return examples, files


ROFF = [(r"\-", "-"), (r"\(aq", "'"), (r"\(dq", '"'), (r"\(em", "\u2014"),
        (r"\(->", "\u2192"), (r"\e", "\\"), (r"\&", "")]


def read_man(path):
    examples = []
    lines = open(path, encoding="utf-8").read().split("\n")
    marker = None
    for i, line in enumerate(lines):
        if line.strip() == '.\\" example: ptz-sim':
            marker = i
        if line != ".EX":
            continue
        end = lines.index(".EE", i)
        body = lines[i + 1:end]
        if not body or not body[0].startswith("$ "):
            continue
        text = "\n".join(body) + "\n"
        for roff, plain in ROFF:
            text = text.replace(roff, plain)
        examples.append(Example(path, i + 1, "EXAMPLES", text, marker == i - 1))
    return examples


def parse_transcript(text):
    """[(command, [expected lines])]."""
    steps = []
    for line in text.rstrip("\n").split("\n"):
        if line.startswith("$ "):
            steps.append([line[2:], []])
        elif line.startswith("> ") and steps and not steps[-1][1]:
            steps[-1][0] += "\n" + line[2:]
        elif steps:
            steps[-1][1].append(line)
    return steps


def matches(expected, got):
    """Whether `got` (lines) is what `expected` (lines) says."""
    if not expected:
        return not got
    head = expected[0]
    if head == "...":
        return any(matches(expected[1:], got[k:]) for k in range(len(got) + 1))
    if not got:
        return False
    if head.endswith(" (re)"):
        ok = re.fullmatch(head[:-5], got[0]) is not None
    else:
        ok = head == got[0]
    return ok and matches(expected[1:], got[1:])


def run_transcript(example, folder, env):
    steps = parse_transcript(example.text)
    script = "".join(f"{command}\n__status=$?; echo; echo '{MARK}' $__status\n"
                     for command, _ in steps)
    # A session of its own, so whatever it leaves running ends with it.
    proc = subprocess.Popen(["bash", "-c", script], cwd=folder, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=BLOCK_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        return [f"did not end within {BLOCK_SECONDS} s; it printed:\n"
                + out.decode("utf-8", "replace")]
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    chunks = out.decode("utf-8", "replace").split(f"\n{MARK} ")
    failures = []
    for k, (command, expected) in enumerate(steps):
        if k + 1 >= len(chunks):
            failures.append(f"$ {command}\n  never ended (the shell exited first)")
            break
        text = chunks[k]
        status, _, chunks[k + 1] = chunks[k + 1].partition("\n")
        got = text.split("\n") if text else []
        if got and got[-1] == "":
            got.pop()
        if status.strip() != "0":
            got.append(f"[{status.strip()}]")
        if not matches(expected, got):
            failures.append(f"$ {command}\n  expected:\n"
                            + "".join(f"    {l}\n" for l in expected)
                            + "  got:\n" + "".join(f"    {l}\n" for l in got))
    return failures


def loopback_up():
    """The new network namespace's loopback up, as `ip link set lo up`."""
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH", b"lo", 0)
        flags = struct.unpack("16sH", fcntl.ioctl(s, siocgifflags, request))[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sH", b"lo", flags | iff_up))


def start_sim(sim, env, folder):
    """A plain ptz-sim, ready once it says it listens; its process or None."""
    err = open(os.path.join(folder, ".ptz-sim.err"), "w+")
    process = subprocess.Popen([sim, "--quiet"], env=env, cwd=folder,
                               stdout=subprocess.DEVNULL, stderr=err)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and process.poll() is None:
        err.seek(0)
        if "listening on" in err.read():
            return process
        time.sleep(0.05)
    process.kill()
    process.wait()
    err.seek(0)
    print(f"ptz-sim did not start: {err.read()}", file=sys.stderr)
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ptzctl", required=True)
    parser.add_argument("--ptz-sim", required=True)
    parser.add_argument("--only", default="", help="run examples whose name has this")
    parser.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("pages", nargs="+")
    args = parser.parse_args()

    if not args.in_namespace:
        # Ports 48057 and 48058 of our own, whatever else the machine runs.
        unshare = ["unshare", "--net"] + ([] if os.geteuid() == 0 else ["--map-root-user"])
        command = unshare + [sys.executable, os.path.abspath(__file__), "--in-namespace"]
        code = subprocess.call(command + sys.argv[1:])
        if code == 125 or code < 0:
            print(f"examples: could not make a network namespace ({' '.join(unshare)})",
                  file=sys.stderr)
            return 1
        return code
    loopback_up()

    sim = os.path.abspath(args.ptz_sim)
    cli_dir = os.path.dirname(os.path.abspath(args.ptzctl))
    sim_dir = os.path.dirname(sim)
    # The install paths the pages name, as the build tree has them.
    installed = {
        "/usr/lib/ptz-sim/virtual-time": os.path.join(sim_dir, "virtual-time"),
        "/usr/lib/ptz-sim/libptz-sim-time.so": os.path.join(sim_dir, "libptz-sim-time.so"),
        "/usr/bin/ptzctl": os.path.abspath(args.ptzctl),
        "build/native/cli": cli_dir,
        "build/native/sim": sim_dir,
    }
    env = {
        "PATH": f"{cli_dir}:{sim_dir}:/usr/sbin:/usr/bin:/sbin:/bin",
        "LANG": "C.UTF-8",
        "TERM": "dumb",
    }

    examples, files = [], {}
    for page in args.pages:
        if page.endswith(".md"):
            found, files[page] = read_markdown(page)
        else:
            found = read_man(page)
        examples += [e for e in found if args.only in e.name()]

    failed = 0
    folders = {}
    root = tempfile.mkdtemp(prefix="ptz-examples-")
    try:
        # The package installs ptzctl stripped, as `cmake --install --strip`.
        stripped = os.path.join(root, "ptzctl")
        if subprocess.call(["strip", "-o", stripped, args.ptzctl]) == 0:
            installed["/usr/bin/ptzctl"] = stripped
        for example in examples:
            folder = folders.get(example.page)
            if folder is None:
                folder = tempfile.mkdtemp(dir=root)
                folders[example.page] = folder
                for name, text in files.get(example.page, {}).items():
                    path = os.path.join(folder, name)
                    with open(path, "w") as f:
                        f.write(text)
                    if text.startswith("#!"):
                        os.chmod(path, 0o755)
            example.text = re.sub(
                "|".join(r"(?<![\w/.])" + re.escape(p) for p in installed),
                lambda m: installed[m.group(0)], example.text)
            block_env = dict(env, HOME=folder)
            sim_process = None
            if example.with_sim:
                sim_process = start_sim(sim, block_env, folder)
            failures = ["ptz-sim did not start"] if example.with_sim and not sim_process else []
            if not failures:
                failures = run_transcript(example, folder, block_env)
            if sim_process:
                sim_process.terminate()
                sim_process.wait()
            status = "FAILED" if failures else "ok"
            print(f"[{status}] {example.name()} ({example.section})")
            for failure in failures:
                print("  " + failure.replace("\n", "\n  "))
            failed += bool(failures)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if not examples:
        print("examples: no example found")
        return 1
    print(f"examples: {len(examples) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
