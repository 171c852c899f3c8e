#!/usr/bin/env python3
"""kesto-eval.exe on wine's console (a pseudo-terminal), simulator in real time: a Ctrl-C.

  console_session.py DIR TRACE

DIR holds kesto-eval.exe and the simulator's FTCI2C.dll; TRACE is the trace file (a Unix
path). Once the banner is on the screen, Ctrl-C is typed: the run must stop in order
(sensor powered off, bridge closed, "Bye!") and end with exit status 58, which is
STATUS_CONTROL_C_EXIT as wine hands it to a Unix parent. Prints what went wrong and
exits 1 on a failure. The time-outs only keep a hung run from hanging the caller.

An ordinary key is not checked here: wine's console on a pseudo-terminal queues no
input events before a program reads, so _kbhit never sees a key there.
"""
import os
import pty
import re
import select
import signal
import subprocess
import sys
import time

IDLE_PINS = ("I2C_SetHiSpeedDeviceGPIOs 1 0,0,1,0,1,0,1,0 1 "
             "1,0,1,0,1,0,1,0,0,0,0,0,0,0,0,0 -> 0")


def session(directory, trace):
    """One run; returns (problems, the screen, whether the program started at all)."""
    wine_trace = subprocess.run(["winepath", "-w", trace], capture_output=True, text=True,
                                check=True).stdout.strip()
    if os.path.exists(trace):
        os.remove(trace)
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTO_SIM_")}
    env.update(KESTO_SIM_TIME="real", KESTO_SIM_TRACE=wine_trace)

    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(directory)
        os.execvpe("wine", ["wine", "kesto-eval.exe"], env)

    screen = b""

    def read_until(text, seconds):
        nonlocal screen
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if text in clean(screen):
                return True
            ready, _, _ = select.select([fd], [], [], 0.2)
            if ready:
                try:
                    screen += os.read(fd, 4096)
                except OSError:  # the program has ended and closed the terminal
                    break
        return text in clean(screen)

    def clean(raw):
        # wine's console draws through escape sequences: it hides and shows the cursor
        # around every character and moves the cursor instead of writing spaces, so
        # the screen is compared without them.
        text = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", raw)
        return text.replace(b"\r", b"").replace(b" ", b"")

    problems = []
    if not read_until(b"Pressanykeytoquit.", 60):
        problems.append("no banner")
        ended, status = 0, 0
        for _ in range(20):  # the terminal closes a moment before the process ends
            ended, status = os.waitpid(pid, os.WNOHANG)
            if ended:
                break
            time.sleep(0.1)
        if ended:  # wine gave up before the program printed anything
            os.close(fd)
            text = clean(screen).decode(errors="replace")
            return problems + [f"exit status {os.waitstatus_to_exitcode(status)}"], text, os.path.exists(trace)
    os.write(fd, b"\x03")
    if not read_until(b"Bye!\n", 60):
        problems.append("no Bye!")
        os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    code = os.waitstatus_to_exitcode(status)
    if code != 58:
        problems.append(f"exit status {code}, want 58")
    text = clean(screen).decode(errors="replace")
    try:
        with open(trace, encoding="ascii", errors="replace") as f:
            lines = [line.rstrip("\r\n") for line in f]
    except OSError:
        lines = []
    # The orderly stop: power off (idle pins, its second), then idle pins again and close.
    tail = lines[-4:]
    want_tail = [IDLE_PINS, "Sleep 1000", IDLE_PINS, "I2C_Close -> 0"]
    if tail != want_tail:
        problems.append(f"trace ends {tail}, want {want_tail}")
    return problems, text, bool(lines)


def main():
    directory, trace = sys.argv[1:3]
    # Now and then wine fails to start a program at all ("Application could not be
    # started ... ShellExecuteEx failed"); the program then never ran, so that is tried
    # again. A program that started and misbehaved is never retried.
    for attempt in range(3):
        problems, text, started = session(directory, trace)
        if started:
            break
        print(f"wine did not start the program (attempt {attempt + 1}): {text[-200:]!r}", file=sys.stderr)
    if problems:
        print("; ".join(problems))
        print(text[-600:])
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
