"""What the live view's browser tests share: ptz-sim on the fixed ports,
ptzctl, the control plane's API, a viewer's stream by hand, and a test
case over one headless chromium (Debian's, driven by chromium-driver
through python3-selenium) that opens the page on a fresh ptz-sim.

Environment: PTZ_SIM and PTZCTL, the programs; PTZ_ARTIFACTS, a folder for
the screenshot every run saves (default: the current one); PTZ_SCREENSHOT,
a second place to save it (for the README's); PTZ_MEMORY_MEASURABLE=0 for a
sanitized ptz-sim, whose memory figures mean nothing.
"""
import json
import os
import pathlib
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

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


class LiveViewCase(unittest.TestCase):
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

    def save_screenshot(self):
        places = [pathlib.Path(os.environ.get("PTZ_ARTIFACTS", ".")) / "live-view.png"]
        if os.environ.get("PTZ_SCREENSHOT"):
            places.append(pathlib.Path(os.environ["PTZ_SCREENSHOT"]))
        for place in places:
            place.parent.mkdir(parents=True, exist_ok=True)
            self.assertTrue(self.browser.save_screenshot(str(place)), place)
