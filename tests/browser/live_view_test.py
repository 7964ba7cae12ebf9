#!/usr/bin/python3
"""ptz-sim's live view in a real browser (Debian's chromium, headless,
driven by chromium-driver through python3-selenium), against the real
ptz-sim and ptzctl on the fixed ports.

Environment: PTZ_SIM and PTZCTL, the programs; PTZ_ARTIFACTS, a folder for
the screenshot every run saves (default: the current one); PTZ_SCREENSHOT,
a second place to save it (for the README's); PTZ_MEMORY_MEASURABLE=0 for a
sanitized ptz-sim, whose memory figures mean nothing.
"""
import http.server
import json
import os
import pathlib
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

SIM = os.environ.get("PTZ_SIM", "ptz-sim")
PTZCTL = os.environ.get("PTZCTL", "ptzctl")
PAGE = "http://localhost:48058/"
API = "http://127.0.0.1:48058/api"
WAIT = 10  # seconds, for anything the page should show
# What a viewer of the event stream sends, written on a bare socket.
EVENTS_REQUEST = b"GET /api/events HTTP/1.1\r\nHost: localhost\r\n\r\n"


class Sim:
    """ptz-sim on the fixed ports, started and stopped with a bound."""

    def __init__(self, *args):
        self.process = subprocess.Popen([SIM, "--quiet", *args], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True)
        line = ""
        give_up = time.monotonic() + 10
        while "listening" not in line and time.monotonic() < give_up:
            line = self.process.stderr.readline()
            if not line and self.process.poll() is not None:
                break
        if "listening" not in line:
            self.process.kill()
            raise AssertionError(f"ptz-sim did not start (are ports 48057 and 48058 free?): {line}")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(10)
        self.process.stderr.close()

    def resident_kib(self):
        for line in pathlib.Path(f"/proc/{self.process.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        return 0


def ptzctl(*args):
    run = subprocess.run([PTZCTL, *args], capture_output=True, text=True, timeout=60)
    return run.stdout


def open_stream():
    """A viewer's stream, by hand; AssertionError when it is refused."""
    stream = socket.create_connection(("127.0.0.1", 48058), timeout=WAIT)
    stream.sendall(EVENTS_REQUEST)
    answer = stream.recv(4096)
    if b"200 OK" not in answer:
        stream.close()
        raise AssertionError(answer[:200])
    return stream


def api(path, body=None, method=None):
    """A GET, or a POST (or `method`) of `body` as JSON; the answer's JSON."""
    request = urllib.request.Request(API + path, method=method)
    if body is not None:
        request.data = json.dumps(body).encode()
        request.add_header("Content-Type", "application/json")
    with urllib.request.urlopen(request, timeout=10) as answer:
        return json.load(answer)


class LiveView(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        options = webdriver.ChromeOptions()
        cls.profile = tempfile.TemporaryDirectory()
        for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--no-first-run", "--window-size=1000,900",
                     f"--user-data-dir={cls.profile.name}"):
            options.add_argument(flag)
        options.binary_location = "/usr/bin/chromium"
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        cls.browser = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        cls.browser.set_page_load_timeout(WAIT)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.profile.cleanup()

    def setUp(self):
        self.sim = Sim()
        self.browser.get(PAGE)
        self.until(lambda: self.text("connection") == "live")

    def tearDown(self):
        self.sim.stop()

    def text(self, element):
        return self.browser.find_element(By.ID, element).text

    def number(self, element):
        return float(self.text(element).rstrip("°×").replace("−", "-"))

    def until(self, condition, message=""):
        WebDriverWait(self.browser, WAIT).until(lambda _: condition(), message)

    def test_pan_moves_and_stops_where_the_simulator_says(self):
        self.assertEqual(ptzctl("-p", "1"), "")
        self.until(lambda: self.number("pan-value") > 5, "pan did not grow")
        self.assertIn("pan +60°/s", self.text("motion-text"))
        self.assertEqual(self.text("pan-arrow"), "↻")
        self.assertEqual(ptzctl("-p", "0"), "")
        self.until(lambda: self.text("motion-text") == "still", "pan did not stop")
        shown = self.number("pan-value")
        time.sleep(0.3)  # and stays where it stopped
        self.assertEqual(self.number("pan-value"), shown)
        self.assertAlmostEqual(shown, api("/state")["unit"]["pan"], delta=0.5)

    def test_a_manual_clock_holds_the_unit_still_until_it_moves_on(self):
        self.sim.stop()
        self.sim = Sim("--clock", "manual")
        self.browser.refresh()
        self.until(lambda: self.text("connection") == "live")
        self.until(lambda: self.text("clock-value") == "manual, t 0.000 s", "no manual clock shown")
        self.assertEqual(ptzctl("-p", "1"), "")
        self.until(lambda: "pan +60°/s" in self.text("motion-text"), "the pan never started")
        time.sleep(0.5)  # frozen: it moves only when the clock does
        self.assertEqual(self.text("pan-value"), "+0.0°")
        self.assertEqual(api("/clock/advance", {"ms": 1500}), {"clock": "manual", "t": 1500})
        self.until(lambda: self.text("pan-value") == "+90.0°", "the page did not jump with the clock")
        self.assertEqual(self.text("clock-value"), "manual, t 1.500 s")
        time.sleep(0.3)  # and stays there
        self.assertEqual(self.text("pan-value"), "+90.0°")
        self.assertEqual(api("/clock/advance", {"ms": 10000})["t"], 11500)
        self.until(lambda: self.text("pan-value") == "+170.0°", "the step past the limit")
        self.until(lambda: self.text("motion-text") == "still", "the limit did not stop it")

    def test_the_lamp_and_an_injected_failure(self):
        # The page's own controls: the next kpdLight fails with 14.
        Select(self.browser.find_element(By.ID, "fault-method")).select_by_value("kpdLight")
        Select(self.browser.find_element(By.ID, "fault-code")).select_by_value("14")
        self.browser.find_element(By.ID, "fault-message").send_keys("lamp driver offline")
        self.browser.find_element(By.ID, "fault-times").send_keys("1")
        self.browser.find_element(By.ID, "fault-set").click()
        self.until(lambda: "kpdLight 14 UNAVAILABLE ×1" in self.text("faults"), "fault not set")

        # Pan and tilt a little first, for the picture.
        self.assertEqual(ptzctl("-p", "1", "-t", "1"), "")
        time.sleep(0.8)
        self.assertEqual(ptzctl("-p", "0", "-t", "0", "-z", "1", "-l", "1", "-l", "1"),
                         "14: lamp driver offline\n")
        self.until(lambda: self.text("light-value") == "on", "the lamp did not light")
        glow = self.browser.find_element(By.ID, "top-glow")
        self.assertIn("on", glow.get_attribute("class"))
        self.until(lambda: len(self.browser.find_elements(By.CSS_SELECTOR, "#call-list li")) == 7)
        calls = self.browser.find_elements(By.CSS_SELECTOR, "#call-list li")
        self.assertTrue(calls[0].text.startswith("#7 kpdLight on → true"), calls[0].text)
        self.assertEqual(calls[1].text, "#6 kpdLight on → 14 UNAVAILABLE: lamp driver offline")
        self.assertIn("failed", calls[1].get_attribute("class"))
        self.assertNotIn("failed", calls[0].get_attribute("class"))
        # Its one call spent, the fault is gone from the page's list too.
        self.until(lambda: self.text("faults") == "none", "the spent fault is still listed")
        self.until(lambda: self.number("zoom-value") > 3)
        self.save_screenshot()

    def test_a_watched_run_is_served_to_its_token_alone(self):
        # A run's own simulator, watched on the machine's loopback, where any
        # local user reaches it: its URL's token, kept by the page, opens it.
        path = f"{pathlib.Path(PTZCTL).resolve().parent}:{os.environ.get('PATH', '/usr/bin:/bin')}"
        run = subprocess.Popen([SIM, "run", "--watch", "0", "--clock", "real", "--", "sh", "-c",
                                "sleep 1; ptzctl -l 1; sleep 60"],
                               stderr=subprocess.PIPE, text=True, env={**os.environ, "PATH": path})
        try:
            line = run.stderr.readline()
            found = re.search(r"http://localhost:\d+/\?token=[0-9a-f]{32}", line)
            self.assertIsNotNone(found, line)
            url = found.group(0)
            bare = url.split("?")[0]
            with self.assertRaises(urllib.error.HTTPError) as refused:
                urllib.request.urlopen(bare + "api/health", timeout=WAIT)
            self.assertEqual(refused.exception.code, 403)
            self.browser.get(url)
            self.until(lambda: self.text("connection") == "live", "the run's page did not connect")
            self.until(lambda: self.text("light-value") == "on", "the run's lamp is not shown")
            self.browser.get(bare)
            self.until(lambda: self.text("connection") == "live", "the cookie did not keep the token")
        finally:
            run.kill()
            run.wait(10)
            run.stderr.close()

    def test_it_reconnects_to_a_restarted_simulator(self):
        self.assertEqual(ptzctl("-l", "1", "-t", "1"), "")
        self.until(lambda: self.text("light-value") == "on")
        self.sim.stop()
        self.until(lambda: self.text("connection") == "reconnecting", "no sign of the restart")
        # A change asked for meanwhile says why it was not made.
        self.browser.find_element(By.ID, "reset").click()
        self.until(lambda: "cannot reach ptz-sim" in self.text("control-status"),
                   "a failed request went unsaid")
        self.sim = Sim()
        self.until(lambda: self.text("connection") == "live", "did not come back")
        # The new simulator's unit and calls, none of the old one's.
        self.until(lambda: self.text("light-value") == "off")
        self.assertEqual(self.number("tilt-value"), 0.0)
        self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, "#call-list li"), [])
        self.assertEqual(ptzctl("-r"), "")
        self.until(lambda: self.text("call-list").startswith("#1 kpdReset"))

    def test_the_reset_button(self):
        self.assertEqual(ptzctl("-p", "1", "-t", "1", "-l", "1"), "")
        self.until(lambda: self.number("pan-value") > 3)
        self.browser.find_element(By.ID, "reset").click()
        self.until(lambda: "done" in self.text("control-status"), "reset not done")
        unit = api("/state")["unit"]
        self.assertEqual((unit["pan"], unit["tilt"], unit["light"]), (0.0, 0.0, False))
        self.assertEqual(unit["motion"], {"pan": 0, "tilt": 0, "zoom": 0})
        self.assertEqual(ptzctl("-p", "1"), "")
        self.until(lambda: self.number("pan-value") > 1, "pan after the reset")

    def test_a_script_s_changes_show_at_once(self):
        # Changes made through the control plane, not the page: each shows
        # within a second, with no call to bring it.
        self.assertEqual(ptzctl("-p", "1", "-l", "1"), "")
        self.until(lambda: self.text("light-value") == "on")
        self.until(lambda: len(self.browser.find_elements(By.CSS_SELECTOR, "#call-list li")) == 2)
        quick = WebDriverWait(self.browser, 1)
        api("/faults/zoom", {"code": 9, "times": 3}, "PUT")
        quick.until(lambda _: self.text("faults") == "kpdZoom 9 FAILED_PRECONDITION ×3",
                    "the fault set by a script")
        api("/faults/light", [{"code": 14, "argument": "on", "times": 2},
                              {"state": False, "argument": "off"}, {"delay_ms": 500}], "PUT")
        quick.until(lambda _: "kpdLight 14 UNAVAILABLE on ×2, then refused off, then held 500 ms"
                    in self.text("faults"), "several entries for one method")
        api("/service/restart", {"down_ms": 60000})
        quick.until(lambda _: self.text("service-value").startswith("service down, back at t "),
                    "the service going down")
        api("/service", {"serving": True}, "PUT")
        quick.until(lambda _: self.text("service-value") == "serving", "the service back")
        api("/state", {"pan": -90, "tilt": 45, "light": False}, "PUT")
        quick.until(lambda _: self.text("pan-value") == "-90.0°" and
                    self.text("tilt-value") == "+45.0°" and self.text("light-value") == "off",
                    "the unit put where a test case starts")
        api("/calls", method="DELETE")
        quick.until(lambda _: not self.browser.find_elements(By.CSS_SELECTOR, "#call-list li"),
                    "the cleared history")
        api("/reset", {})
        quick.until(lambda _: self.text("light-value") == "off" and
                    self.text("motion-text") == "still" and self.text("pan-value") == "+0.0°",
                    "the reset unit")
        quick.until(lambda _: self.text("faults") == "none", "the faults the reset took away")

    def test_viewers_and_a_stalled_one_hold_no_call_up(self):
        # Seven pages watching, and one client that asks for the stream and
        # never reads it. A browser opens at most six connections to one
        # address, and each page's stream holds one: the pages are spread
        # over the three loopback names.
        first = self.browser.current_window_handle
        # Windows, not tabs: a tab behind another is hidden, and gives its
        # stream up.
        for host in ("127.0.0.1", "127.0.0.1", "[::1]", "[::1]", "localhost", "localhost"):
            self.browser.switch_to.new_window("window")
            self.browser.get(f"http://{host}:48058/")
            self.until(lambda: self.text("connection") == "live")
        stalled = socket.socket()
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.connect(("127.0.0.1", 48058))
        stalled.sendall(EVENTS_REQUEST)
        before = self.sim.resident_kib()
        try:
            self.assertEqual(ptzctl(*["-r", "-p", "1", "-p", "0", "-l", "1"] * 250), "")
            self.assertEqual(api("/state")["calls"], 1000)
            after = self.sim.resident_kib()
            if os.environ.get("PTZ_MEMORY_MEASURABLE", "1") == "1":
                self.assertLess(after - before, 16 * 1024, f"{before} KiB before, {after} KiB after")
            # Every page kept up with the calls.
            for handle in self.browser.window_handles:
                self.browser.switch_to.window(handle)
                self.until(lambda: self.text("call-list").startswith("#1000 kpdLight on"))
        finally:
            stalled.close()
            for handle in self.browser.window_handles:
                if handle != first:
                    self.browser.switch_to.window(handle)
                    self.browser.close()
            self.browser.switch_to.window(first)

    def test_a_seventeenth_viewer_is_told_why_it_is_refused(self):
        # The page is one viewer; fifteen more streams make sixteen.
        streams = []
        try:
            for _ in range(15):
                streams.append(open_stream())
            try:
                urllib.request.urlopen(API + "/events", timeout=WAIT)
                self.fail("a seventeenth viewer was let in")
            except urllib.error.HTTPError as refused:
                self.assertEqual(refused.code, 503)
                self.assertIn("16 viewers are watching already", refused.read().decode())
            self.assertEqual(api("/health")["ok"], True)  # the API still answers
            # A seventeenth page says why it shows nothing.
            first = self.browser.current_window_handle
            self.browser.switch_to.new_window("window")
            try:
                self.browser.get("http://127.0.0.1:48058/")
                self.until(lambda: "16 viewers are watching already" in self.text("connection"),
                           "the page did not say why it was refused")
            finally:
                self.browser.close()
                self.browser.switch_to.window(first)
        finally:
            for stream in streams:
                stream.close()

    def test_a_page_on_another_port_holds_no_wait(self):
        # A page of some other local server asks for 20 long waits, as a
        # page could to lock a CI script's waits out: each is refused, so
        # the script's own wait is served at once.
        page = (b"<!doctype html><title>elsewhere</title><script>"
                b"window.done = 0; for (let i = 0; i < 20; i++) {"
                b" fetch('http://localhost:48058/api/calls?since=0&wait_ms=8000',"
                b" {mode: i % 2 ? 'no-cors' : 'cors'})"
                b" .catch(() => 0).finally(() => window.done++); }</script>")

        class Elsewhere(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        server = http.server.HTTPServer(("127.0.0.1", 0), Elsewhere)
        serving = threading.Thread(target=server.serve_forever, daemon=True)
        serving.start()
        first = self.browser.current_window_handle
        self.browser.switch_to.new_window("tab")
        try:
            self.browser.get(f"http://localhost:{server.server_port}/")
            # Refused at once, where a held wait would take its 8 s.
            WebDriverWait(self.browser, 3).until(
                lambda _: self.browser.execute_script("return window.done") == 20,
                "the other page's waits were held, not refused")
            asked = time.monotonic()
            self.assertIn("calls", api("/calls?since=0&wait_ms=100"))
            self.assertLess(time.monotonic() - asked, 2)
        finally:
            self.browser.close()
            self.browser.switch_to.window(first)
            server.shutdown()
            server.server_close()

    def test_a_hidden_page_gives_its_stream_up_until_it_is_shown(self):
        # The page is one viewer; fifteen more streams make sixteen.
        streams = []
        first = self.browser.current_window_handle
        try:
            for _ in range(15):
                streams.append(open_stream())
            # A tab over the page hides it: its place goes to another viewer.
            self.browser.switch_to.new_window("tab")
            self.browser.get("about:blank")
            deadline = time.monotonic() + WAIT
            while True:
                try:
                    streams.append(open_stream())
                    break
                except AssertionError:
                    self.assertLess(time.monotonic(), deadline, "the hidden page kept its stream")
                    time.sleep(0.2)
            streams.pop().close()
            self.browser.close()
            self.browser.switch_to.window(first)
            self.until(lambda: self.text("connection") == "live", "the page did not come back")
        finally:
            for stream in streams:
                stream.close()
            if self.browser.current_window_handle != first:
                self.browser.switch_to.window(first)

    def test_a_still_unit_costs_no_redrawing_and_the_page_logs_no_error(self):
        self.browser.get_log("browser")  # what earlier pages logged
        self.browser.refresh()
        self.until(lambda: self.text("connection") == "live")
        self.assertEqual(ptzctl("-p", "1", "-p", "0"), "")
        self.until(lambda: self.text("motion-text") == "still")
        time.sleep(0.3)  # the last state event drawn
        changes = self.browser.execute_async_script("""
            const done = arguments[arguments.length - 1];
            let changes = 0;
            const watch = new MutationObserver((records) => { changes += records.length; });
            watch.observe(document.body, {subtree: true, childList: true, attributes: true,
                                          characterData: true});
            setTimeout(() => { watch.disconnect(); done(changes); }, 500);""")
        self.assertEqual(changes, 0, "the page redrew a unit that stood still")
        # Values that round to zero read +0.0, never -0.0.
        self.assertEqual(self.browser.execute_script(
            "return [at(-0.04, 1), at(-0.06, 1), at(0.04, 1), at(-0.0, 1)]"),
            ["+0.0", "-0.1", "+0.0", "+0.0"])
        errors = [entry["message"] for entry in self.browser.get_log("browser")
                  if entry["level"] == "SEVERE"]
        self.assertEqual(errors, [])

    def save_screenshot(self):
        places = [pathlib.Path(os.environ.get("PTZ_ARTIFACTS", ".")) / "live-view.png"]
        if os.environ.get("PTZ_SCREENSHOT"):
            places.append(pathlib.Path(os.environ["PTZ_SCREENSHOT"]))
        for place in places:
            place.parent.mkdir(parents=True, exist_ok=True)
            self.assertTrue(self.browser.save_screenshot(str(place)), place)


if __name__ == "__main__":
    unittest.main(verbosity=2)
