#!/usr/bin/env python3
"""Every flag that `ptz-sim --help` (and `ptz-sim run --help`) names appears
in the README and in the man page, and every control-plane path in the man
page, the reference the README leads to: what a user reads there is what
the program takes.

Usage: help_documented.py PTZ_SIM README.md ptz-sim.1
"""
import re
import subprocess
import sys


def help_text(sim, *args):
    return subprocess.run([sim, *args, "--help"], capture_output=True, text=True,
                          timeout=30, check=True).stdout


def man_text(path):
    text = open(path, encoding="utf-8").read()
    # Plain text out of roff: hyphens unescaped, font changes and quotes gone.
    text = text.replace("\\-", "-").replace("\\(dq", '"')
    text = re.sub(r"\\f[BIRP]", "", text)
    return text.replace('" "', "").replace('"', "")


def main():
    sim, readme_path, man_path = sys.argv[1:4]
    said = help_text(sim) + help_text(sim, "run")
    flags = sorted(set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*[a-z])", said)))
    paths = sorted(set(re.findall(r"\b(?:GET|PUT|POST|DELETE) +(/[a-z/]*)", said)))
    docs = {"README.md": (open(readme_path, encoding="utf-8").read(), flags),
            "ptz-sim.1": (man_text(man_path), flags + paths)}
    missing = [f"{name}: {word}" for name, (text, words) in docs.items()
               for word in words if word not in text]
    for line in missing:
        print(f"not documented in {line}")
    print(f"{len(flags)} flags and {len(paths)} paths checked in {len(docs)} documents")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
