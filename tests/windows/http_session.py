#!/usr/bin/env python3
"""kesto-eval.exe's HTTP server under wine, asked from Linux, against kesto-eval-sim's.

  http_session.py DIR LINUX_SIM RMOX

DIR holds kesto-eval.exe and the simulator's FTCI2C.dll; LINUX_SIM is the Linux
kesto-eval-sim; RMOX a resistance file. Both run on the same simulated clock (virtual
time from the same start, held once REPORTS reports are out) with --http on a loopback
port and the same resistances, so both serve one and the same moment however fast each
got there. Then /api/run, /api/samples, the event stream from its start and /metrics of
both must be equal byte for byte, times included, and so must the headers (a body's
length aside), but for the program's own name: the Windows program is kesto-eval, the
Linux one kesto-eval-sim (which the Windows side must say exactly). A foreign Host gets
403 from both. Prints what went wrong and exits 1 on a failure; the time-outs only keep a
hung run from hanging the caller.
"""
import http.client
import os
import re
import signal
import socket
import subprocess
import sys
import time

REPORTS = 2
START = "2026-01-01T00:00:00Z"
# Report k comes 3 s after the one before, 0.12 s into its second: the clock stops
# between the last one wanted and the next.
HOLD = "%.1f" % (3 * REPORTS + 1.5)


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


def events(port, deadline):
    """The event stream from the run's start (head and body as sent) once it carried
    REPORTS events."""
    with socket.create_connection(("127.0.0.1", port), 10) as s:
        s.sendall(b"GET /api/events?after=0 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
        got = b""
        while time.monotonic() < deadline:
            head, _, body = got.partition(b"\r\n\r\n")
            if len(re.findall(rb"^id: ", body, re.M)) >= REPORTS and body.endswith(b"\n\n"):
                return head, body
            data = s.recv(65536)
            if not data:
                break
            got += data
    return None


def snapshot(port, deadline, proc=None, restart=None):
    """What the server says once the run holds at its REPORTS-th report. Now and then
    wine fails to start a program at all; one that ended without ever answering is
    started again."""
    answered = False
    starts = 1
    while time.monotonic() < deadline:
        if proc is not None and not answered and proc[0].poll() is not None and starts < 5:
            time.sleep(2)
            proc[0] = restart()
            starts += 1
        try:
            samples = get(port, "/api/samples")
            answered = True
            if samples[0] == 200 and samples[2].count(b'"type":"sample"') >= REPORTS:
                return {"run": get(port, "/api/run"), "samples": samples,
                        "events": events(port, deadline), "metrics": get(port, "/metrics"),
                        "foreign Host": get(port, "/api/run", "rebound.example:%d" % port)[0]}
        except (OSError, http.client.HTTPException):
            pass
        time.sleep(0.1)
    return None


def as_windows(value):
    """The Linux program's answer as the Windows program must give it: its name."""
    if isinstance(value, bytes):
        return value.replace(b'"program":"kesto-eval-sim"', b'"program":"kesto-eval"')
    if isinstance(value, (list, tuple)):
        return type(value)(as_windows(v) for v in value)
    if isinstance(value, dict):
        return {k: as_windows(v) for k, v in value.items()}
    return value


def stop(p, name, problems):
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
    try:
        p.wait(60)
    except subprocess.TimeoutExpired:
        problems.append("%s run did not end on SIGTERM" % name)
        p.kill()
        p.wait()


def main():
    directory, linux_sim, rmox = sys.argv[1:4]
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTO_SIM_")}
    env.update(KESTO_SIM_TIME="virtual", KESTO_SIM_START=START, KESTO_SIM_HOLD=HOLD)
    lport, wport = free_port(), free_port()
    wine_rmox = subprocess.run(["winepath", "-w", rmox], capture_output=True, text=True,
                               check=True).stdout.strip()
    linux = subprocess.Popen([linux_sim, "--http", str(lport)],
                             env=dict(env, KESTO_SIM_RMOX=rmox), stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start_win():
        return subprocess.Popen(["wine", "kesto-eval.exe", "--http", str(wport)],
                                cwd=directory, env=dict(env, KESTO_SIM_RMOX=wine_rmox),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
    win_proc = [start_win()]
    problems = []
    try:
        deadline = time.monotonic() + 180
        lsnap = snapshot(lport, deadline)
        wsnap = snapshot(wport, deadline, win_proc, start_win)
        if lsnap is None or wsnap is None:
            problems.append("no answer with %d samples from %s" %
                            (REPORTS, "Linux" if lsnap is None else "Windows"))
        else:
            if b'"program":"kesto-eval-sim"' not in lsnap["run"][2]:
                problems.append("the Linux run does not name kesto-eval-sim: %r" % (lsnap["run"],))
            want = as_windows(lsnap)
            for key in want:
                if want[key] != wsnap[key]:
                    problems.append("%s differs:\n  Linux   %r\n  Windows %r" %
                                    (key, want[key], wsnap[key]))
            if wsnap["foreign Host"] != 403:
                problems.append("a foreign Host got %d, want 403" % wsnap["foreign Host"])
    finally:
        stop(linux, "Linux", problems)
        stop(win_proc[0], "Windows", problems)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
