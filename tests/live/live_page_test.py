#!/usr/bin/python3
"""The live page in a real browser: Debian's chromium, headless, driven by selenium
through chromium-driver, against kesto-eval-sim running in real time with --http.

  follows_the_run   after N reports the page holds N samples and its latest values are
                    the CSV log's last row, field by field; "ended" after the run stops;
                    a hostile state path shows as text and runs nothing; no error in the
                    browser's console. With --screenshot, the page as a picture.
  reconnects        the connection runs through a TCP proxy that the test cuts mid-run:
                    the page ends with every sample of the run, and the server sent none
                    twice (the history and the streams' ids, as the proxy saw them).
  thins_a_long_history
                    a run in virtual time held at its 20,000th report (many samples to a
                    pixel column): the page holds every sample of the API, its charts draw
                    far fewer rows yet still the one-sample dip, every change of the IAQ
                    level and an hour without reports as a gap; zoomed in (dragged twice),
                    every row of the view is drawn.

Usage: live_page_test.py --sim PATH [--screenshot FILE] [TEST...]
"""

import argparse
import datetime
import http.client
import json
import math
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains

FIELDS = ["time", "sample", "rmox", "r_cda", "tvoc", "iaq", "eco2", "odor", "warmup"]
# A response in ohms that makes every panel move: clean air, a breath, solvent, airing.
PROFILE = [150000, 148000, 120000, 60000, 25000, 18000, 30000, 70000, 110000, 140000,
           150000, 90000, 40000, 35000, 80000, 130000]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Run:
    """kesto-eval-sim in real time with --http and a CSV log."""

    def __init__(self, sim, work, extra_args=(), profile=PROFILE * 20, knobs=None):
        self.port = free_port()
        self.csv = os.path.join(work, "run.csv")
        rmox = os.path.join(work, "rmox.txt")
        with open(rmox, "w") as f:
            f.write("\n".join(str(v) for v in profile) + "\n")
        env = {k: v for k, v in os.environ.items() if not k.startswith("KESTO_SIM_")}
        env.update(knobs or {"KESTO_SIM_TIME": "real"}, KESTO_SIM_RMOX=rmox)
        self.proc = subprocess.Popen(
            [sim, "--http", "127.0.0.1:%d" % self.port, "--csv", self.csv] + list(extra_args),
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE)

    def rows(self):
        try:
            with open(self.csv) as f:
                lines = [l.rstrip("\n") for l in f if l.strip() and not l.startswith("#")]
        except FileNotFoundError:
            return []
        return [dict(zip(FIELDS, l.split(","))) for l in lines[1:]]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        return self.proc.stderr.read().decode(errors="replace")


class Proxy:
    """A TCP proxy in front of the run that the test can cut; it keeps what the server
    sent on every connection."""

    def __init__(self, target_port):
        self.target = target_port
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(32)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.open = []       # socket pairs being forwarded
        self.received = []   # bytearray per connection: what the server sent
        self.refusing = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            if self.refusing:
                client.close()
                continue
            server = socket.create_connection(("127.0.0.1", self.target))
            got = bytearray()
            with self.lock:
                self.open.append((client, server))
                self.received.append(got)
            threading.Thread(target=self._pump, args=(client, server, None), daemon=True).start()
            threading.Thread(target=self._pump, args=(server, client, got), daemon=True).start()

    @staticmethod
    def _pump(src, dst, keep):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if keep is not None:
                    keep.extend(data)
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def cut(self):
        """Every connection ends now, mid-stream; new ones are refused until resume()."""
        self.refusing = True
        with self.lock:
            pairs, self.open = self.open, []
        for pair in pairs:
            for s in pair:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()

    def resume(self):
        self.refusing = False

    def close(self):
        self.listener.close()
        self.cut()


def browser(work):
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for a in ["--headless=new", "--disable-gpu", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", "--no-first-run",
              "--window-size=1280,1400", "--user-data-dir=" + os.path.join(work, "profile")]:
        opts.add_argument(a)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")  # chromium refuses to run its sandbox as root
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)


