"""The Windows packages as an operator meets them: the zip holds the four
programs, the example settings and the README, flat; the installer, run
silently under Wine, puts the programs into the agent's directory, keeps the
settings and client/ an earlier installation left, starts the agent at logon
and at once, registers with Add/Remove Programs, adds its Start-menu
shortcuts, ends a running agent before it replaces its files, and its
uninstaller ends the agent, takes the programs, the shortcuts and the entry
away and leaves the branch's data."""
import glob
import os
import signal
import time
import shutil
import subprocess
import tempfile
import unittest
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "windows"))
import desktop  # noqa: E402
import harness  # noqa: E402
WIN_BUILD = os.environ["LINKHUB_WIN_BUILD_DIR"]
SOURCE = os.environ.get("LINKHUB_SOURCE_DIR", os.path.join(HERE, "..", ".."))
WINE_RUN = os.path.join(SOURCE, "scripts", "windows", "wine-run")
PREFIX = os.environ.get("WINEPREFIX", os.environ.get("LINKHUB_WINEPREFIX", "/var/cache/linkhub-win/wineprefix"))
PROBE = os.path.join(WIN_BUILD, "window_probe.exe")
PROGRAMS = ["linkhub.exe", "linkhub-cds.exe", "linkhub-pack.exe", "rar.exe"]


def one(pattern):
    found = glob.glob(os.path.join(WIN_BUILD, pattern))
    if len(found) != 1:
        raise AssertionError("%s in %s: %s (scripts/build-windows makes the packages)" % (pattern, WIN_BUILD, found))
    return found[0]


def startup_links():
    """linkhub.lnk in the Startup folder of the Wine prefix's user."""
    found = []
    for where, _, files in os.walk(os.path.join(PREFIX, "drive_c", "users")):
        if os.path.basename(where).lower() == "startup":
            found += [os.path.join(where, f) for f in files if f.lower() == "linkhub.lnk"]
    return found


def start_menu_folder():
    """The installer's folder in the Start menu (Programs) of the Wine prefix's user."""
    found = []
    for where, dirs, _ in os.walk(os.path.join(PREFIX, "drive_c", "users")):
        if os.path.basename(where).lower() == "programs":
            found += [os.path.join(where, d) for d in dirs if d.lower() == "linkhub"]
    return found


UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\linkhub"


def uninstall_entry():
    """The Add/Remove Programs entry: {name: value}, or None without one."""
    r = subprocess.run([WINE_RUN, "reg", "query", UNINSTALL_KEY], stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        return None
    values = {}
    for line in r.stdout.splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) == 3 and parts[1].startswith("REG_"):
            values[parts[0]] = int(parts[2], 16) if parts[1] == "REG_DWORD" else parts[2]
    return values


def agents(directory):
    """Process ids of the agents running from DIRECTORY (Wine shows the command line as it was
    given: the Windows path when a Windows program started it, else the host's)."""
    programs = ((windows_path(directory) + "\\linkhub.exe").lower(), os.path.join(directory, "linkhub.exe").lower())
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read().decode("utf-8", "replace").lower()
        except OSError:
            continue
        if any(p in cmdline for p in programs):
            found.append(int(pid))
    return found


def wait_for(condition, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.2)
    return condition()


def lnk_names(lnk, text):
    with open(lnk, "rb") as f:
        data = f.read()
    return text.encode("utf-16-le") in data or text.encode("ascii") in data


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def wine(args, timeout=120):
    r = subprocess.run([WINE_RUN] + args, capture_output=True, text=True, timeout=timeout)
    return r


def wine_detached(args, log, timeout=120):
    """A program that starts another that outlives it (the installer starts the
    agent): its output goes to a file, since the agent would hold a pipe open."""
    with open(log, "ab") as out:
        return subprocess.run([WINE_RUN] + args, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                              timeout=timeout).returncode


