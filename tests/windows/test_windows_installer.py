"""The Windows packages as an operator meets them: the zip holds the four
programs, the example settings and the README; the installer, run silently
under Wine, puts the programs into the agent's directory, keeps the settings
and client/ an earlier installation left, starts the agent at logon, and its
uninstaller takes the programs away and leaves the branch's data."""
import glob
import os
import shutil
import subprocess
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
WIN_BUILD = os.environ["LINKHUB_WIN_BUILD_DIR"]
SOURCE = os.environ.get("LINKHUB_SOURCE_DIR", os.path.join(HERE, "..", ".."))
WINE_RUN = os.path.join(SOURCE, "scripts", "windows", "wine-run")
PREFIX = os.environ.get("WINEPREFIX", os.environ.get("LINKHUB_WINEPREFIX", "/var/cache/linkhub-win/wineprefix"))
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


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def wine(args, timeout=120):
    r = subprocess.run([WINE_RUN] + args, capture_output=True, text=True, timeout=timeout)
    return r


class WindowsPackages(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="linkhub-install-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.assertEqual(startup_links(), [], "a linkhub.lnk from elsewhere is in the Startup folder")
        # A failed test must not leave the agent starting at every Wine session.
        self.addCleanup(lambda: [os.unlink(p) for p in startup_links()])

    def test_the_zip_holds_the_four_programs_the_example_settings_and_the_readme(self):
        package = one("linkhub-*-win64.zip")
        top = os.path.basename(package)[:-len(".zip")]
        with zipfile.ZipFile(package) as z:
            self.assertEqual(sorted(n for n in z.namelist() if not n.endswith("/")),
                             sorted(top + "/" + n for n in PROGRAMS + ["linkhub.conf.example", "README-windows.txt"]))
            readme = z.read(top + "/README-windows.txt")
            self.assertIn(b"\r\n", readme)
            self.assertNotIn(b"\n", readme.replace(b"\r\n", b""), "every line ends in CRLF")
            self.assertEqual(z.read(top + "/rar.exe"), z.read(top + "/linkhub-pack.exe"))

    def test_install_keeps_the_settings_starts_at_logon_and_uninstall_keeps_the_data(self):
        setup = one("linkhub-*-win64-setup.exe")
        # No blank: NSIS takes /D= only unquoted, and Wine quotes an argument with one.
        agent = os.path.join(self.tmp, "agent")

        # A first installation: the programs, the example as the settings, client/, the Startup entry.
        r = wine([setup, "/S", "/D=" + windows_path(agent)])
        self.assertEqual(r.returncode, 0, r.stderr)
        for name in PROGRAMS + ["linkhub.conf.example", "README-windows.txt", "uninstall.exe"]:
            self.assertTrue(os.path.isfile(os.path.join(agent, name)), name)
        with open(os.path.join(agent, "linkhub.conf"), "rb") as a, \
                open(os.path.join(agent, "linkhub.conf.example"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertTrue(os.path.isdir(os.path.join(agent, "client")))
        links = startup_links()
        self.assertEqual(len(links), 1)
        with open(links[0], "rb") as f:
            lnk = f.read()
        target = windows_path(os.path.join(agent, "linkhub.exe"))
        self.assertTrue(target.encode("utf-16-le") in lnk or target.encode("ascii") in lnk,
                        "the Startup entry does not start %s" % target)
        # Linked statically: the installed programs run with no DLL beside them.
        r = wine([os.path.join(agent, "linkhub.exe"), "--version"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.strip(), "linkhub.exe --version printed nothing")

        # The branch's own files, and then an update over them.
        settings = b"[ftp]\r\nhost = ftp.example.net\r\n"
        with open(os.path.join(agent, "linkhub.conf"), "wb") as f:
            f.write(settings)
        with open(os.path.join(agent, "client", "LocalUp.Dat"), "wb") as f:
            f.write(b"the accounting system's file")
        os.makedirs(os.path.join(agent, "branchmysql", "backup"))
        with open(os.path.join(agent, "branchmysql", "backup", "branch.r"), "wb") as f:
            f.write(b"an archive waiting for upload")
        r = wine([setup, "/S", "/D=" + windows_path(agent)])
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(agent, "linkhub.conf"), "rb") as f:
            self.assertEqual(f.read(), settings)
        with open(os.path.join(agent, "client", "LocalUp.Dat"), "rb") as f:
            self.assertEqual(f.read(), b"the accounting system's file")
        self.assertEqual(len(startup_links()), 1)

        # In place (_?=), so that it ends before the checks; it cannot delete itself then.
        r = wine([os.path.join(agent, "uninstall.exe"), "/S", "_?=" + windows_path(agent)])
        self.assertEqual(r.returncode, 0, r.stderr)
        for name in PROGRAMS + ["linkhub.conf.example", "README-windows.txt"]:
            self.assertFalse(os.path.exists(os.path.join(agent, name)), name)
        self.assertEqual(startup_links(), [])
        with open(os.path.join(agent, "linkhub.conf"), "rb") as f:
            self.assertEqual(f.read(), settings)
        self.assertTrue(os.path.isfile(os.path.join(agent, "client", "LocalUp.Dat")))
        with open(os.path.join(agent, "branchmysql", "backup", "branch.r"), "rb") as f:
            self.assertEqual(f.read(), b"an archive waiting for upload")


if __name__ == "__main__":
    unittest.main()