def wait_until(what, predicate, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def page_state(driver):
    return driver.execute_script(
        "const r = document.getElementById('live');"
        "const v = {};"
        "for (const e of r.querySelectorAll('[data-field]')) v[e.dataset.field] = e.dataset.value;"
        "return {state: r.dataset.state, samples: parseInt(r.dataset.samples, 10), values: v};")


def console_errors(driver):
    return [e for e in driver.get_log("browser") if e.get("level") == "SEVERE"]


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def follows_the_run(args, work):
    hostile_dir = os.path.join(work, "x")
    os.mkdir(hostile_dir)
    state_path = os.path.join(hostile_dir, "<img src=x onerror=alert(1)>.state")
    run = Run(args.sim, work, ["--state", state_path])
    driver = browser(work)
    try:
        driver.get("http://127.0.0.1:%d/" % run.port)
        n = 4
        wait_until("%d samples on the page" % n, lambda: page_state(driver)["samples"] >= n)
        wait_until("the live state", lambda: page_state(driver)["state"] == "live")
        # The page and the log at the same report: compared once both have it.
        shown = page_state(driver)
        rows = wait_until("the log's row %d" % shown["samples"],
                          lambda: len(run.rows()) >= shown["samples"] and run.rows())
        check(shown["values"] == rows[shown["samples"] - 1],
              "latest values %s differ from the log's row %s" % (shown["values"],
                                                                 rows[shown["samples"] - 1]))
        err = run.stop()
        rows = run.rows()
        final = wait_until("the ended state", lambda: (lambda s: s["state"] == "ended" and s)(
            page_state(driver)), 20)
        check(final["samples"] == len(rows),
              "the page holds %d samples, the log %d" % (final["samples"], len(rows)))
        check(final["values"] == rows[-1],
              "latest values %s differ from the log's last row %s" % (final["values"], rows[-1]))
        shown_state = driver.find_element("id", "meta-state").text
        check(state_path in shown_state, "the state path is not shown as text: %r" % shown_state)
        check(driver.execute_script("return document.querySelectorAll('img').length") == 0,
              "the state path became markup")
        try:
            driver.switch_to.alert
            raise AssertionError("the page ran a script from the state path")
        except NoAlertPresentException:
            pass
        errors = console_errors(driver)
        check(not errors, "errors in the browser's console: %s" % errors)
        if args.screenshot:
            driver.save_screenshot(args.screenshot)
        check("SIGTERM" in driver.find_element("id", "meta-stop").text, "no stop shown")
        del err
    finally:
        driver.quit()
        run.stop()


def responses(data):
    """The (head, body) of each response on one connection, in order."""
    out = []
    while data:
        end = data.find(b"\r\n\r\n")
        if end < 0:
            break
        head = data[:end].decode(errors="replace")
        data = data[end + 4:]
        m = re.search(r"^content-length: (\d+)$", head, re.M | re.I)
        if m is None:  # an event stream: the rest of the connection
            out.append((head, data))
            break
        n = int(m.group(1))
        out.append((head, data[:n]))
        data = data[n:]
    return out


def sample_numbers(received):
    """The sample numbers the server sent through the proxy: those of the history's JSON
    array and the ids of the event streams, in the order of the connections."""
    numbers = []
    for got in received:
        for head, body in responses(bytes(got)):
            if "text/event-stream" in head:
                numbers += [int(m) for m in re.findall(rb"^id: (\d+)$", body, re.M)]
            elif "application/json" in head and body.startswith(b"["):
                numbers += [s["sample"] for s in json.loads(body)]
    return numbers


def reconnects(args, work):
    run = Run(args.sim, work)
    proxy = Proxy(run.port)
    driver = browser(work)
    try:
        driver.get("http://127.0.0.1:%d/" % proxy.port)
        wait_until("2 samples", lambda: page_state(driver)["samples"] >= 2)
        proxy.cut()
        wait_until("the reconnecting state", lambda: page_state(driver)["state"] == "reconnecting")
        before = len(run.rows())
        wait_until("reports while cut off", lambda: len(run.rows()) >= before + 2)
        proxy.resume()
        wait_until("the live state again", lambda: page_state(driver)["state"] == "live", 60)
        after = len(run.rows())
        wait_until("a report after the reconnection",
                   lambda: page_state(driver)["samples"] >= after + 1)
        run.stop()
        rows = run.rows()
        final = wait_until("the ended state", lambda: (lambda s: s["state"] == "ended" and s)(
            page_state(driver)), 20)
        check(final["samples"] == len(rows),
              "the page holds %d samples, the run had %d" % (final["samples"], len(rows)))
        check(final["values"] == rows[-1], "latest values differ from the log's last row")
        sent = sample_numbers(proxy.received)
        check(sent == list(range(1, len(rows) + 1)),
              "the server sent samples %s for a run of %d" % (sent, len(rows)))
        errors = [e for e in console_errors(driver)
                  if "/api/events" not in e.get("message", "")]  # the cut itself is reported
        check(not errors, "errors in the browser's console: %s" % errors)
    finally:
        driver.quit()
        proxy.close()
        run.stop()


def api_samples(port):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        c.request("GET", "/api/samples")
        r = c.getresponse()
        return json.loads(r.read()) if r.status == 200 else []
    except OSError:
        return []
    finally:
        c.close()


def drawn(driver, panel):
    return driver.execute_script("return window.kestoLive.drawn(arguments[0])", panel)


def thins_a_long_history(args, work):
    # A slow day-long swing, one report far below everything else, an hour without
    # reports (the wall clock put forward after report 6000), and a simulated clock that
    # stops once the n-th report is out (they come 3 s apart, 0.12 s into a second).
    n = 20000
    dip = 12345
    profile = [150000 - 60000 * math.sin(k * 2 * math.pi / 28800) for k in range(1, n + 1)]
    profile[dip - 1] = 9000
    run = Run(args.sim, work, profile=profile,
              knobs={"KESTO_SIM_TIME": "virtual", "KESTO_SIM_START": "2026-01-01T00:00:00Z",
                     "KESTO_SIM_CLOCK_STEP": "3600@%.2f" % (3 * 6000 + 1.5),
                     "KESTO_SIM_HOLD": "%.2f" % (3 * n + 1.5)})
    driver = browser(work)
    try:
        api = wait_until("the run held at report %d" % n,
                         lambda: (lambda l: len(l) >= n and l)(api_samples(run.port)))
        check([s["sample"] for s in api] == list(range(1, n + 1)),
              "the API holds samples %d..%d" % (api[0]["sample"], api[-1]["sample"]))
        times = [datetime_ms(s["time"]) for s in api]
        driver.get("http://127.0.0.1:%d/" % run.port)
        wait_until("every sample on the page", lambda: page_state(driver)["samples"] == n)
        check(driver.execute_script("return window.kestoLive.samples()") == list(range(1, n + 1)),
              "the page does not hold every sample once")
        check(page_state(driver)["values"]["sample"] == str(n), "the latest value is not the last")
        width = driver.execute_script(
            "return document.getElementById('chart-rmox').clientWidth")
        check(n > 4 * width, "the fixture has only %d samples for %d pixels" % (n, width))

        rmox = wait_until("the charts", lambda: drawn(driver, "rmox"))
        check(len(rmox) < n, "the resistance panel draws all %d rows: nothing thinned" % n)
        got = {r[0]: r[1] for r in rmox}
        want = api[dip - 1]
        check(got.get(times[dip - 1]) == want["rmox"],
              "the dip at sample %d (%r) is not among the rows drawn" % (dip, want["rmox"]))
        check(min(r[1] for r in rmox if r[1] is not None) == want["rmox"],
              "the lowest row drawn is not the dip")
        # The hour without reports is a gap in every panel: one row without values there.
        gap = [j for j in range(1, n) if times[j] - times[j - 1] > 30000]
        check(len(gap) == 1, "the fixture's gaps are at %s" % gap)
        for panel in ("rmox", "tvoc", "iaq"):
            breaks = [r[0] for r in drawn(driver, panel) if r[1] is None]
            check(len(breaks) == 1 and times[gap[0] - 1] < breaks[0] < times[gap[0]],
                  "the %s panel breaks its line at %s, not in the gap after sample %d" %
                  (panel, breaks, gap[0]))
        iaq = {r[0]: r[1] for r in drawn(driver, "iaq")}
        changes = [i for i in range(1, n) if api[i]["iaq"] != api[i - 1]["iaq"]]
        check(changes, "the fixture's IAQ level never changes")
        missing = [api[i]["sample"] for i in changes if iaq.get(times[i]) != api[i]["iaq"]]
        check(not missing, "IAQ changes at samples %s are not drawn" % missing[:10])

        # Zoomed in twice around the dip: each drag spans 40 of the chart's pixels.
        canvas = driver.find_elements("css selector", "#chart-rmox canvas")[-1]
        for _ in range(2):
            x0, x1 = driver.execute_script(
                "const r = window.kestoLive.view(); return [r[0], r[1]];")
            left = driver.execute_script(
                "return window.kestoLive.xPixel(arguments[0])", times[dip - 1])
            offset = left - canvas.size["width"] / 2
            ActionChains(driver).move_to_element_with_offset(canvas, offset - 20, 0) \
                .click_and_hold().move_by_offset(40, 0).release().perform()
            wait_until("the zoom", lambda: driver.execute_script(
                "return window.kestoLive.view()") != [x0, x1])
        view = driver.execute_script("return window.kestoLive.view()")
        inside = [(t, s["rmox"]) for t, s in zip(times, api) if view[0] <= t <= view[1]]
        check(inside, "no sample in the view %s" % view)

        def every_row_drawn():
            rows = drawn(driver, "rmox")
            return [(r[0], r[1]) for r in rows if view[0] <= r[0] <= view[1]] == inside
        wait_until("every row of the view %s drawn" % view, every_row_drawn)
        errors = console_errors(driver)
        check(not errors, "errors in the browser's console: %s" % errors)
    finally:
        driver.quit()
        run.stop()


def datetime_ms(text):
    t = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ")
    return round(t.replace(tzinfo=datetime.timezone.utc).timestamp() * 1000)


TESTS = {"follows_the_run": follows_the_run, "reconnects": reconnects,
         "thins_a_long_history": thins_a_long_history}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--sim", required=True)
    p.add_argument("--screenshot")
    p.add_argument("tests", nargs="*", default=list(TESTS))
    args = p.parse_args()
    failed = 0
    for name in args.tests:
        work = tempfile.mkdtemp(prefix="kesto-live-")
        try:
            TESTS[name](args, work)
            print("PASS", name)
        except Exception as e:  # a failed check or a browser that could not start
            failed += 1
            print("FAIL", name + ":", e)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
