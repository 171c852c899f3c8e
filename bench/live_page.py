#!/usr/bin/python3
"""The live page's figures, in Debian's chromium (headless) through selenium:

  - report cadence with 10 pages open and streaming, against a run with none (both
    real-time kesto-eval-sim runs side by side, so the machine's load is shared), and the
    program's CPU time per second of run;
  - from a result read (the sample's time) to its value on the page, in the page's own
    clock (the same machine's), median and worst;
  - a full 7-day history (201,600 samples) opened in chromium: from navigation to the
    charts holding every sample, the rows the resistance panel draws of them, what a
    redraw of the week costs the page (a new report while following), and the server's
    memory for that history.

Usage: bench/live_page.py BUILD_DIR [REPORTS]
"""
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "live"))
from live_page_test import free_port  # noqa: E402

HZ = os.sysconf("SC_CLK_TCK")


def browser(work):
    os.makedirs(work, exist_ok=True)
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for a in ["--headless=new", "--disable-gpu", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", "--no-first-run",
              "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
              "--window-size=1280,1400", "--user-data-dir=" + os.path.join(work, "profile")]:
        opts.add_argument(a)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    driver.set_page_load_timeout(300)
    return driver


def cpu_ticks(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except OSError:
        return None


def csv_times(path):
    from datetime import datetime
    times = []
    with open(path) as f:
        for line in f:
            if line.startswith("#") or line.startswith("time,"):
                continue
            t = line.split(",", 1)[0]
            times.append(datetime.strptime(t, "%Y-%m-%dT%H:%M:%S.%fZ").timestamp())
    return times


LATENCY_PROBE = """
window.kestoLatency = [];
const el = document.querySelector('[data-field="time"]');
new MutationObserver(function () {
  const read = Date.parse(el.dataset.value);
  requestAnimationFrame(function () { window.kestoLatency.push(Date.now() - read); });
}).observe(el, {attributes: true, attributeFilter: ['data-value']});
"""


def cadence(build, work, reports):
    sim = os.path.join(build, "app", "kesto-eval-sim")
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTO_SIM_")}
    env["KESTO_SIM_TIME"] = "real"
    runs = {}
    for name in ("alone", "10 pages"):
        port = free_port()
        csv = os.path.join(work, name.replace(" ", "_") + ".csv")
        p = subprocess.Popen([sim, "--http", str(port), "--csv", csv], env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        runs[name] = {"proc": p, "port": port, "csv": csv}
    for r in runs.values():  # listening once the options are through
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", r["port"]), 1).close()
                break
            except OSError:
                time.sleep(0.05)
    # A browser keeps at most 6 connections to one server, and every page's stream holds
    # one: two browsers of 5 pages each.
    drivers = [browser(os.path.join(work, "b%d" % i)) for i in range(2)]
    try:
        url = "http://127.0.0.1:%d/" % runs["10 pages"]["port"]
        for driver in drivers:
            driver.get(url)
            for _ in range(4):
                driver.switch_to.new_window("tab")
                driver.get(url)
        drivers[-1].execute_script(LATENCY_PROBE)
        # Measured from here, with every page open and streaming.
        t0 = time.time()
        for r in runs.values():
            r["ticks0"], r["start"] = cpu_ticks(r["proc"].pid), time.monotonic()
        while min(len([t for t in csv_times(r["csv"]) if t > t0]) for r in runs.values()) < reports:
            time.sleep(0.2)
        for r in runs.values():
            r["ticks1"], r["end"] = cpu_ticks(r["proc"].pid), time.monotonic()
        latency = drivers[-1].execute_script("return window.kestoLatency")
    finally:
        for driver in drivers:
            driver.quit()
        for r in runs.values():
            r["proc"].send_signal(signal.SIGTERM)
            r["proc"].wait()
    out = {}
    for name, r in runs.items():
        times = [t for t in csv_times(r["csv"]) if t > t0][:reports]
        gaps = [b - a for a, b in zip(times, times[1:])]
        out[name] = {"interval": statistics.mean(gaps) * 1000,
                     "cpu": (r["ticks1"] - r["ticks0"]) / HZ / (r["end"] - r["start"]) * 100}
    return out, latency


def history(build, work, n):
    server = subprocess.Popen([os.path.join(build, "bench", "live_history_server"), str(n)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port, before, after = (int(x) for x in server.stdout.readline().split())
    driver = browser(work)
    try:
        driver.get("http://127.0.0.1:%d/" % port)
        driver.set_script_timeout(120)
        opened = driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const n = arguments[0];
            (function wait() {
              if (parseInt(document.getElementById('live').dataset.samples, 10) >= n) {
                requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now())));
              } else {
                setTimeout(wait, 20);
              }
            })();""", n)
        rows = driver.execute_script("return window.kestoLive.drawn('rmox').length")
        # What a new report costs the page while it follows: every panel's rows of the
        # whole week made again and drawn, as "Follow live" does.
        redraws = driver.execute_script("""
            const b = document.getElementById('follow');
            const out = [];
            for (let k = 0; k < 21; ++k) {
              b.disabled = false;
              const t0 = performance.now();
              b.click();
              out.push(performance.now() - t0);
            }
            return out;""")
    finally:
        driver.quit()
        server.stdin.close()
        server.wait()
    return opened, before, after, rows, statistics.median(redraws)


def main():
    build = sys.argv[1]
    reports = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    with tempfile.TemporaryDirectory(prefix="kesto-bench-") as work:
        runs, latency = cadence(build, work, reports)
        n = 201600
        opened, before, after, rows, redraw = history(build, work, n)
    alone, paged = runs["alone"], runs["10 pages"]
    print("%-52s %14s %14s %7s" % ("live page figure", "measured", "limit/baseline", "ratio"))
    print("%-52s %11.1f ms %11.1f ms %7.4f" % ("mean report interval, 10 pages vs none",
                                            paged["interval"], alone["interval"],
                                            paged["interval"] / alone["interval"]))
    print("%-52s %12.3f %% %12.3f %% %7.3f" % ("CPU of a core, 10 pages (none: baseline)",
                                            paged["cpu"], alone["cpu"],
                                            paged["cpu"] / alone["cpu"] if alone["cpu"] else 0))
    extra = paged["cpu"] - alone["cpu"]
    print("%-52s %12.3f %% %12.3f %% %7.3f" % ("CPU the 10 pages add (limit 0.3 %)", extra, 0.3,
                                            extra / 0.3))
    if latency:
        med = statistics.median(latency)
        print("%-52s %11.1f ms %11.1f ms %7.3f" % ("result read to page, median of %d" % len(latency),
                                                med, 100.0, med / 100.0))
        print("%-52s %11.1f ms" % ("result read to page, worst", max(latency)))
    print("%-52s %11.0f ms %11.0f ms %7.3f" % ("7-day history (%d samples) opened" % n, opened,
                                            2000.0, opened / 2000.0))
    print("%-52s %11d %14d %7.4f" % ("resistance panel's rows drawn of those samples", rows, n,
                                      rows / n))
    print("%-52s %11.1f ms" % ("the week's five panels made again and drawn, median", redraw))
    print("%-52s %11.1f MB %14s" % ("server memory for that history (RSS growth)",
                                    (after - before) / 1024.0, "%.0f B/sample" %
                                    ((after - before) * 1024.0 / n)))


if __name__ == "__main__":
    main()
