"""Prints, for each benchmark of a Google Benchmark JSON file whose label
reads "vs <baseline>", its CPU time as a ratio to the baseline's: the median
of the per-repetition ratios, their interquartile range and their range.

Repetition k of a benchmark is paired with repetition k of its baseline.
Under random interleaving the repetitions of every benchmark of the program
run in one shuffled order, so each pair is two timings taken at unrelated
moments of the same run: the pairs are independent samples of the ratio,
whatever the machine was doing meanwhile. Their median passes over the few
that a burst of other work hit, and their spread says how far one pair, or
one run's figure, can be off. Dividing the two medians would give much the
same figure but hide that spread.

A file without repetitions (the caller asked for aggregates only) falls back
to the median aggregates: one ratio, no spread.

    bench_ratios.py FILE.json
"""

import json
import statistics
import sys


def cpu_times(benchmarks):
    """{run name: (unit, [CPU time of each repetition, by index])}, in the
    order the program declares its benchmarks, and {run name: label}."""
    repetitions, medians, labels, order = {}, {}, {}, {}
    for b in benchmarks:
        name = b.get("run_name", b["name"])
        order.setdefault(name, (b.get("family_index", 0), b.get("per_family_instance_index", 0)))
        if b.get("label"):
            labels[name] = b["label"]
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[name] = (b["time_unit"], [b["cpu_time"]])
            continue
        runs = repetitions.setdefault(name, (b["time_unit"], {}))[1]
        runs[b.get("repetition_index", 0)] = b["cpu_time"]
    times = {name: (unit, [runs[k] for k in sorted(runs)]) for name, (unit, runs) in repetitions.items()}
    for name, median in medians.items():
        times.setdefault(name, median)
    return dict(sorted(times.items(), key=lambda item: order[item[0]])), labels


def spread(ratios):
    if len(ratios) < 2:
        return ""
    q1, _, q3 = statistics.quantiles(ratios, n=4, method="inclusive")
    return f"  IQR {q1:.3f}-{q3:.3f}  range {min(ratios):.3f}-{max(ratios):.3f}  {len(ratios)} pairs"


def main(path):
    with open(path) as f:
        times, labels = cpu_times(json.load(f).get("benchmarks", []))
    for name, (unit, runs) in times.items():
        label = labels.get(name, "")
        if not label.startswith("vs "):
            continue
        base = label[3:]
        if base not in times:
            print(f"  {name:<50} baseline {base} not in this run")
            continue
        base_unit, base_runs = times[base]
        if base_unit != unit:
            print(f"  {name:<50} baseline {base} timed in other units")
            continue
        ratios = [t / b for t, b in zip(runs, base_runs) if b > 0]
        if not ratios:
            print(f"  {name:<50} baseline {base} took no time")
            continue
        which = "median " if len(ratios) > 1 else ""
        print(f"  {name:<50} {statistics.median(ratios):.3f}x{spread(ratios)}"
              f"  ({which}{statistics.median(runs):.4g} {unit} against {base}"
              f" {statistics.median(base_runs):.4g} {unit})")


if __name__ == "__main__":
    main(sys.argv[1])
