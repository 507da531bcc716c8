"""linkhub.exe's own window and tray icon under Wine, on a private desktop
with a task bar (Xvfb, a throwaway Wine prefix): the window as designed, the
icon in the notification area, and closing that ends the agent and frees the
single-copy guard. window_probe.exe looks at the window from outside."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "windows"))
import desktop  # noqa: E402
import harness  # noqa: E402

WIN_BUILD = os.environ["LINKHUB_WIN_BUILD_DIR"]
PROBE = os.path.join(WIN_BUILD, "window_probe.exe")
CAPTION = "برنامج Orvo ربط الفروع"
COUNTDOWN = "باقي من الوقت : "


class WindowsWindow(unittest.TestCase):
    dpi = 96

    @classmethod
    def setUpClass(cls):
        cls.desk = desktop.Desktop(dpi=cls.dpi)
        try:
            cds = os.path.join(cls.desk.tmp, "linkhub-cds")
            with open(cds, "w") as f:
                f.write('#!/bin/sh\nexec wine "%s" "$@" </dev/null\n' % os.path.join(WIN_BUILD, "linkhub-cds.exe"))
            os.chmod(cds, 0o755)
            harness.CDS = cds
            if not cls.desk.wait_for_tray(PROBE):
                raise AssertionError("Wine's task bar did not come up")
        except BaseException:
            cls.desk.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.desk.stop()

    def setUp(self):
        base = tempfile.mkdtemp(dir=self.desk.tmp)
        self.addCleanup(shutil.rmtree, base, True)
        # harness.Home runs linkhub-cds under this desktop's Wine prefix.
        saved = dict(os.environ)
        os.environ.update({k: self.desk.env[k] for k in ("WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "LC_ALL")})
        try:
            self.home = harness.Home(base, "branch01")
        finally:
            os.environ.clear()
            os.environ.update(saved)

    def wine(self, *args, **kw):
        return subprocess.run(["wine"] + list(args), env=self.desk.env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60, **kw)

    def start_agent(self):
        p = subprocess.Popen(["wine", os.path.join(WIN_BUILD, "linkhub.exe"), "--home", self.home.path],
                             env=self.desk.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)

        def stop():
            if p.poll() is None:
                p.kill()
            p.communicate()
        self.addCleanup(stop)
        return p

    def info(self):
        r = self.wine(PROBE, "info")
        return dict(line.split("=", 1) for line in r.stdout.splitlines() if "=" in line) if r.returncode == 0 else {}

    def wait_info(self, condition, what, timeout=60):
        deadline = time.time() + timeout
        info = {}
        while time.time() < deadline:
            info = self.info()
            if info and condition(info):
                return info
            time.sleep(0.3)
        self.fail("%s: %s" % (what, info))

    def test_the_window_is_as_designed_and_shown_from_its_tray_icon(self):
        agent = self.start_agent()
        info = self.wait_info(lambda i: i["tray_icon"] == "1", "no tray icon")
        self.assertIsNone(agent.poll())
        # Start-up hides the window in the tray.
        self.assertEqual(info["visible"], "0")
        self.assertEqual(self.wine(PROBE, "restore").returncode, 0)
        info = self.wait_info(lambda i: i["visible"] == "1" and i["LStatus.text"].startswith(COUNTDOWN),
                              "the window did not come up counting")
        self.assertEqual(info["client"], "570x484")
        self.assertEqual(info["rtl"], "1")
        self.assertEqual(info["dialog_frame"], "1")
        self.assertEqual((info["minimize_box"], info["maximize_box"]), ("1", "0"))
        self.assertEqual(info["caption"], CAPTION)
        sizes = {"List": "265x251", "edSizeFilter": "286x21", "ShellList": "254x227", "Memo1": "273x180",
                 "DBGrid1": "297x180", "Progress": "570x18"}
        for name, size in sizes.items():
            self.assertEqual(info[name + ".present"], "1", name)
            self.assertEqual(info[name + ".size"], size, name)
        # Latin text reads left to right inside the mirrored window.
        # Latin text and paths read left to right (a mirrored folder box showed "ACCmysql/linkhub\:C").
        self.assertEqual((info["List.rtl"], info["Memo1.rtl"], info["edSizeFilter.rtl"]), ("0", "0", "0"))
        self.assertEqual(info["ShellList.rtl"], "1")
        # The countdown drives the label and the bar: 5 minutes of 60 ticks.
        self.assertEqual(info["Progress.max"], "300")
        first = int(info["Progress.position"])
        later = self.wait_info(
            lambda i: int(i["Progress.position"]) < first and i["LStatus.text"] != info["LStatus.text"],
            "the countdown did not move")
        self.assertLess(int(later["Progress.position"]), 300)
        self.assertTrue(later["LStatus.text"].startswith(COUNTDOWN), later["LStatus.text"])

    def open_tray_menu(self):
        """A release of the right button over the icon; returns the menu's place on the screen."""
        subprocess.run(["xdotool", "mousemove", "500", "400"], env=self.desk.env, check=True)
        self.assertEqual(self.wine(PROBE, "menu").returncode, 0)
        deadline = time.time() + 30
        while time.time() < deadline:
            r = self.wine(PROBE, "popup")
            if r.returncode == 0:
                return [int(v) for v in r.stdout.strip().split("=", 1)[1].split(",")]
            time.sleep(0.3)
        self.fail("no popup menu")

    def click(self, x, y):
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], env=self.desk.env, check=True)

    def test_the_tray_menu_shows_the_window_and_ends_the_agent(self):
        agent = self.start_agent()
        self.wait_info(lambda i: i["tray_icon"] == "1", "no tray icon")
        # The first item, the default, shows the window.
        left, top, right, bottom = self.open_tray_menu()
        self.click((left + right) // 2, top + 10)
        self.wait_info(lambda i: i["visible"] == "1", "the default item did not show the window")
        self.assertIsNone(agent.poll())
        # The last, "Exit", ends the agent.
        left, top, right, bottom = self.open_tray_menu()
        self.click((left + right) // 2, bottom - 10)
        self.assertEqual(agent.wait(30), 0)

    def test_minimising_hides_the_window_in_the_tray_and_keeps_the_agent(self):
        agent = self.start_agent()
        self.wait_info(lambda i: i["tray_icon"] == "1", "no tray icon")
        self.assertEqual(self.wine(PROBE, "restore").returncode, 0)
        self.wait_info(lambda i: i["visible"] == "1", "the window did not come up")
        self.assertEqual(self.wine(PROBE, "minimize").returncode, 0)
        self.wait_info(lambda i: i["visible"] == "0" and i["minimized"] == "1",
                       "the minimised window stayed on the task bar")
        time.sleep(1)
        self.assertIsNone(agent.poll())
        # A double click on the icon brings it back.
        self.assertEqual(self.wine(PROBE, "restore").returncode, 0)
        info = self.wait_info(lambda i: i["visible"] == "1" and i["minimized"] == "0", "the window did not come back")
        self.assertEqual(info["tray_icon"], "1")

    def test_closing_the_window_ends_the_agent_and_frees_the_single_copy_guard(self):
        first = self.start_agent()
        self.wait_info(lambda i: i["tray_icon"] == "1", "no tray icon")
        # While it runs, a second copy ends at once.
        second = self.wine(os.path.join(WIN_BUILD, "linkhub.exe"), "--home", self.home.path)
        self.assertEqual(second.returncode, 3, second.stderr)
        self.assertIn("another copy is already running in this session; this one ends", second.stderr)

        self.assertEqual(self.wine(PROBE, "restore").returncode, 0)
        self.wait_info(lambda i: i["visible"] == "1", "the window did not come up")
        self.assertEqual(self.wine(PROBE, "close").returncode, 0)
        self.assertEqual(first.wait(30), 0)
        self.assertEqual(self.wine(PROBE, "info").returncode, 4, "the window outlived the agent")

        # The guard went with it: a new copy starts at once.
        again = self.start_agent()
        self.wait_info(lambda i: i["tray_icon"] == "1", "the new copy did not start", timeout=30)
        self.assertIsNone(again.poll())


    def test_a_copy_with_a_window_names_the_directory_another_session_holds(self):
        # Another logon session's agent holds the agent directory's lock: this
        # session's guard is free, the directory's is not, and the window says so.
        marker = os.path.join(self.desk.tmp, "holding-%d" % os.getpid())
        holder = subprocess.Popen(["wine", os.path.join(WIN_BUILD, "platform_tests.exe"), "--hold-lock",
                                   os.path.join(self.home.path, "linkhub.lock"), marker],
                                  env=self.desk.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (holder.poll() is None and holder.kill(), holder.wait()))
        deadline = time.time() + 60
        while not os.path.exists(marker) and time.time() < deadline and holder.poll() is None:
            time.sleep(0.05)
        self.assertTrue(os.path.exists(marker), "the holder did not take the lock")
        copy = self.wine(os.path.join(WIN_BUILD, "linkhub.exe"), "--home", self.home.path)
        self.assertEqual(copy.returncode, 3, copy.stderr)
        self.assertIn("another copy is already running on ", copy.stderr)
        self.assertNotIn("in this session", copy.stderr)
        self.assertEqual(self.wine(PROBE, "info").returncode, 4, "a refused copy made a window")


class WindowsWindowAt144Dpi(WindowsWindow):
    """The same window on a screen set to 150 %: every designed size scaled."""
    dpi = 144

    def test_the_window_is_as_designed_and_shown_from_its_tray_icon(self):
        self.start_agent()
        self.wait_info(lambda i: i["tray_icon"] == "1", "no tray icon")
        self.assertEqual(self.wine(PROBE, "restore").returncode, 0)
        info = self.wait_info(lambda i: i["visible"] == "1", "the window did not come up")
        self.assertEqual(info["client"], "855x726")
        self.assertEqual(info["List.size"], "398x377")
        self.assertEqual(info["Progress.size"], "855x27")

    test_the_tray_menu_shows_the_window_and_ends_the_agent = None
    test_closing_the_window_ends_the_agent_and_frees_the_single_copy_guard = None
    test_minimising_hides_the_window_in_the_tray_and_keeps_the_agent = None
    test_a_copy_with_a_window_names_the_directory_another_session_holds = None


if __name__ == "__main__":
    unittest.main()
