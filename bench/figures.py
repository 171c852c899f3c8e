#!/usr/bin/env python3
"""The performance figures of kesto-eval, each against its limit or a baseline measured
in the same run, printed as one table.

Usage: bench/figures.py BUILD_DIR   (bench/run builds BUILD_DIR in release mode first)

Whole-program figures come from kesto-eval-sim runs in real time: this script stamps
every line the program writes, and every line of the simulator's trace (written to a
FIFO, one line per library call and per sleep, flushed before the call returns), with
the monotonic clock the simulator itself runs on, and takes the child's CPU time from
wait4. In-process figures come from the Google Benchmark programs in bench/.
"""

import concurrent.futures as cf
import json
import math
import multiprocessing as mp
import os
import re
import selectors
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# What the program must wait, by its own rules and the simulated sensor's timing.
POWER_ON_MS = 2 * 100         # supply on, reset released: 100 ms after each
IDENT_WAIT_MS = 200           # per identification attempt
INIT_WAIT_MS = 20             # after the initialization start
POLL_MS = 50                  # status poll period
SENSOR_HEAT_MS = 300          # the simulated sequence shows step 2 for its first 300 ms
SENSOR_CYCLE_MS = 3000        # one result per 3 s cycle
SENSOR_RESULT_MS = 2700       # step 1 from 2.7 s into each cycle
BRINGUP_OVERHEAD_LIMIT = 0.05
IDLE_CPU_LIMIT = 0.005        # of one core
LIVE_REPORTS = 10             # reports in each real-time run (about 30 s)
BRINGUP_RUNS = 5
VIRTUAL_REPORTS = 100

SENSOR_ADDRESS_WRITE = "64"
SENSOR_ADDRESS_READ = "65"


class Run:
    """One finished program run: timestamped lines (ns on CLOCK_MONOTONIC) and rusage."""

    def __init__(self):
        self.start_ns = 0
        self.end_ns = 0
        self.stdout = []   # (ns, line)
        self.stderr = b""
        self.trace = []    # (ns, line)
        self.status = None
        self.rusage = None

    def wall_s(self):
        return (self.end_ns - self.start_ns) / 1e9

    def first(self, predicate, lines):
        for ns, line in lines:
            if predicate(line):
                return ns
        return None


def _split_lines(chunks):
    """Chunks (ns, bytes) into lines stamped with the time their newline arrived."""
    out, pending = [], b""
    for ns, data in chunks:
        pending += data
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            out.append((ns, line.decode("utf-8", "replace")))
    if pending:
        out.append((chunks[-1][0], pending.decode("utf-8", "replace")))
    return out


def run_program(argv, env_extra, trace=False, key_after_reports=None, timeout_s=None):
    """Runs argv with the simulator's knobs, a pipe as stdin (a byte on it is a key) and,
    when `trace`, the call trace into a FIFO read as it is written."""
    if timeout_s is None:
        timeout_s = 120 + 4 * (key_after_reports or 0)
    env = dict(os.environ)
    for k in list(env):
        if k.startswith("KESTO_SIM_"):
            del env[k]
    env.update(env_extra)
    tmp = tempfile.mkdtemp(prefix="kesto-bench-")
    fifo_r = fifo_w = None
    if trace:
        fifo = os.path.join(tmp, "trace")
        os.mkfifo(fifo)
        fifo_r = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        # Our own writer keeps the FIFO from reading as ended before the program opens it.
        fifo_w = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        env["KESTO_SIM_TRACE"] = fifo
    run = Run()
    run.start_ns = time.monotonic_ns()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ, "out")
    sel.register(proc.stderr, selectors.EVENT_READ, "err")
    if fifo_r is not None:
        sel.register(fifo_r, selectors.EVENT_READ, "trace")
    out_chunks, trace_chunks, err = [], [], b""
    open_pipes = 2
    reports = 0
    key_sent = False
    deadline = time.monotonic() + timeout_s
    while open_pipes > 0:
        if time.monotonic() > deadline:
            proc.kill()
            raise RuntimeError("%s did not finish within %d s" % (argv[0], timeout_s))
        for key, _ in sel.select(timeout=1.0):
            ns = time.monotonic_ns()
            fd = key.fileobj if isinstance(key.fileobj, int) else key.fileobj.fileno()
            try:
                data = os.read(fd, 65536)
            except BlockingIOError:
                continue
            if key.data == "trace":
                if data:
                    trace_chunks.append((ns, data))
                continue
            if not data:
                sel.unregister(key.fileobj)
                open_pipes -= 1
                continue
            if key.data == "err":
                err += data
                continue
            out_chunks.append((ns, data))
            reports += data.count(b"Measurement:\n")
            if key_after_reports is not None and not key_sent and reports >= key_after_reports:
                proc.stdin.write(b"q")
                proc.stdin.flush()
                key_sent = True
    _, status, rusage = os.wait4(proc.pid, 0)
    run.end_ns = time.monotonic_ns()
    proc.returncode = os.waitstatus_to_exitcode(status)
    proc.stdin.close()
    proc.stdout.close()
    proc.stderr.close()
    if fifo_r is not None:
        os.close(fifo_w)
        while True:
            try:
                data = os.read(fifo_r, 65536)
            except BlockingIOError:
                break
            if not data:
                break
            trace_chunks.append((time.monotonic_ns(), data))
        os.close(fifo_r)
    shutil.rmtree(tmp, ignore_errors=True)
    run.stdout = _split_lines(out_chunks)
    run.trace = _split_lines(trace_chunks)
    run.stderr = err
    run.status = proc.returncode
    run.rusage = rusage
    return run


