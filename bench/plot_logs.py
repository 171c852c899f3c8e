#!/usr/bin/env python3
"""What several logs in one picture cost: kesto-plot of two simulated weeks (the day
profile, the second under another odor threshold) against kesto-plot of one of them,
measured in the same run. Each log is reduced to the picture's pixel columns on its own,
so two logs should cost about twice one (gnuplot's start, the same for both, makes it a
little less).

Usage: bench/plot_logs.py BUILD_DIR
"""

import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from figures import Table  # noqa: E402
from long_runs import clean_env  # noqa: E402

RUNS = 3           # best of
DAYS = 7
TWO_OVER_ONE = 2.2


def wall(argv):
    start = time.monotonic()
    subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
    return time.monotonic() - start


def best(argv, out):
    walls = []
    for _ in range(RUNS):
        if os.path.exists(out):
            os.remove(out)
        walls.append(wall(argv))
    return min(walls)


def make_week(build, path, extra):
    sim = os.path.join(build, "app", "kesto-eval-sim")
    subprocess.run([sim, "--csv", path, "--duration", "%dh" % (24 * DAYS)] + extra,
                   env=clean_env({"KESTO_SIM_TIME": "virtual", "KESTO_SIM_PROFILE": "day",
                                  "KESTO_SIM_START": "2026-01-01T00:00:00Z"}),
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: bench/plot_logs.py BUILD_DIR")
    build = os.path.abspath(sys.argv[1])
    plot = os.path.join(build, "plot", "kesto-plot")
    table = Table()
    with tempfile.TemporaryDirectory(prefix="kesto-bench-") as tmp:
        week = os.path.join(tmp, "week.csv")
        tuned = os.path.join(tmp, "week-tuned.csv")
        make_week(build, week, [])
        make_week(build, tuned, ["--param", "odor.threshold=1.2"])
        for ext in ("png", "svg"):
            out = os.path.join(tmp, "out." + ext)
            one = best([plot, week, "-o", out], out)
            two = best([plot, week, tuned, "-o", out], out)
            table.limit("plot: two weeks' logs in one %s (best of %d)" % (ext.upper(), RUNS),
                        "%.2f s" % two,
                        "%.1f x one week's %.2f s = %.2f s" % (TWO_OVER_ONE, one, TWO_OVER_ONE * one),
                        two / (TWO_OVER_ONE * one))
            table.notes.append("plot of one week as %s %.2f s, two weeks %.2f s: %.2f x" %
                               (ext.upper(), one, two, two / one))
    table.print()


if __name__ == "__main__":
    main()
