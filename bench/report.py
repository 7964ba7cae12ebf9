#!/usr/bin/python3
"""Turns the benchmark's measurements into one Markdown table.
Usage: report.py WORK_DIR"""
import json
import pathlib
import sys

work = pathlib.Path(sys.argv[1])


def median_ms(name):
    data = json.loads((work / f"{name}.json").read_text())
    return data["results"][0]["median"] * 1000.0


def read(name):
    path = work / name
    return path.read_text().strip() if path.exists() else None


# (row label, measurement, what it is compared with, target ratio)
ROWS = [
    ("nghttp, 5 requests (one connection)", "nghttp5", None, None),
    ("nghttp, 50 requests (one connection)", "nghttp50", None, None),
    ("python3-grpcio, 5 calls", "python5", "nghttp5", None),
    ("(a) ptzctl, no options, static", "a_static", "nghttp5", None),
    ("(a) ptzctl, no options, dynamic", "a_dynamic", "nghttp5", None),
    ("(b) ptzctl, 5 commands, static", "b_static", "nghttp5", 1.3),
    ("(b) ptzctl, 5 commands, dynamic", "b_dynamic", "nghttp5", 1.3),
    ("(c) ptzctl, 50 commands, static", "c_static", "nghttp50", 1.5),
    ("(c) ptzctl, 50 commands, dynamic", "c_dynamic", "nghttp50", 1.5),
    ("(d) ptzctl, service down, static", "d_static", "a_static", 1.2),
    ("(d) ptzctl, service down, dynamic", "d_dynamic", "a_dynamic", 1.2),
]

LABELS = {"nghttp5": "nghttp 5", "nghttp50": "nghttp 50", "a_static": "(a) static",
          "a_dynamic": "(a) dynamic"}

lines = ["| run | median | ratio | target |", "|---|---:|---:|---|"]
for label, name, base, target in ROWS:
    if not (work / f"{name}.json").exists():
        continue
    value = median_ms(name)
    ratio = ""
    verdict = ""
    if base is not None:
        r = value / median_ms(base)
        ratio = f"{r:.2f} × {LABELS[base]}"
        if target is not None:
            verdict = f"≤ {target} {'met' if r <= target else 'MISSED'}"
    lines.append(f"| {label} | {value:.2f} ms | {ratio} | {verdict} |")

lines += ["", "| measure | value | target |", "|---|---:|---|"]
for name, label in [("rss_static", "peak memory of (b), static"),
                    ("rss_dynamic", "peak memory of (b), dynamic")]:
    kib = read(name)
    if kib:
        mib = int(kib) / 1024
        lines.append(f"| {label} | {mib:.1f} MiB | ≤ 16 MiB {'met' if mib <= 16 else 'MISSED'} |")
for name, label, limit in [("size_dynamic", "stripped ptzctl, dynamic x86-64", None),
                           ("size_static", "stripped ptzctl, static x86-64", None),
                           ("size_aarch64", "stripped ptzctl, static aarch64", 8.0)]:
    size = read(name)
    if size:
        mb = int(size) / 1e6
        target = f"≤ {limit} MB {'met' if mb <= limit else 'MISSED'}" if limit else ""
        lines.append(f"| {label} | {mb:.2f} MB | {target} |")
print("\n".join(lines))