# ---- the trace's notation ----

def is_call(line):
    return line.startswith("I2C_")


def i2c_bytes(line):
    """Bytes on the bus of one transfer line, address bytes included (a read sends the
    address again after the repeated START)."""
    f = line.split()
    if f[0] == "I2C_Read":
        return int(f[2]) + 1 + int(f[6])
    if f[0] == "I2C_Write":
        return int(f[2]) + (int(f[8]) if f[6] != "0" else 0)
    return 0


def is_read_of(line, reg):
    f = line.split()
    return f[0] == "I2C_Read" and f[1] == SENSOR_ADDRESS_READ + reg


def is_write_of(line, reg, data):
    f = line.split()
    return f[0] == "I2C_Write" and f[1] == SENSOR_ADDRESS_WRITE + reg and f[7] == data


def read_result(line):
    """Data of a successful read line, else None."""
    m = re.search(r"-> 0 ([0-9a-f]+)$", line)
    return m.group(1) if m else None


# ---- the figures ----

class Table:
    def __init__(self):
        self.rows = []    # (figure, measured, limit or baseline, ratio, kind)
        self.notes = []

    def limit(self, figure, measured, limit, ratio):
        self.rows.append((figure, measured, "limit " + limit, "%.3f" % ratio, "limit", ratio))

    def baseline(self, figure, measured, baseline, ratio):
        self.rows.append((figure, measured, "baseline " + baseline, "%.3f" % ratio, "baseline", ratio))

    def missing(self, figure, why):
        self.rows.append((figure, "not measured", why, "-", "missing", None))

    def print(self):
        head = ("figure", "measured", "limit or baseline", "ratio")
        widths = [max(len(head[i]), *(len(r[i]) for r in self.rows)) for i in range(4)]
        line = lambda cells: "| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |"
        print(line(head))
        print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
        for r in self.rows:
            print(line(r[:4]))
        met = [r for r in self.rows if r[4] == "limit" and r[5] <= 1.0]
        missed = [r for r in self.rows if r[4] == "limit" and r[5] > 1.0]
        print()
        print("limits met: %d of %d%s" % (len(met), len(met) + len(missed),
              "" if not missed else "; missed: " + ", ".join(r[0] for r in missed)))
        for n in self.notes:
            print("note: " + n)


