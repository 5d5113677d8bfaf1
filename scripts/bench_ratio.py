"""Prints each benchmark's median time and, for every pair declared in the benchmark
sources by a line
    // kd-bench-pair: BM_Ours BM_Reference
the ratio ours/reference as median (min-max) over the repetitions (repetition i of one
against repetition i of the other). A line
    // kd-bench-scaling: BM_A BM_B ...
prints each named multi-thread benchmark's items per second at every thread count, as
median (min-max), and its gain over one thread.
"""
import glob
import json
import os
import re
import statistics
import sys
from collections import defaultdict

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
PAIRS = {}
SCALING = []
for src in glob.glob(os.path.join(root, "bench", "*.cpp")):
    for line in open(src, encoding="utf-8"):
        m = re.match(r"\s*//\s*kd-bench-pair:\s*(\S+)\s+(\S+)", line)
        if m:
            PAIRS[m.group(1)] = m.group(2)
        m = re.match(r"\s*//\s*kd-bench-scaling:\s*(.+)", line)
        if m:
            SCALING.extend(m.group(1).split())

try:
    data = json.load(open(sys.argv[1]))
except (OSError, ValueError):
    sys.exit(0)  # the program ran no benchmark (filtered out) or failed to start


def fmt(values, digits=2):
    return f"{statistics.median(values):.{digits}f} ({min(values):.{digits}f}-{max(values):.{digits}f})"


# Per run name, the repetitions in order: (real time, unit, items per second or None,
# bytes per second or None).
runs = defaultdict(list)
for b in data.get("benchmarks", []):
    if b.get("run_type", "iteration") != "iteration" or "error_occurred" in b:
        continue
    runs[b.get("run_name", b["name"])].append(
        (b["real_time"], b["time_unit"], b.get("items_per_second"), b.get("bytes_per_second")))

for name, reps in runs.items():
    rate = ""
    if all(r[3] for r in reps):
        rate = f"  {statistics.median(r[3] for r in reps) / 1e6:9.1f} MB/s"
    print(f'{name:48s} {statistics.median(r[0] for r in reps):12.1f} {reps[0][1]}  x{len(reps)}{rate}')


def split(name):
    """BM_X/4096/threads:8/real_time -> ("BM_X", "4096/threads:8/real_time")."""
    base, _, rest = name.partition("/")
    return base, rest


for name, reps in runs.items():
    base, rest = split(name)
    ref = PAIRS.get(base)
    if not ref:
        continue
    other = runs.get(ref + ("/" + rest if rest else ""))
    if not other:
        continue
    ratios = [a[0] / b[0] for a, b in zip(reps, other)]
    print(f"ratio {name} / {ref}: {fmt(ratios)}")

for base in SCALING:
    counts = {}
    for name, reps in runs.items():
        b, rest = split(name)
        m = re.search(r"threads:(\d+)", rest)
        if b == base and m and all(r[2] for r in reps):
            counts[int(m.group(1))] = [r[2] / 1e6 for r in reps]
    if 1 not in counts:
        continue
    one = statistics.median(counts[1])
    for n in sorted(counts):
        gain = [v / one for v in counts[n]]
        print(f"scaling {base} threads {n}: {fmt(counts[n])} Mops/s, x{fmt(gain)} over 1 thread")
