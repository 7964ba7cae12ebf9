#!/usr/bin/python3
"""Turns the benchmark's measurements into Markdown tables.
Usage: report.py WORK_DIR"""
import json
import pathlib
import sys

work = pathlib.Path(sys.argv[1])
SIZES = [1, 10, 100, 1000, 10000]


def median_ms(name):
    data = json.loads((work / f"{name}.json").read_text())
    return data["results"][0]["median"] * 1000.0


def read(name):
    path = work / name
    return path.read_text().strip() if path.exists() else None


def verdict(value, limit):
    return f"≤ {limit:,} {'met' if value <= limit else 'MISSED'}"


# (row label, measurement, what it is compared with, its label, target ratio)
ROWS = [
    ("static C program that returns at once", "empty", None, None, None),
    ("(a) ptzctl, no options", "idle", None, None, None),
    ("(b) ptzctl, 5 commands", "ptzctl_5", "nghttp_5", "nghttp -m 5", 0.8),
    ("nghttp -m 5", "nghttp_5", None, None, None),
    ("(c) ptzctl, 50 commands", "ptzctl_50", "nghttp_50", "nghttp -m 50", 0.9),
    ("nghttp -m 50", "nghttp_50", None, None, None),
    ("(d) ptzctl, service down (`-p 1 -t 1`)", "down", "idle", "(a)", 1.2),
    ("python3-grpcio, 5 calls", "python_5", "nghttp_5", "nghttp -m 5", None),
    ("(a) dynamic ptzctl, no options", "idle_dynamic", "idle", "(a)", None),
    ("(b) dynamic ptzctl, 5 commands", "dynamic_5", "nghttp_5", "nghttp -m 5", None),
    ("(d) dynamic ptzctl, service down", "down_dynamic", "idle_dynamic",
     "(a) dynamic", None),
]

lines = ["| run | median | ratio | target |", "|---|---:|---:|---|"]
for label, name, base, base_label, target in ROWS:
    if not (work / f"{name}.json").exists():
        continue
    value = median_ms(name)
    ratio = ""
    goal = ""
    if base is not None:
        r = value / median_ms(base)
        ratio = f"{r:.2f} × {base_label}"
        if target is not None:
            goal = verdict(round(r, 2), target)
    lines.append(f"| {label} | {value:.2f} ms | {ratio} | {goal} |")

lines += ["", "| measure | value | target |", "|---|---:|---|"]
for name, label, limit in [("rss_ptzctl_5", "peak memory of (b)", 8),
                           ("rss_ptzctl_10000", "peak memory of 10,000 commands", None),
                           ("rss_dynamic_5", "peak memory of (b), dynamic", None)]:
    kib = read(name)
    if kib:
        mib = int(kib) / 1024
        lines.append(f"| {label} | {mib:.1f} MiB | {verdict(round(mib, 1), limit) if limit else ''} |")
for name, label, limit in [("size_static", "stripped ptzctl, static x86-64", None),
                           ("size_dynamic", "stripped ptzctl, dynamic x86-64", None),
                           ("size_aarch64", "stripped ptzctl, static aarch64", 6600000)]:
    size = read(name)
    if size:
        goal = verdict(int(size), limit) if limit else ""
        lines.append(f"| {label} | {int(size):,} bytes | {goal} |")

# Scaling: the same calls, 1 to 10,000 of them, on one connection.
lines += ["", "| commands | ptzctl | nghttp -m N | ratio |", "|---:|---:|---:|---:|"]
for n in SIZES:
    if (work / f"ptzctl_{n}.json").exists():
        p, g = median_ms(f"ptzctl_{n}"), median_ms(f"nghttp_{n}")
        lines.append(f"| {n:,} | {p:.2f} ms | {g:.2f} ms | {p / g:.2f} |")
if (work / "ptzctl_10000.json").exists():
    per = [(median_ms(f"{peer}_10000") - median_ms(f"{peer}_1000")) / 9000 * 1000
           for peer in ("ptzctl", "nghttp")]
    lines += ["", f"Each command past the 1,000th costs ptzctl {per[0]:.0f} µs and "
              f"nghttp {per[1]:.0f} µs (the slope from 1,000 to 10,000)."]
print("\n".join(lines))