def bus_cost(sim, table):
    """Library calls and I2C bytes from one result read to the next, in virtual time."""
    with tempfile.TemporaryDirectory(prefix="kesto-bench-") as tmp:
        path = os.path.join(tmp, "trace")
        env = {"KESTO_SIM_TIME": "virtual", "KESTO_SIM_KEYS": str(VIRTUAL_REPORTS + 1),
               "KESTO_SIM_TRACE": path}
        subprocess.run([sim], env={**os.environ, **env}, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, check=True)
        with open(path) as f:
            trace = [line.rstrip("\n") for line in f]
    results = [i for i, l in enumerate(trace) if is_read_of(l, "99")]
    calls = bytes_ = 0
    for a, b in zip(results, results[1:]):
        for l in trace[a:b]:
            if is_call(l):
                calls += 1
                bytes_ += i2c_bytes(l)
    n = len(results) - 1
    polls = SENSOR_CYCLE_MS // POLL_MS
    min_calls = polls + 2                 # the status polls, then result and fault byte
    min_bytes = polls * 4 + 5 + 4         # status read 4 bytes on the bus, result 5, fault 4
    table.limit("bus: library calls per report", "%.2f" % (calls / n),
                "%d (%d polls of 0x94 + 0x99 + 0xB7)" % (min_calls, polls), calls / n / min_calls)
    table.limit("bus: I2C bytes per report", "%.2f" % (bytes_ / n),
                "%d (%dx4 + 5 + 4)" % (min_bytes, polls), bytes_ / n / min_bytes)

    # The waits bring-up makes before the banner, for the bring-up figure.
    c0 = next(i for i, l in enumerate(trace) if is_write_of(l, "93", "c0"))
    settle_end = next(i for i in range(c0, len(trace))
                      if is_read_of(trace[i], "94") and int(read_result(trace[i]), 16) & 7 == 0)
    slept = sum(int(l.split()[1]) for l in trace[:settle_end] if l.startswith("Sleep "))
    attempts = sum(1 for l in trace[:c0] if is_write_of(l, "93", "00"))
    return slept, attempts


