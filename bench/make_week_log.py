#!/usr/bin/env python3
"""A week of kesto-eval's CSV or JSON Lines log (201,600 rows, 3 s apart) for the
report benchmark: the program's start block and rows in its formats, a baseline that
drifts, three exposures a day (morning, cooking, an evening with guests) with
exponential rises and falls, the odor signal and IAQ levels that go with them, and a
little noise. Deterministic, so every run reads the same file.
Usage: make_week_log.py csv|jsonl OUT [DAYS]"""
import json
import math
import random
import struct
import sys

fmt, out = sys.argv[1], sys.argv[2]
days = int(sys.argv[3]) if len(sys.argv) > 3 else 7
rows = days * 28800
start_ms = 1767225600000  # 2026-01-01T00:00:00Z
rng = random.Random(20260101)


def utc(ms):
    s, m = divmod(ms, 1000)
    d, s = divmod(s, 86400)
    # Days from 2026-01-01; a week stays within January.
    return "2026-01-%02dT%02d:%02d:%02d.%03dZ" % (1 + d, s // 3600, s // 60 % 60, s % 60, m)


def g(v):
    """A float as the program writes one: rounded to single precision, "%.9g"."""
    return "%.9g" % struct.unpack("f", struct.pack("f", v))[0]


# (on hour, off hour, depth, time constant in s)
EVENTS = [(6.8, 7.6, 0.45, 400), (17.75, 18.6, 0.6, 600), (19.5, 23.0, 0.35, 1500)]


def depth(h):
    d = 0.0
    for on, off, dep, tau in EVENTS:
        if h < on:
            continue
        x = (min(h, off) - on) * 3600
        top = dep * (1 - math.exp(-x / tau))
        d += top if h < off else top * math.exp(-(h - off) * 3600 / tau)
    return d


with open(out, "w") as f:
    meta = {
        "program": "kesto-eval-sim 0.1.0", "start": utc(0),
        "bridge": '"Dual RS232-HS A" location 529 channel A', "product": "0x2310",
        "coefficients": "0x12 0x32 0x02 0x58 0x9c 0x7b", "sample_period_s": "3", "state": "none",
    }
    if fmt == "csv":
        for k, v in meta.items():
            f.write("# %s: %s\n" % (k, v))
        f.write("time,sample,rmox,r_cda,tvoc,iaq,eco2,odor,warmup\n")
    else:
        f.write(json.dumps({"type": "start", "program": "kesto-eval-sim", "version": "0.1.0",
                            "start": utc(0),
                            "bridge": {"name": "Dual RS232-HS A", "location": 529, "channel": "A"},
                            "product": "0x2310", "coefficients": [18, 50, 2, 88, 156, 123],
                            "sample_period_s": 3, "state": None},
                           separators=(",", ":")) + "\n")
    for i in range(rows):
        ms = 3120 + 3000 * i
        h = (ms / 3.6e6) % 24
        base = 150000 * (1 + 0.02 * math.cos(h * math.pi / 12)) * (1 + 0.01 * i / rows)
        d = depth(h)
        rmox = base * (1 - d) * (1 + 0.0025 * (rng.random() - 0.5))
        tvoc = max(0.0, 20 * d * d)
        iaq = 1 + min(4, int(d * 9))
        eco2 = min(5000.0, 400 + 2500 * d)
        odor = 1 if d > 0.2 else 0
        warm = 1 if i < 15 else 0
        if fmt == "csv":
            f.write("%s,%d,%s,%s,%s,%d,%s,%d,%d\n" % (utc(ms), i + 1, g(rmox), g(base), g(tvoc),
                                                     iaq, g(eco2), odor, warm))
        else:
            f.write('{"type":"sample","time":"%s","sample":%d,"rmox":%s,"r_cda":%s,"tvoc":%s,'
                    '"iaq":%d,"eco2":%s,"odor":%d,"warmup":%s}\n'
                    % (utc(ms), i + 1, g(rmox), g(base), g(tvoc), iaq, g(eco2), odor,
                       "true" if warm else "false"))
    if fmt == "csv":
        f.write("# stop: key exit_status=0\n")
    else:
        f.write('{"type":"stop","reason":"key","exit_status":0}\n')
