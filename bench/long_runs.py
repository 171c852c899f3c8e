#!/usr/bin/env python3
"""What long evaluations cost: a simulated day in virtual time, the logs' share of it
against their own write calls, and kesto-plot over a day, a week and a month, each
against a limit or a baseline measured in the same run. The baseline is another build
of the programs (bench/run --baseline REV builds one from that commit).

Usage: bench/long_runs.py BUILD_DIR [BASELINE_BUILD_DIR]
"""

import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from figures import Table  # noqa: E402

SIM_RUNS = 11     # shortest of, for the simulator
LOG_RUNS = 21     # least of, for the logs' cost
PLOT_RUNS = 3     # best of, for kesto-plot
DAY = 24 * 3600
SPEEDUP_SIM = 4.0
SPEEDUP_PLOT = 3.0
LOG_OVER_WRITES = 1.2
SVG_LIMIT = 1_000_000


def clean_env(extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTO_SIM_")}
    env.update(extra)
    return env


def timed(argv, env=None):
    """(wall seconds, CPU seconds user+sys) of one run; its output goes nowhere."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    err = proc.stderr.read()
    _, status, rusage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    proc.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(argv), err.decode()))
    return wall, rusage.ru_utime + rusage.ru_stime


def best(runs, argv, env=None, before=None):
    walls, cpus = [], []
    for _ in range(runs):
        if before is not None:
            before()
        w, c = timed(argv, env)
        walls.append(w)
        cpus.append(c)
    return min(walls), min(cpus)


def simulator(build, base, table, tmp):
    """The day without outputs, against the baseline build's: the runs interleaved and the
    shortest of each taken, since one run's time varies by a half on a shared machine."""
    if base is None:
        table.missing("simulator: a 24 h virtual-time run, no outputs", "no baseline build")
        return
    env = clean_env({"KESTO_SIM_TIME": "virtual", "KESTO_SIM_START": "2026-01-01T00:00:00Z"})
    walls = {build: [], base: []}
    for _ in range(SIM_RUNS):
        for d in walls:
            walls[d].append(timed([os.path.join(d, "app", "kesto-eval-sim"), "--duration", "24h"], env)[0])
    wall, base_wall = min(walls[build]), min(walls[base])
    table.limit("simulator: a 24 h virtual-time run, no outputs (shortest of %d)" % SIM_RUNS,
                "%.3f s" % wall, "baseline %.3f s / %.0f = %.3f s" % (base_wall, SPEEDUP_SIM, base_wall / SPEEDUP_SIM),
                wall / (base_wall / SPEEDUP_SIM))


def write_floor(build, lines, tmp):
    """The CPU time of writing `lines`'s lines again with one write each (bench/write_lines
    times its write loop alone)."""
    copy = os.path.join(tmp, "copy")
    if os.path.exists(copy):
        os.remove(copy)
    out = subprocess.run([os.path.join(build, "bench", "write_lines"), lines, copy], check=True,
                         stdout=subprocess.PIPE, text=True).stdout.split()
    return float(out[out.index("cpu_s") + 1])


def floor_in_run(build, lines, out, env):
    """The CPU of the day without a log, with bench/log_write_floor preloaded: writing
    `lines`'s lines to `out` at the log's moments, or (out None) only reading them in."""
    extra = {"LD_PRELOAD": os.path.join(build, "bench", "liblog_write_floor.so"), "KESTO_FLOOR_LINES": lines}
    if out is not None:
        if os.path.exists(out):
            os.remove(out)
        extra["KESTO_FLOOR_OUT"] = out
    return timed([os.path.join(build, "app", "kesto-eval-sim"), "--duration", "24h"], {**env, **extra})[1]


def logs(build, base, table, tmp):
    """Each log's CPU beyond the same day without it, against its write calls: the same
    writes made in the same run without the log (bench/log_write_floor, preloaded), and,
    as a baseline, in a loop of their own (bench/write_lines). On a shared machine one
    run's CPU time varies by a half, so the runs are interleaved (the day without a log,
    with each log, each log's writes alone both ways, and the same days of the baseline
    build) and the least of each taken."""
    builds = {"now": build} if base is None else {"now": build, "base": base}
    env = clean_env({"KESTO_SIM_TIME": "virtual", "KESTO_SIM_START": "2026-01-01T00:00:00Z"})
    sim = os.path.join(build, "app", "kesto-eval-sim")
    files = {"--csv": os.path.join(tmp, "day.csv"), "--jsonl": os.path.join(tmp, "day.jsonl")}
    # This build's own logs, whose lines the floors write again.
    lines = {}
    for flag, path in files.items():
        lines[flag] = path + ".lines"
        if os.path.exists(lines[flag]):
            os.remove(lines[flag])
        timed([sim, "--duration", "24h", flag, lines[flag]], env)
    preload = os.path.exists(os.path.join(build, "bench", "liblog_write_floor.so"))
    cpu = {(b, f): [] for b in builds for f in (None, *files)}
    loop_floor = {f: [] for f in files}
    run_floor = {(f, w): [] for f in files for w in (False, True)}
    for _ in range(LOG_RUNS):
        for b, d in builds.items():
            bsim = os.path.join(d, "app", "kesto-eval-sim")
            cpu[(b, None)].append(timed([bsim, "--duration", "24h"], env)[1])
            for flag, path in files.items():
                if os.path.exists(path):
                    os.remove(path)
                cpu[(b, flag)].append(timed([bsim, "--duration", "24h", flag, path], env)[1])
                if b == "now":
                    loop_floor[flag].append(write_floor(build, lines[flag], tmp))
                    if preload:
                        for w in (False, True):
                            run_floor[(flag, w)].append(
                                floor_in_run(build, lines[flag], path + ".floor" if w else None, env))
    bare = min(cpu[("now", None)])
    for flag, path in files.items():
        spent = min(cpu[("now", flag)]) - bare
        loop = min(loop_floor[flag])
        with open(lines[flag], "rb") as f:
            count = sum(1 for _ in f)
        figure = "logs: %s over a simulated day, CPU beyond the run without it (least of %d)" % (flag, LOG_RUNS)
        if preload:
            with open(lines[flag], "rb") as a, open(path + ".floor", "rb") as b:
                if a.read() != b.read():
                    raise RuntimeError("log_write_floor did not write %s's lines again" % flag)
            writes = min(run_floor[(flag, True)]) - min(run_floor[(flag, False)])
            table.limit(figure, "%.3f s (%d lines)" % (spent, count),
                        "%.1f x its %d write calls in the run (%.3f s) = %.3f s" %
                        (LOG_OVER_WRITES, count, writes, LOG_OVER_WRITES * writes),
                        spent / (LOG_OVER_WRITES * writes))
            table.baseline("logs: %s, its write calls in the run vs in a loop of their own" % flag,
                           "%.3f s" % writes, "%.3f s (write_lines)" % loop, writes / loop)
        else:
            table.limit(figure, "%.3f s (%d lines)" % (spent, count),
                        "%.1f x its %d write calls in a loop (%.3f s) = %.3f s" %
                        (LOG_OVER_WRITES, count, loop, LOG_OVER_WRITES * loop),
                        spent / (LOG_OVER_WRITES * loop))
        if base is not None:
            base_bare = min(cpu[("base", None)])
            base_cpu = min(cpu[("base", flag)])
            table.notes.append("baseline build: %s costs %.3f s of CPU over its run without it (%.2f x the run)" %
                               (flag, base_cpu - base_bare, base_cpu / base_bare))
    table.notes.append("logs: the day's CPU without a log %.3f s (least), %.3f s (median of %d)" %
                       (bare, sorted(cpu[("now", None)])[LOG_RUNS // 2], LOG_RUNS))


def make_log(build, tmp, days):
    path = os.path.join(tmp, "%dd.csv" % days)
    sim = os.path.join(build, "app", "kesto-eval-sim")
    timed([sim, "--csv", path, "--duration", "%dh" % (24 * days)],
          clean_env({"KESTO_SIM_TIME": "virtual", "KESTO_SIM_PROFILE": "day",
                     "KESTO_SIM_START": "2026-01-01T00:00:00Z"}))
    return path


def plot(build, base, table, tmp):
    tool = os.path.join(build, "plot", "kesto-plot")
    logs_ = {d: make_log(build, tmp, d) for d in (1, 7, 30)}

    def draw(binary, log, out):
        def fresh():
            if os.path.exists(out):
                os.remove(out)
        wall, _ = best(PLOT_RUNS, [binary, log, "-o", out], before=fresh)
        return wall, os.path.getsize(out)

    now = {(d, ext): draw(tool, logs_[d], os.path.join(tmp, "%dd.%s" % (d, ext)))
           for d in (1, 7, 30) for ext in ("png", "svg")}
    for d, label in ((1, "a day"), (7, "a week"), (30, "a month")):
        size = now[(d, "svg")][1]
        table.limit("plot: SVG of %s" % label, "%.0f kB" % (size / 1000), "1 MB", size / SVG_LIMIT)
    if base is None:
        table.missing("plot: a week's log, against the baseline", "no baseline build")
        return
    base_tool = os.path.join(base, "plot", "kesto-plot")
    for ext in ("png", "svg"):
        b, b_size = draw(base_tool, logs_[7], os.path.join(tmp, "base-7d." + ext))
        week, _ = now[(7, ext)]
        month, _ = now[(30, ext)]
        table.limit("plot: a week (201,600 rows) as %s (best of %d)" % (ext.upper(), PLOT_RUNS),
                    "%.2f s" % week, "baseline %.2f s / %.0f = %.2f s" % (b, SPEEDUP_PLOT, b / SPEEDUP_PLOT),
                    week / (b / SPEEDUP_PLOT))
        table.limit("plot: a month (864,000 rows) as %s, against the baseline's week" % ext.upper(),
                    "%.2f s" % month, "baseline's week %.2f s" % b, month / b)
        if ext == "svg":
            table.notes.append("baseline build: a week's SVG is %.1f MB" % (b_size / 1e6))
    for d in (1, 7, 30):
        table.notes.append("plot of %d day(s): PNG %.2f s, SVG %.2f s" % (d, now[(d, "png")][0], now[(d, "svg")][0]))


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: bench/long_runs.py BUILD_DIR [BASELINE_BUILD_DIR]")
    build = os.path.abspath(sys.argv[1])
    base = os.path.abspath(sys.argv[2]) if len(sys.argv) == 3 else None
    table = Table()
    with tempfile.TemporaryDirectory(prefix="kesto-bench-") as tmp:
        simulator(build, base, table, tmp)
        logs(build, base, table, tmp)
        plot(build, base, table, tmp)
    table.print()


if __name__ == "__main__":
    main()