def bring_up(sim, table, slept, attempts):
    settle = math.ceil(SENSOR_HEAT_MS / POLL_MS) * POLL_MS
    required = POWER_ON_MS + attempts * IDENT_WAIT_MS + INIT_WAIT_MS + settle
    if slept != required:
        table.notes.append("bring-up sleeps %d ms in virtual time, the required waits are %d ms" %
                           (slept, required))
    walls = []
    for _ in range(BRINGUP_RUNS):
        run = run_program([sim], {"KESTO_SIM_TIME": "real", "KESTO_SIM_TIME_LIMIT": "1.5"})
        banner = run.first(lambda l: l.startswith("Evaluate measurements"), run.stdout)
        if banner is None:
            raise RuntimeError("no banner line: " + run.stderr.decode())
        walls.append((banner - run.start_ns) / 1e6)
    wall = statistics.median(walls)
    overhead = wall - required
    table.limit("bring-up: start to banner, real time (median of %d)" % BRINGUP_RUNS,
                "%.1f ms (+%.1f ms, %.2f %%)" % (wall, overhead, 100 * overhead / required),
                "waits %d ms + 5 %% = %.0f ms" % (required, required * (1 + BRINGUP_OVERHEAD_LIMIT)),
                overhead / (required * BRINGUP_OVERHEAD_LIMIT))
    table.notes.append("bring-up walls (ms): " + ", ".join("%.1f" % w for w in walls) +
                       "; required waits: power-on %d, identification %dx%d, init %d, settle %dx%d" %
                       (POWER_ON_MS, attempts, IDENT_WAIT_MS, INIT_WAIT_MS, settle // POLL_MS, POLL_MS))


def cadence_lateness(times_ms, window=100):
    """How late each of a run of wake-ups on the 50 ms poll cadence came (ms), against the
    cadence's own grid: the polls sleep to absolute deadlines 50 ms apart, so wake-up k is
    late by its time less k periods less the grid's start, taken as the earliest such
    value among its neighbours (the grid of the clock the times come from drifts a little
    against the program's over half an hour). A gap of more than 1.5 periods starts the
    grid again (the cadence restarts after a period overrun)."""
    late = []
    first = 0
    for i in range(1, len(times_ms) + 1):
        if i < len(times_ms) and times_ms[i] - times_ms[i - 1] <= 1.5 * POLL_MS:
            continue
        off = [times_ms[k] - POLL_MS * (k - first) for k in range(first, i)]
        for k in range(len(off)):
            lo, hi = max(0, k - window), min(len(off), k + window + 1)
            late.append(off[k] - min(off[lo:hi]))
        first = i
    return late


def latency(run, table, transfers_us, bare, unobserved_period=None, perf=None):
    """From each step-1 start of the simulated sequence to the end of its report."""
    t = run.trace
    c0 = next(ns for ns, l in t if is_write_of(l, "93", "c0"))
    result_reads = [ns for ns, l in t if is_read_of(l, "99")]
    seen = []  # the status read that saw step 1 before each result read
    last_status = None
    for ns, l in t:
        if is_read_of(l, "94"):
            last_status = ns
        elif is_read_of(l, "99"):
            seen.append(last_status)
    report_ends = [ns for ns, l in run.stdout if l.startswith("  odor control state")]
    lat, poll = [], []
    ms = 1_000_000
    for k, (r, s, e) in enumerate(zip(result_reads, seen, report_ends), start=1):
        cycle = (r - c0 - SENSOR_RESULT_MS * ms) // (SENSOR_CYCLE_MS * ms) + 1
        if cycle != k:
            table.notes.append("report %d belongs to sensor cycle %d (a result was missed)" % (k, cycle))
        step1 = c0 + SENSOR_RESULT_MS * ms + (cycle - 1) * SENSOR_CYCLE_MS * ms
        lat.append((e - step1) / ms)
        poll.append((s - step1) / ms)
    limit = POLL_MS + transfers_us / 1000
    table.limit("report latency: step 1 to report written (max of %d)" % len(lat),
                "%.2f ms (median %.2f)" % (max(lat), statistics.median(lat)),
                "%d ms poll + %.2f ms transfers = %.2f ms" % (POLL_MS, transfers_us / 1000, limit),
                max(lat) / limit)
    # The runs sample the poll's phase against the cycle only where it drifted to, so the
    # worst case is bounded as well: the longest gap between two status reads while
    # measuring, plus the longest time from the read that saw step 1 to the report.
    after = [a - b for a, b in zip(lat, poll)]
    polls = [ns for ns, l in t if is_read_of(l, "94") and ns >= report_ends[0]]
    gaps = [(b - a) / ms for a, b in zip(polls, polls[1:])]
    gap = max(gaps)
    late = sum(1 for g in gaps if g + statistics.median(after) > limit)
    table.notes.append("latency: %d of %d poll gaps plus the median read-to-report (%.3f ms; longest %.3f) exceed "
                       "%.2f ms; median gap %.3f ms" % (late, len(gaps), statistics.median(after), max(after), limit,
                                                        statistics.median(gaps)))
    wake = cadence_lateness([p / ms for p in polls])
    if bare is not None:
        table.baseline("system: a poll's lateness on its cadence, program (trace) vs bare sleep loop (median)",
                       "%.3f ms (max %.3f)" % (statistics.median(wake), max(wake)),
                       "%.3f ms (max %.3f)" % (bare["median_ms"], bare["max_ms"]),
                       statistics.median(wake) / bare["median_ms"])
    if bare is not None:
        # What the program adds to the machine's own lateness: on a busy machine a sleep
        # comes back as late as the scheduler lets it, for the bare loop beside it too.
        machine = limit + bare["max_ms"]
        table.limit("report latency: step 1 to report written, beyond the machine's lateness (max of %d)" % len(lat),
                    "%.2f ms" % max(lat),
                    "%.2f ms + bare sleep loop's worst lateness %.2f ms = %.2f ms" % (limit, bare["max_ms"], machine),
                    max(lat) / machine)
    table.limit("report latency: worst case (longest poll gap + read to report)",
                "%.2f ms (%.3f + %.3f)" % (gap + max(after), gap, max(after)),
                "%.2f ms" % limit, (gap + max(after)) / limit)
    if perf is not None:
        periods, late, work = perf
        worst = max(periods)
        table.limit("report latency: worst case, unobserved (perf trace: longest of %d poll periods + read to report)"
                    % len(periods),
                    "%.2f ms (%.3f + %.3f)" % (worst + max(after), worst, max(after)),
                    "%.2f ms" % limit, (worst + max(after)) / limit)
        over = sum(1 for p in periods if p + statistics.median(after) > limit)
        pct = lambda v: sorted(v)[len(v) * 999 // 1000]
        table.notes.append("perf trace: poll period median %.3f ms, 99.9th percentile %.3f, longest %.3f; %d of %d "
                           "periods plus the median read-to-report exceed %.2f ms" %
                           (statistics.median(periods), pct(periods), worst, over, len(periods), limit))
        table.notes.append("perf trace: a period is the sleep to the next 50 ms deadline, its lateness (median %.3f, 99.9th percentile "
                           "%.3f, longest %.3f ms) and the time from waking to the next sleep (median %.3f, 99.9th "
                           "percentile %.3f, longest %.3f ms)" %
                           (statistics.median(late), pct(late), max(late), statistics.median(work), pct(work),
                            max(work)))
        if bare is not None:
            table.baseline("system: worst lateness of a 50 ms sleep, program (perf trace) vs bare sleep loop",
                           "%.3f ms" % max(late), "%.3f ms (99.9th percentile %.3f)" % (bare["max_ms"], bare["p999_ms"]),
                           max(late) / bare["max_ms"] if bare["max_ms"] > 0 else float("inf"))
    if unobserved_period is not None:
        # The traced run's time stamps come from readers of its pipes, which the scheduler
        # may run in the program's place; the strace run writes to a file instead.
        table.limit("report latency: worst case, no pipe reader (strace -T poll period + read to report)",
                    "%.2f ms (%.3f + %.3f)" % (unobserved_period + max(after), unobserved_period, max(after)),
                    "%.2f ms" % limit, (unobserved_period + max(after)) / limit)

    # Busy waiting would show as calls or sleeps far beyond the poll cadence.
    first, last = report_ends[0], report_ends[-1]
    sleeps = sum(1 for ns, l in t if first <= ns < last and l.startswith("Sleep "))
    calls = sum(1 for ns, l in t if first <= ns < last and is_call(l))
    span_ms = (last - first) / ms
    # Polls on a fixed 50 ms grid: a window of L ms holds at most L / 50 + 1 of them, and
    # the results' reads of the reports after the first.
    cadence_sleeps = span_ms / POLL_MS + 1
    cadence_calls = cadence_sleeps + 2 * round(span_ms / SENSOR_CYCLE_MS)
    table.limit("no busy wait: sleeps while measuring (trace)", "%d in %.1f s" % (sleeps, span_ms / 1000),
                "%.1f (one per %d ms)" % (cadence_sleeps, POLL_MS), sleeps / cadence_sleeps)
    table.limit("no busy wait: library calls while measuring (trace)", "%d in %.1f s" % (calls, span_ms / 1000),
                "%.1f (a poll per %d ms + 2 per result)" % (cadence_calls, POLL_MS), calls / cadence_calls)


def idle_cost(run, table, bare):
    cpu = run.rusage.ru_utime + run.rusage.ru_stime
    frac = cpu / run.wall_s()
    table.limit("idle cost: CPU (user+sys) over wall, real time",
                "%.4f %% (%.3f s in %.1f s; %.1f s per hour)" % (100 * frac, cpu, run.wall_s(), frac * 3600),
                "%.1f %% of a core (%.0f s per hour)" % (100 * IDLE_CPU_LIMIT, IDLE_CPU_LIMIT * 3600),
                frac / IDLE_CPU_LIMIT)
    if bare is not None and bare["cpu_share"] > 0:
        table.baseline("idle cost: program vs a bare 50 ms sleep loop",
                       "%.4f %%" % (100 * frac), "%.4f %%" % (100 * bare["cpu_share"]),
                       frac / bare["cpu_share"])


def count_syscalls(sim):
    """A real-time run under strace -f -ttt -T: (all system calls, sleeps, wall seconds,
    the longest poll period). The trace goes to a file, so no reader of a pipe takes
    the CPU from the program while it is measured; strace's own cost only lengthens the
    periods, so the longest one is an upper bound."""
    with tempfile.TemporaryDirectory(prefix="kesto-bench-") as tmp:
        out = os.path.join(tmp, "strace")
        run = run_program(["strace", "-f", "-ttt", "-T", "-o", out, "--", sim], {"KESTO_SIM_TIME": "real"},
                          key_after_reports=LIVE_REPORTS)
        total, sleeps, starts = 0, 0, []
        with open(out) as f:
            for line in f:
                m = re.match(r"^(?:\d+\s+)?([\d.]+) (\w+)\((.*)<([\d.]+)>$", line.strip())
                if m is None:
                    continue
                total += 1
                if m.group(2) in ("clock_nanosleep", "nanosleep"):
                    sleeps += 1
                    if abs(float(m.group(4)) - POLL_MS / 1000) < 0.010:
                        starts.append(float(m.group(1)))
        # Only the measuring part: from the first report's poll on, consecutive 50 ms sleeps.
        periods = [(b - a) * 1000 for a, b in zip(starts, starts[1:]) if (b - a) * 1000 < 2 * POLL_MS]
    return total, sleeps, run.wall_s(), max(periods) if periods else None


def poll_periods(sim):
    """A real-time run under `perf trace` (kernel tracepoints: the program is not stopped
    at each call, as under strace), to a file: (the poll periods in ms, from one 50 ms
    sleep's start to the next, and each sleep's lateness beyond 50 ms) while measuring."""
    with tempfile.TemporaryDirectory(prefix="kesto-bench-") as tmp:
        out = os.path.join(tmp, "perf")
        run = run_program(["perf", "trace", "-e", "clock_nanosleep", "-o", out, "--", sim],
                          {"KESTO_SIM_TIME": "real"}, key_after_reports=LIVE_REPORTS)
        if run.status != 0:
            return None
        starts, ends = [], []
        with open(out) as f:
            for line in f:
                m = re.match(r"^\s*([\d.]+) \(\s*([\d.]+) ms\): .*clock_nanosleep", line)
                if m is None:
                    continue
                duration = float(m.group(2))
                # The polls sleep to a deadline on their cadence: 50 ms less the time since
                # the last one, plus lateness.
                if abs(duration - POLL_MS) < 10:
                    starts.append(float(m.group(1)))
                    ends.append(float(m.group(1)) + duration)
    late = cadence_lateness(ends)
    periods, work = [], []
    for i in range(len(starts) - 1):
        period = starts[i + 1] - starts[i]
        if period < 2 * POLL_MS:
            periods.append(period)
            work.append(starts[i + 1] - ends[i])
    return (periods, late, work) if periods else None


def syscalls(counted, table):
    if counted is None:
        table.missing("no busy wait: system calls (strace)", "strace is not installed")
        return
    total, sleeps, wall, _ = counted
    cadence = 1000 / POLL_MS
    per_s = total / wall
    table.baseline("no busy wait: system calls per second (strace)",
                   "%.1f/s (%d in %.1f s, %d sleeps)" % (per_s, total, wall, sleeps),
                   "%.0f/s (one sleep per poll)" % cadence, per_s / cadence)


def wake_latency(build):
    """The bare sleep loop beside the real-time runs: its median and longest delay after a
    50 ms sleep (ms) and its CPU share."""
    binary = os.path.join(build, "bench", "wake_latency")
    if not os.path.exists(binary):
        return None
    sleeps = LIVE_REPORTS * SENSOR_CYCLE_MS // POLL_MS
    start = time.monotonic_ns()
    proc = subprocess.Popen([binary, str(sleeps)], stdout=subprocess.PIPE, text=True)
    out = proc.stdout.read()
    _, status, rusage = os.wait4(proc.pid, 0)
    wall = (time.monotonic_ns() - start) / 1e9
    proc.stdout.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("wake_latency failed")
    f = out.split()
    result = {f[i]: float(f[i + 1]) for i in range(0, len(f), 2)}
    result["cpu_share"] = (rusage.ru_utime + rusage.ru_stime) / wall
    return result


def bench_json(binary, extra):
    with tempfile.TemporaryDirectory(prefix="kesto-bench-") as tmp:
        out = os.path.join(tmp, "out.json")
        r = subprocess.run([binary, "--benchmark_out=" + out, "--benchmark_out_format=json"] + extra,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if r.returncode != 0:
            raise RuntimeError("%s failed: %s" % (binary, r.stderr))
        with open(out) as f:
            return {b["name"]: b for b in json.load(f)["benchmarks"]}


def bridge(build, table):
    binary = os.path.join(build, "bench", "bridge_bench")
    if not os.path.exists(binary):
        table.missing("real bridge: USB writes/reads per transfer", "bench/bridge_bench not built")
        return 0.0
    b = bench_json(binary, ["--benchmark_min_time=0.05"])
    kinds = len(b)
    writes = max(v["usb_writes"] for v in b.values())
    reads = max(v["usb_reads"] for v in b.values())
    table.limit("real bridge: USB writes per register transfer (worst of %d kinds)" % kinds,
                "%.2f" % writes, "1", writes)
    table.limit("real bridge: USB reads per register transfer (worst of %d kinds)" % kinds,
                "%.2f" % reads, "1", reads)
    for name, label in (("status_read_0x94_1", "status read"), ("result_read_0x99_2", "result read")):
        v = b[name]
        table.baseline("real bridge: %s, emulator bus time vs I2C bits at 100 kHz" % label,
                       "%.0f us" % v["emulator_us"], "%.0f us" % v["nominal_us"], v["emulator_per_nominal"])
    ratios = [v["emulator_per_nominal"] for v in b.values()]
    if max(ratios) - min(ratios) > 1e-9:
        table.notes.append("emulator/nominal differs between transfer kinds: %.3f .. %.3f" %
                           (min(ratios), max(ratios)))
    # What one report's transfers take on the bus: the poll that sees step 1, result, fault.
    return sum(b[n]["emulator_us"] for n in ("status_read_0x94_1", "result_read_0x99_2", "fault_read_0xB7_1"))


def evaluation(build, table):
    binary = os.path.join(build, "bench", "algo_bench")
    if os.path.exists(binary):
        b = bench_json(binary, ["--benchmark_filter=BM_Chain|BM_MathBaseline"])
        chain, math_ = b["BM_Chain"]["cpu_time"], b["BM_MathBaseline"]["cpu_time"]
        table.baseline("evaluation: chain per sample", "%.1f ns" % chain,
                       "%.1f ns (3 powf + 2 exp)" % math_, chain / math_)
        b = bench_json(binary, ["--benchmark_filter=BM_ChainCompiledIn|BM_ChainRuntimeParams",
                                "--benchmark_repetitions=9", "--benchmark_enable_random_interleaving=true",
                                "--benchmark_report_aggregates_only=true"])
        runtime = b["BM_ChainRuntimeParams_median"]["cpu_time"]
        compiled = b["BM_ChainCompiledIn_median"]["cpu_time"]
        table.baseline("evaluation: parameters read at run time", "%.1f ns" % runtime,
                       "%.1f ns (compiled in)" % compiled, runtime / compiled)
    else:
        table.missing("evaluation: chain per sample", "bench/algo_bench not built")
    out = subprocess.run([os.path.join(ROOT, "bench", "replay_throughput"), build, "1000000", "3"],
                         check=True, capture_output=True, text=True).stdout
    rate = {}
    for line in out.splitlines():
        m = re.match(r"(kesto-replay|plain) .*?\s([0-9.]+)\s+([0-9.]+)$", line)
        if m:
            rate[m.group(1)] = float(m.group(2))
    table.baseline("evaluation: kesto-replay over 1e6 rows", "%.0f rows/s" % rate["kesto-replay"],
                   "%.0f rows/s (fgets/strtof/printf loop)" % rate["plain"],
                   rate["kesto-replay"] / rate["plain"])


def replay_log(build, table):
    """kesto-replay of a 7-day CSV log with another parameter into a CSV log: the limit of
    1e6 rows/s, and kesto-report over the same log (the same reader) as a baseline."""
    out = subprocess.run([os.path.join(ROOT, "bench", "replay_log_throughput"), build, "3"],
                         check=True, capture_output=True, text=True).stdout
    rate = {}
    for line in out.splitlines():
        m = re.match(r"(kesto-\S+ .+?)\s+([0-9.]+)\s+([0-9.]+)$", line)
        if m:
            rate[m.group(1)] = float(m.group(3))
    log = rate["kesto-replay --param odor.threshold=1.2 --csv"]
    read = rate["kesto-report (the same log reader, its figures)"]
    table.limit("replay: a 7-day CSV log, other parameters, into a CSV log", "%.0f rows/s" % log,
                "1000000 rows/s", 1e6 / log)
    table.baseline("replay: into a CSV log vs kesto-report over the log", "%.0f rows/s" % log,
                   "%.0f rows/s (kesto-report)" % read, log / read)


def report(build, table):
    """kesto-report over a 7-day log: the limits of 0.5 s and 1e6 rows/s, and baselines."""
    out = subprocess.run([os.path.join(ROOT, "bench", "report_throughput"), build, "3"],
                         check=True, capture_output=True, text=True).stdout
    wall, rate = {}, {}
    for line in out.splitlines():
        m = re.match(r"(\w+: .+?)\s+([0-9.]+)\s+([0-9.]+)$", line)
        if m:
            wall[m.group(1)], rate[m.group(1)] = float(m.group(2)), float(m.group(3))
    csv, jsonl = "csv: kesto-report", "jsonl: kesto-report"
    table.limit("report: kesto-report over a 7-day CSV log (201,600 rows)", "%.3f s" % wall[csv],
                "0.5 s", wall[csv] / 0.5)
    table.limit("report: rows per second, CSV", "%.0f rows/s" % rate[csv], "1000000 rows/s",
                1e6 / rate[csv])
    table.baseline("report: CSV, kesto-report vs a plain loop", "%.0f rows/s" % rate[csv],
                   "%.0f rows/s (fgets/strtof on every field)" % rate["csv: plain fgets/strtof loop"],
                   rate[csv] / rate["csv: plain fgets/strtof loop"])
    table.baseline("report: JSON Lines, kesto-report vs document parse", "%.0f rows/s (%.3f s)" % (rate[jsonl], wall[jsonl]),
                   "%.0f rows/s (json::parse per line)" % rate["jsonl: plain json::parse loop"],
                   rate[jsonl] / rate["jsonl: plain json::parse loop"])


def main():
    global LIVE_REPORTS
    args = sys.argv[1:]
    if len(args) == 3 and args[1] == "--reports" and args[2].isdigit() and int(args[2]) > 1:
        LIVE_REPORTS = int(args[2])
    elif len(args) != 1:
        sys.exit("usage: bench/figures.py BUILD_DIR [--reports N]")
    build = os.path.abspath(args[0])
    sim = os.path.join(build, "app", "kesto-eval-sim")
    table = Table()

    transfers_us = bridge(build, table)

    # The real-time runs and the bare sleep loop share the same minutes (LIVE_REPORTS cycles of 3 s); they hardly
    # use the CPU. Each is read by a process of its own, so no reader waits for another's interpreter lock
    # and the time stamps are those of the lines' arrival.
    with cf.ProcessPoolExecutor(max_workers=5, mp_context=mp.get_context("fork")) as pool:
        traced = pool.submit(run_program, [sim], {"KESTO_SIM_TIME": "real"}, trace=True,
                             key_after_reports=LIVE_REPORTS)
        plain = pool.submit(run_program, [sim], {"KESTO_SIM_TIME": "real"},
                            key_after_reports=LIVE_REPORTS)
        counted = pool.submit(count_syscalls, sim) if shutil.which("strace") else None
        perf = pool.submit(poll_periods, sim) if shutil.which("perf") else None
        bare = pool.submit(wake_latency, build)
        traced, plain, bare = traced.result(), plain.result(), bare.result()
        counted = counted.result() if counted is not None else None
        perf = perf.result() if perf is not None else None
    load = os.getloadavg()
    table.notes.append("the machine during the real-time runs: load average %.1f (5 min) on %d processors" %
                       (load[1], os.cpu_count()))
    cpu = plain.rusage.ru_utime + plain.rusage.ru_stime
    table.notes.append("the program's CPU time per poll while it mostly sleeps: %.1f us" %
                       (1e6 * cpu / (plain.wall_s() * 1000 / POLL_MS)))
    for r in (traced, plain):
        if r.status != 0:
            raise RuntimeError("kesto-eval-sim ended with %s: %s" % (r.status, r.stderr.decode()))
    syscalls(counted, table)

    slept, attempts = bus_cost(sim, table)
    bring_up(sim, table, slept, attempts)
    latency(traced, table, transfers_us, bare, counted[3] if counted is not None else None, perf)
    idle_cost(plain, table, bare)
    evaluation(build, table)
    replay_log(build, table)
    report(build, table)

    order = ["bring-up", "report latency", "system:", "idle cost", "no busy wait", "bus:", "real bridge", "evaluation", "replay", "report"]
    table.rows.sort(key=lambda r: next(i for i, p in enumerate(order) if r[0].startswith(p)))
    table.print()


if __name__ == "__main__":
    main()
