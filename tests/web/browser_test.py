#!/usr/bin/python3
"""The web twin in a real browser: headless Chromium driven by Selenium, on quilmor-sim --serve.
What a person sees: the off prompt; C and Z held in the page switch the arm on (the blinks, then
the status screen); dragging the stick turns the horizontal shoulder, in the page and in the
downloaded trace; the drawing of the arm follows; no errors in the page's console.
With --screenshot FILE it also saves the whole page (the README's picture)."""
import argparse
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from twin import Twin  # noqa: E402

# The browser packages are part of the suite: a machine without them fails here, loudly.
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
except ImportError as error:
    sys.exit("browser test: python3-selenium is missing (%s); run scripts/setup.sh" % error)

OFF_PROMPT = ["System OFF Press", "C+Z 2s to Start "]
INITIALIZING = ["Initializing    ", "System...       "]
DARK = [" " * 16, " " * 16]


def browser():
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    if not chromium or not os.path.exists(driver_path):
        sys.exit("browser test: chromium and chromium-driver are missing; run scripts/setup.sh")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    options.add_argument("--headless=new")
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses its sandbox as root
    options.add_argument("--window-size=1180,1000")
    options.add_argument("--disable-gpu")
    options.add_argument("--disable-dev-shm-usage")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(driver_path), options=options)


class Page:
    def __init__(self, driver, twin):
        self.driver, self.twin = driver, twin

    def lcd(self):
        # Both rows in one script: two WebDriver reads can straddle a page update and pair one
        # screen's top row with the next one's bottom row.
        rows = self.driver.execute_script(
            "return [0, 1].map(i => document.getElementById('lcd-row-' + i).textContent);")
        return [row.ljust(16) for row in rows]

    def angle(self, joint):
        text = self.driver.find_element(By.CSS_SELECTOR, "#joint-%s .deg" % joint).text
        return None if text in ("", "-") else float(text.rstrip("\u00b0"))

    def wait(self, what, condition, timeout_s=60):
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            if condition():
                return
            time.sleep(0.02)
        raise AssertionError("the page never showed %s; LCD %s, state %s" % (what, self.lcd(), json.dumps(self.twin.state())[:400]))

    def click(self, element_id):
        self.driver.find_element(By.ID, element_id).click()

    def arm_picture(self):
        return self.driver.find_element(By.ID, "arm").screenshot_as_png


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--image", required=True)
    parser.add_argument("--screenshot")
    a = parser.parse_args()
    downloads = tempfile.mkdtemp(prefix="quilmor-web-")
    with Twin(a.sim, a.image) as twin:
        driver = browser()
        try:
            driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})
            driver.get(twin.url)
            page = Page(driver, twin)

            # Powered up: the firmware's off prompt on the page's display, no servo pulsing.
            page.wait("the off prompt", lambda: page.lcd() == OFF_PROMPT)
            assert page.angle("shoulder_h") is None, "a servo pulses before the arm is on"

            # C and Z held together for two seconds switch it on: the start-up text blinks, then
            # the status screen. Ten times real time keeps each blink on the page for a while.
            page.click("speed-10")
            page.click("button-c")
            page.click("button-z")
            seen = []
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                rows = page.lcd()
                if not seen or seen[-1] != rows:
                    seen.append(rows)
                if rows[0].startswith("X:") and rows[1].startswith("R:"):
                    break
                time.sleep(0.02)
            assert INITIALIZING in seen and DARK in seen, "no blinking seen: %s" % seen
            assert seen.index(INITIALIZING) < len(seen) - 1, "the status screen never came: %s" % seen
            assert seen[-1][0].startswith("X:"), "the status screen never came: %s" % seen
            page.click("button-c")
            page.click("button-z")
            page.wait("the horizontal shoulder pulsing", lambda: page.angle("shoulder_h") is not None)
            time.sleep(0.3)
            start_angle = page.angle("shoulder_h")
            before = page.arm_picture()

            # Drag the stick to the right and hold it there: the horizontal shoulder turns.
            stick = driver.find_element(By.ID, "stick")
            drag = ActionChains(driver).click_and_hold(stick).move_by_offset(30, 0).move_by_offset(40, 0)
            drag.perform()
            page.wait("the horizontal shoulder turning",
                      lambda: abs(page.angle("shoulder_h") - start_angle) >= 20, timeout_s=30)
            ActionChains(driver).release().perform()
            moved_angle = page.angle("shoulder_h")
            time.sleep(0.2)  # a frame or two for the drawing
            after = page.arm_picture()
            assert before != after, "the drawing stayed the same while the shoulder turned"

            if a.screenshot:
                page.click("speed-1")
                driver.find_element(By.ID, "tilt-pitch").send_keys("w")  # the keys tilt it too
                driver.set_window_size(1180, 1240)
                time.sleep(1.5)
                driver.save_screenshot(a.screenshot)

            # The downloaded trace shows the same: PA0's pulse moved away from its start.
            page.click("stop")
            page.wait("the run ending", lambda: not twin.state()["running"])
            page.click("download-trace")
            path = os.path.join(downloads, "quilmor-trace.jsonl")
            deadline = time.monotonic() + 20
            while not os.path.exists(path) and time.monotonic() < deadline:
                time.sleep(0.1)
            assert os.path.exists(path), "the trace was not downloaded"
            events = [json.loads(line) for line in open(path) if line.strip()]
            shoulder = [e["deg"] for e in events if e["event"] == "pulse" and e["pin"] == "PA0" and e["us"] > 0]
            assert shoulder, "no pulses on PA0 in the downloaded trace"
            assert max(abs(d - shoulder[0]) for d in shoulder) >= 20, "PA0 did not move in the trace: %s" % shoulder[:20]
            assert events[-1]["event"] == "end"


            errors = [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
            assert not errors, "errors in the page's console: %s" % errors
            print("browser: off prompt, blinks, status screen; shoulder %.1f -> %.1f deg; %d trace lines"
                  % (start_angle, moved_angle, len(events)))
        finally:
            driver.quit()
            shutil.rmtree(downloads, ignore_errors=True)


if __name__ == "__main__":
    main()
