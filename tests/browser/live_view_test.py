#!/usr/bin/python3
"""ptz-sim's live view in a real browser (Debian's chromium, headless,
driven by chromium-driver through python3-selenium), against the real
ptz-sim and ptzctl on the fixed ports: what the page shows of the unit,
the lamp, faults, a watched run, a restarted simulator, the reset button
and a script's changes. Viewers and what they hold:
live_view_viewers_test.py.

Environment: see live_view_support.py.
"""
import os
import pathlib
import re
import subprocess
import sys
import time
import unittest
import urllib.error
import urllib.request

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from live_view_support import PTZCTL, SIM, WAIT, LiveViewCase, Sim, api, ptzctl  # noqa: E402


class LiveView(LiveViewCase):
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