class WindowsPackages(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="linkhub-install-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.assertEqual(startup_links(), [], "a linkhub.lnk from elsewhere is in the Startup folder")
        # A failed test must not leave the agent starting at every Wine session.
        self.addCleanup(lambda: [os.unlink(p) for p in startup_links()])
        self.assertEqual(start_menu_folder(), [], "a linkhub folder from elsewhere is in the Start menu")
        self.addCleanup(lambda: [shutil.rmtree(p, True) for p in start_menu_folder()])
        self.assertIsNone(uninstall_entry(), "an Add/Remove Programs entry from elsewhere")
        self.addCleanup(lambda: subprocess.run([WINE_RUN, "reg", "delete", UNINSTALL_KEY, "/f"],
                                               stdin=subprocess.DEVNULL, capture_output=True, timeout=60))
        self.log = os.path.join(self.tmp, "wine.log")

    def log_text(self):
        with open(self.log, "rb") as f:
            return f.read().decode("utf-8", "replace")[-3000:]

    def end_agents(self, directory):
        for pid in agents(directory):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def test_the_zip_holds_the_four_programs_the_example_settings_and_the_readme(self):
        package = one("linkhub-*-win64.zip")
        with zipfile.ZipFile(package) as z:
            # Flat: unpacked into the agent's directory, the programs are where the agent looks.
            self.assertEqual(sorted(z.namelist()),
                             sorted(PROGRAMS + ["linkhub.conf.example", "README-windows.txt"]))
            readme = z.read("README-windows.txt")
            self.assertIn(b"\r\n", readme)
            self.assertNotIn(b"\n", readme.replace(b"\r\n", b""), "every line ends in CRLF")
            self.assertEqual(z.read("rar.exe"), z.read("linkhub-pack.exe"))
            self.assertIn(b"[ftp]\r\n", z.read("linkhub.conf.example"))

    def test_install_registers_starts_the_agent_upgrades_over_it_and_uninstalls(self):
        setup = one("linkhub-*-win64-setup.exe")
        version = os.path.basename(setup)[len("linkhub-"):-len("-win64-setup.exe")]
        # No blank: NSIS takes /D= only unquoted, and Wine quotes an argument with one.
        agent = os.path.join(self.tmp, "agent")
        self.addCleanup(self.end_agents, agent)
        installed = PROGRAMS + ["linkhub.conf.example", "README-windows.txt", "linkhub.ico", "uninstall.exe"]

        # A first installation: the programs, the example as the settings, client/, the Startup entry.
        self.assertEqual(wine_detached([setup, "/S", "/D=" + windows_path(agent)], self.log), 0)
        for name in installed:
            self.assertTrue(os.path.isfile(os.path.join(agent, name)), name)
        with open(os.path.join(agent, "linkhub.conf"), "rb") as a, \
                open(os.path.join(agent, "linkhub.conf.example"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertTrue(os.path.isdir(os.path.join(agent, "client")))
        links = startup_links()
        self.assertEqual(len(links), 1)
        program = windows_path(os.path.join(agent, "linkhub.exe"))
        self.assertTrue(lnk_names(links[0], program), "the Startup entry does not start %s" % program)

        # The agent runs from the moment the installation ends.
        started = wait_for(lambda: agents(agent))
        self.assertEqual(len(started), 1, "the installer did not start the agent")

        # Add/Remove Programs: name, version, publisher, size, uninstaller, icon.
        entry = uninstall_entry()
        self.assertIsNotNone(entry, "no Add/Remove Programs entry")
        self.assertEqual(entry["DisplayName"], "linkhub")
        self.assertEqual(entry["DisplayVersion"], version)
        self.assertTrue(entry["Publisher"].strip())
        self.assertEqual(entry["UninstallString"], '"%s"' % windows_path(os.path.join(agent, "uninstall.exe")))
        self.assertEqual(entry["QuietUninstallString"],
                         '"%s" /S' % windows_path(os.path.join(agent, "uninstall.exe")))
        self.assertEqual(entry["DisplayIcon"], windows_path(os.path.join(agent, "linkhub.ico")))
        self.assertEqual(entry["InstallLocation"], windows_path(agent))
        kib = sum(os.path.getsize(os.path.join(agent, n)) for n in installed if n != "uninstall.exe") / 1024
        self.assertLess(abs(entry["EstimatedSize"] - kib), 0.05 * kib, (entry["EstimatedSize"], kib))

        # The Start menu: the agent, its state, the folder of its logs.
        menus = start_menu_folder()
        self.assertEqual(len(menus), 1, menus)
        menu = menus[0]
        self.assertEqual(sorted(os.listdir(menu)), ["linkhub log folder.lnk", "linkhub status.lnk", "linkhub.lnk"])
        self.assertTrue(lnk_names(os.path.join(menu, "linkhub.lnk"), program))
        self.assertTrue(lnk_names(os.path.join(menu, "linkhub status.lnk"), '""%s" --status --text"' % program))
        self.assertTrue(lnk_names(os.path.join(menu, "linkhub log folder.lnk"), windows_path(agent)))

        # Linked statically: the installed programs run with no DLL beside them.
        r = wine([os.path.join(agent, "linkhub.exe"), "--version"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.strip(), "linkhub.exe --version printed nothing")

        # The branch's own files: settings, the accounting system's settings
        # files (made by the installed linkhub-cds.exe), a waiting archive.
        self.end_agents(agent)
        settings = b"[ftp]\r\nhost = ftp.example.net\r\n"
        with open(os.path.join(agent, "linkhub.conf"), "wb") as f:
            f.write(settings)
        cds = os.path.join(self.tmp, "linkhub-cds")
        with open(cds, "w") as f:
            f.write('#!/bin/sh\nexec "%s" "%s" "$@"\n' % (WINE_RUN, os.path.join(agent, "linkhub-cds.exe")))
        os.chmod(cds, 0o755)
        harness.CDS = cds
        made = harness.Home(os.path.join(self.tmp, "made"), "branch")
        for name in ("LocalUp.Dat", "SyncData.Dat"):
            shutil.copy(os.path.join(made.path, "client", name), os.path.join(agent, "client", name))
        with open(os.path.join(agent, "client", "LocalUp.Dat"), "rb") as f:
            local_up_bytes = f.read()
        os.makedirs(os.path.join(agent, "branchmysql", "backup"))
        with open(os.path.join(agent, "branchmysql", "backup", "branch.r"), "wb") as f:
            f.write(b"an archive waiting for upload")
        # A program the update must replace.
        with open(os.path.join(agent, "linkhub-cds.exe"), "wb") as f:
            f.write(b"an older program")

        # The agent as the operator started it, counting down.
        with open(self.log, "ab") as out:
            running = subprocess.Popen([WINE_RUN, os.path.join(agent, "linkhub.exe")], stdin=subprocess.DEVNULL,
                                       stdout=out, stderr=out)
        self.addCleanup(lambda: (running.poll() is None and running.kill(), running.wait()))
        old = wait_for(lambda: agents(agent))
        time.sleep(2)
        self.assertEqual(agents(agent), old, "the agent did not stay up")
        self.assertEqual(len(old), 1, self.log_text())

        # The update over it: the old agent ended, every program replaced, the new one running.
        self.assertEqual(wine_detached([setup, "/S", "/D=" + windows_path(agent)], self.log), 0)
        self.assertFalse(set(old) & set(agents(agent)), "the agent that ran is still running")
        with zipfile.ZipFile(one("linkhub-*-win64.zip")) as z:
            for name in PROGRAMS + ["README-windows.txt"]:
                with open(os.path.join(agent, name), "rb") as f:
                    self.assertEqual(f.read(), z.read(name), name)
        new = wait_for(lambda: agents(agent))
        self.assertEqual(len(new), 1, "the installer did not start the new agent")
        with open(os.path.join(agent, "linkhub.conf"), "rb") as f:
            self.assertEqual(f.read(), settings)
        with open(os.path.join(agent, "client", "LocalUp.Dat"), "rb") as f:
            self.assertEqual(f.read(), local_up_bytes)
        self.assertEqual(len(startup_links()), 1)
        self.assertEqual(uninstall_entry()["DisplayVersion"], version)

        # In place (_?=), so that it ends before the checks; it cannot delete itself then.
        self.assertEqual(wine_detached([os.path.join(agent, "uninstall.exe"), "/S", "_?=" + windows_path(agent)],
                                       self.log), 0)
        self.assertEqual(agents(agent), [], "the agent still runs after the uninstallation")
        for name in installed:
            if name != "uninstall.exe":
                self.assertFalse(os.path.exists(os.path.join(agent, name)), name)
        self.assertEqual(startup_links(), [])
        self.assertEqual(start_menu_folder(), [])
        self.assertIsNone(uninstall_entry(), "the Add/Remove Programs entry stayed")
        with open(os.path.join(agent, "linkhub.conf"), "rb") as f:
            self.assertEqual(f.read(), settings)
        self.assertTrue(os.path.isfile(os.path.join(agent, "client", "LocalUp.Dat")))
        with open(os.path.join(agent, "branchmysql", "backup", "branch.r"), "rb") as f:
            self.assertEqual(f.read(), b"an archive waiting for upload")


class WindowsInstallerOnADesktop(unittest.TestCase):
    """On a desktop with a task bar the agent has its window: an update ends it
    by closing that window, as the operator would, and it ends cleanly."""

    def setUp(self):
        self.desk = desktop.Desktop()
        self.addCleanup(self.desk.stop)
        if not self.desk.wait_for_tray(PROBE):
            raise AssertionError("Wine's task bar did not come up")
        self.log = os.path.join(self.desk.tmp, "wine.log")
        # The installer's last resort (taskkill /F) out of reach: what ends the
        # agent here is its window. (Wine's taskkill ends a process with status 0
        # too, so the status alone would not tell.)
        system32 = os.path.join(self.desk.env["WINEPREFIX"], "drive_c", "windows", "system32")
        os.rename(os.path.join(system32, "taskkill.exe"), os.path.join(system32, "taskkill.exe.away"))

    def wine_run(self, args, timeout=120):
        with open(self.log, "ab") as out:
            return subprocess.run(["wine"] + args, env=self.desk.env, stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=out, timeout=timeout).returncode

    def has_tray_icon(self):
        r = subprocess.run(["wine", PROBE, "info"], env=self.desk.env, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=60)
        return r.returncode == 0 and "tray_icon=1" in r.stdout

    def test_an_update_closes_the_running_tray_agent(self):
        setup = one("linkhub-*-win64-setup.exe")
        base = tempfile.mkdtemp(dir=self.desk.tmp)
        # The branch's directory, settings files made by linkhub-cds.exe under this desktop's prefix.
        cds = os.path.join(base, "linkhub-cds")
        with open(cds, "w") as f:
            f.write('#!/bin/sh\nexec wine "%s" "$@" </dev/null\n' % os.path.join(WIN_BUILD, "linkhub-cds.exe"))
        os.chmod(cds, 0o755)
        harness.CDS = cds
        saved = dict(os.environ)
        os.environ.update({k: self.desk.env[k] for k in ("WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "LC_ALL")})
        try:
            home = harness.Home(base, "branch01").path
        finally:
            os.environ.clear()
            os.environ.update(saved)
        os.unlink(os.path.join(home, "rar.exe"))  # a link to the Linux archiver: not to be written through
        self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL) for pid in agents(home)])

        self.assertEqual(self.wine_run([setup, "/S", "/D=" + windows_path(home)]), 0)
        self.assertTrue(wait_for(self.has_tray_icon), "the installed agent has no tray icon")
        for pid in agents(home):
            os.kill(pid, signal.SIGKILL)
        self.assertTrue(wait_for(lambda: not self.has_tray_icon()))

        # The agent as the operator started it, with its icon in the tray.
        with open(self.log, "ab") as out:
            running = subprocess.Popen(["wine", os.path.join(home, "linkhub.exe")], env=self.desk.env,
                                       stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        self.addCleanup(lambda: (running.poll() is None and running.kill(), running.wait()))
        self.assertTrue(wait_for(self.has_tray_icon), "the agent has no tray icon")

        self.assertEqual(self.wine_run([setup, "/S", "/D=" + windows_path(home)]), 0)
        self.assertEqual(running.wait(30), 0)
        self.assertTrue(wait_for(self.has_tray_icon), "the new agent has no tray icon")


if __name__ == "__main__":
    unittest.main()
