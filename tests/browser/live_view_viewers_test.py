#!/usr/bin/python3
"""ptz-sim's live view in a real browser, its viewers: many of them and a
stalled one hold no call up, a seventeenth is told why it is refused, a
page on another port holds no wait, a hidden page gives its stream up, and
a still unit costs no redrawing.

Environment: see live_view_support.py.
"""
import http.server
import os
import pathlib
import socket
import sys
import threading
import time
import unittest
import urllib.error
import urllib.request

from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from live_view_support import (API, EVENTS_REQUEST, WAIT, LiveViewCase, api,  # noqa: E402
                               open_stream, ptzctl)


class LiveViewViewers(LiveViewCase):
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
