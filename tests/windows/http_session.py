#!/usr/bin/env python3
"""kesto-eval.exe's HTTP server under wine, asked from Linux, against kesto-eval-sim's.

  http_session.py DIR LINUX_SIM RMOX

DIR holds kesto-eval.exe and the simulator's FTCI2C.dll; LINUX_SIM is the Linux
kesto-eval-sim; RMOX a resistance file. Both run in real time with --http on a loopback
port and the same resistances; once each has made two reports, /api/run, /api/samples
and /metrics are read from both and must be equal, but for what the clocks and the
program's name make differ (the start and sample times, the exposition's timestamp). A
foreign Host gets 403 from both. Prints what went wrong and exits 1 on a failure; the
time-outs only keep a hung run from hanging the caller.
"""
import http.client
import json
import os
import socket
import subprocess
import sys
import time

REPORTS = 2


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(port, path, host=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        c.putrequest("GET", path, skip_host=True)
        c.putheader("Host", host or "127.0.0.1:%d" % port)
        c.endheaders()
        r = c.getresponse()
        headers = [(k, v) for k, v in r.getheaders() if k.lower() != "content-length"]
        return r.status, headers, r.read()
    finally:
        c.close()


def snapshot(port, deadline, proc=None, restart=None):
    """What the server says once exactly REPORTS samples are kept (read twice around
    /metrics, so that all three belong to the same moment). Now and then wine fails to
    start a program at all; one that ended without ever answering is started again."""
    answered = False
    starts = 1
    while time.monotonic() < deadline:
        if proc is not None and not answered and proc[0].poll() is not None and starts < 5:
            time.sleep(2)
            proc[0] = restart()
            starts += 1
        try:
            status, _, body = get(port, "/api/samples")
            answered = True
            if status == 200 and len(json.loads(body)) == REPORTS:
                run = get(port, "/api/run")
                metrics = get(port, "/metrics")
                again = get(port, "/api/samples")
                if again[2] == body:
                    return run, metrics, again, get(port, "/api/run", "rebound.example:%d" % port)
        except (OSError, http.client.HTTPException, ValueError):
            pass
        time.sleep(0.1)
    return None


def normalised(snap):
    run, metrics, samples, foreign = snap
    r = json.loads(run[2])
    for key in ("start", "program"):
        r.pop(key, None)
    s = [dict(x, time=None) for x in json.loads(samples[2])]
    m = [l for l in metrics[2].decode().splitlines()
         if not l.startswith("kesto_last_sample_timestamp_seconds{")]
    return {"run": (run[0], run[1], r), "samples": (samples[0], samples[1], s),
            "metrics": (metrics[0], metrics[1], m), "foreign Host": foreign[0]}


def main():
    directory, linux_sim, rmox = sys.argv[1:4]
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTO_SIM_")}
    env["KESTO_SIM_TIME"] = "real"
    lport, wport = free_port(), free_port()
    wine_rmox = subprocess.run(["winepath", "-w", rmox], capture_output=True, text=True,
                               check=True).stdout.strip()
    count = str(REPORTS + 3)
    linux = subprocess.Popen([linux_sim, "--http", str(lport), "--count", count],
                             env=dict(env, KESTO_SIM_RMOX=rmox), stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    def start_win():
        return subprocess.Popen(["wine", "kesto-eval.exe", "--http", str(wport), "--count", count],
                                cwd=directory, env=dict(env, KESTO_SIM_RMOX=wine_rmox),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
    win_proc = [start_win()]
    problems = []
    try:
        deadline = time.monotonic() + 180
        lsnap = snapshot(lport, deadline)
        wsnap = snapshot(wport, deadline, win_proc, start_win)
        win = win_proc[0]
        if lsnap is None or wsnap is None:
            problems.append("no answer with %d samples from %s" %
                            (REPORTS, "Linux" if lsnap is None else "Windows"))
        else:
            lin, w = normalised(lsnap), normalised(wsnap)
            for key in lin:
                if lin[key] != w[key]:
                    problems.append("%s differs:\n  Linux   %r\n  Windows %r" % (key, lin[key], w[key]))
            if w["foreign Host"] != 403:
                problems.append("a foreign Host got %d, want 403" % w["foreign Host"])
        for name, p in (("Linux", linux), ("Windows", win)):
            try:
                rc = p.wait(120)
                if rc != 0:
                    problems.append("%s run ended with %d" % (name, rc))
            except subprocess.TimeoutExpired:
                problems.append("%s run did not end after --count" % name)
    finally:
        for p in (linux, win_proc[0]):
            if p.poll() is None:
                p.kill()
                p.wait()
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
