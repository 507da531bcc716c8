"""The fleet's page in a real headless Chromium (Debian's chromium and
chromium-driver, driven by selenium): the states and counts of a seeded
catalog, sorting and filtering in place, a branch's chart, the Arabic page
right to left, and no download for a viewer. Screenshots of the main page in
both languages go to BUILD/screenshots/."""
import base64
import os
import tempfile
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

from fleetweb import BUILD, EXPECTED, Fleet, seed

SHOTS = os.path.join(BUILD, "screenshots")


class BrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fleet = Fleet(users=[("ann", "admin", "admin secret"), ("vic", "viewer", "viewer secret")])
        cls.url = cls.fleet.start()
        cls.ids = seed(cls.fleet)
        cls.profile = tempfile.TemporaryDirectory(prefix="fleet-chromium-")
        options = Options()
        options.binary_location = "/usr/bin/chromium"
        for arg in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    "--window-size=1280,1000", "--lang=en-US", "--user-data-dir=" + cls.profile.name]:
            options.add_argument(arg)
        cls.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        cls.driver.execute_cdp_cmd("Network.enable", {})
        os.makedirs(SHOTS, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.profile.cleanup()
        cls.fleet.cleanup()

    def login(self, user, password):
        token = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
        self.driver.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": {"Authorization": "Basic " + token}})

    def open(self, path):
        self.driver.get(self.url + path)

    def rows(self):
        """(name, state) of each visible row, in the table's order."""
        out = []
        for tr in self.driver.find_elements(By.CSS_SELECTOR, "#branches tbody tr"):
            if tr.is_displayed():
                out.append((tr.find_element(By.CSS_SELECTOR, "td").text, tr.get_attribute("data-state")))
        return out

    def test_states_counts_sorting_filter(self):
        self.login("vic", "viewer secret")
        self.open("?lang=en")
        self.assertEqual("ltr", self.driver.find_element(By.TAG_NAME, "html").get_attribute("dir"))
        rows = self.rows()
        self.assertEqual(EXPECTED, dict(rows))
        # The worst first: failing, then overdue, ..., ok last.
        self.assertEqual("failing", rows[0][1])
        self.assertEqual("overdue", rows[2][1])
        self.assertEqual("ok", rows[-1][1])
        for state in set(EXPECTED.values()):
            chip = self.driver.find_element(By.CSS_SELECTOR, 'li[data-state="%s"]' % state)
            count = list(EXPECTED.values()).count(state)
            self.assertEqual(str(count), chip.get_attribute("data-count"))
            self.assertIn(str(count), chip.text)
        self.driver.save_screenshot(os.path.join(SHOTS, "fleet-en.png"))

        header = self.driver.find_element(By.CSS_SELECTOR, 'th a[data-col="0"]')
        header.click()
        names = [r[0] for r in self.rows()]
        self.assertEqual(sorted(EXPECTED), names)
        header.click()
        self.assertEqual(sorted(EXPECTED, reverse=True), [r[0] for r in self.rows()])
        self.driver.find_element(By.CSS_SELECTOR, 'th a[data-col="3"]').click()
        sizes = [int(td.get_attribute("data-v")) for td in
                 self.driver.find_elements(By.CSS_SELECTOR, "#branches tbody tr td:nth-child(4)")]
        self.assertEqual(sorted(sizes), sizes)
        self.assertEqual(-1, sizes[0])  # never collected: no size
        self.assertEqual("ok-west", self.rows()[-1][0])  # the largest archives

        box = self.driver.find_element(By.ID, "filter")
        box.send_keys("late")
        self.assertEqual([("late-north", "late")], self.rows())
        self.assertEqual("1", self.driver.find_element(By.ID, "shown").text)
        box.clear()
        box.send_keys("متأخر")  # the Arabic word matches late and overdue ("متأخر جدًا")
        self.assertEqual({"late-north", "overdue-south"}, {r[0] for r in self.rows()})
        box.clear()
        box.send_keys("x")  # clear() sends no input event: type and delete
        box.send_keys("\b")
        self.assertEqual(len(EXPECTED), len(self.rows()))

    def test_arabic_page_is_right_to_left(self):
        self.login("vic", "viewer secret")
        self.open("?lang=ar")
        html = self.driver.find_element(By.TAG_NAME, "html")
        self.assertEqual("rtl", html.get_attribute("dir"))
        self.assertEqual("ar", html.get_attribute("lang"))
        self.assertEqual(EXPECTED, dict(self.rows()))
        # The table starts at the right edge.
        first = self.driver.find_element(By.CSS_SELECTOR, "#branches thead th")
        last = self.driver.find_elements(By.CSS_SELECTOR, "#branches thead th")[-1]
        self.assertGreater(first.location["x"], last.location["x"])
        self.assertIn("١١", self.driver.find_element(By.CSS_SELECTOR, 'li[data-state="all"]').text)
        self.driver.save_screenshot(os.path.join(SHOTS, "fleet-ar.png"))
        # Remembered: the next page without ?lang is Arabic too.
        self.open("branch/ok-west")
        self.assertEqual("rtl", self.driver.find_element(By.TAG_NAME, "html").get_attribute("dir"))
        self.driver.save_screenshot(os.path.join(SHOTS, "fleet-branch-ar.png"))
        self.open("?lang=en")

    def test_branch_chart_and_downloads(self):
        self.login("vic", "viewer secret")
        self.open("branch/ok-west?lang=en")
        chart = self.driver.find_element(By.CSS_SELECTOR, "svg#chart")
        self.assertEqual("30", chart.get_attribute("data-points"))
        self.assertGreater(chart.size["width"], 200)
        points = chart.find_element(By.CSS_SELECTOR, "polyline.size").get_attribute("points").split()
        self.assertEqual(30, len(points))
        self.assertEqual(30, len(chart.find_elements(By.CSS_SELECTOR, "circle")))
        self.assertEqual(30, len(self.driver.find_elements(By.CSS_SELECTOR, "#archives tbody tr")))
        self.assertEqual([], self.driver.find_elements(By.CSS_SELECTOR, "a.download"))
        self.driver.save_screenshot(os.path.join(SHOTS, "fleet-branch-en.png"))
        archive = self.ids["ok-west"][-1]
        self.open("download/%d" % archive)
        self.assertIn("Downloads are for admins", self.driver.find_element(By.TAG_NAME, "body").text)

        self.login("ann", "admin secret")
        self.open("branch/ok-west")
        buttons = self.driver.find_elements(By.CSS_SELECTOR, "a.download")
        self.assertEqual(30, len(buttons))
        self.assertTrue(self.driver.find_element(By.ID, "mute").is_displayed())
        self.driver.save_screenshot(os.path.join(SHOTS, "fleet-branch-admin-en.png"))
        self.assertTrue(buttons[0].get_attribute("href").endswith("/download/%d" % archive))

    def test_phone_width(self):
        self.login("vic", "viewer secret")
        self.driver.set_window_size(390, 844)
        try:
            self.open("?lang=ar")
            width = self.driver.execute_script("return document.documentElement.scrollWidth")
            viewport = self.driver.execute_script("return window.innerWidth")
            self.assertLessEqual(width, viewport)  # nothing sticks out sideways: the table scrolls in its box
            self.driver.save_screenshot(os.path.join(SHOTS, "fleet-ar-phone.png"))
        finally:
            self.driver.set_window_size(1280, 1000)
            self.open("?lang=en")


if __name__ == "__main__":
    unittest.main()
