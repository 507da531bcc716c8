"""The Windows programs under Wine given Arabic text where a branch has it: the
agent's directory in a folder with an Arabic name and blanks, an Arabic archive
password, Arabic folders on linkhub-cds.exe's and rar.exe's command lines. Wine
runs in code page 1256, as an Arabic branch desk: the programs must take their
arguments and environment as Unicode, not in that code page, and an archive
password's key comes from its UTF-8 bytes, as 7-Zip (on Linux here) takes it."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402
from test_backup_run import db_rows, file_rows  # noqa: E402
from test_windows_agent import LINUX_BUILD, WIN_BUILD, WindowsAgentCase, win  # noqa: E402

ARABIC_PASSWORD = "سر-70391"
BRANCH = "فرع جدة"


def windows_path(path):
    """The host path as a Windows program names it: Wine's Z: drive is the host's root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def seven_zip(*args):
    # 7-Zip reads its own arguments in the locale's encoding: UTF-8 here.
    return subprocess.run(["7z"] + list(args), capture_output=True, text=True,
                          env=dict(os.environ, LC_ALL="C.UTF-8"))


def opens_with(archive, password):
    return seven_zip("t", "-p" + password, archive).returncode == 0


def extracted(test, archive, password):
    out = tempfile.mkdtemp(dir=test.tmp)
    r = seven_zip("x", "-y", "-p" + password, "-o" + out, archive)
    test.assertEqual(r.returncode, 0, r.stdout + r.stderr)
    return out


class AgentWithAnArabicPassword(WindowsAgentCase):
    """Whole backup cycles of linkhub.exe whose archive password is Arabic."""

    def test_two_runs_upload_an_archive_that_opens_with_the_arabic_password(self):
        self.two_runs_with_the_arabic_password()

    def two_runs_with_the_arabic_password(self):
        # Both ways the password reaches the archiver: on its command line and
        # in its environment.
        for via in ("argv", "env"):
            with self.subTest(password_via=via):
                self.home.write_conf(archive_password=ARABIC_PASSWORD, extra=("password_via = " + via,))
                files = {"daily.cds": b"ledger export of the day", "ملخص اليوم.cds": "ملخص".encode("utf-8") * 100}
                for name, data in files.items():
                    with open(os.path.join(self.home.work_dir(), name), "wb") as f:
                        f.write(data)

                status, log, err = self.run_once()
                self.assertEqual(status, 0, err + "\n".join(log))
                harness.assert_subsequence(self, log, ["open mysql", "add gnledger", "add items", "files compress"])
                self.assertTrue(self.wait_for_archive(), "the archiver wrote no archive")

                status, log, err = self.run_once()
                self.assertEqual(status, 0, err + "\n".join(log))
                harness.assert_subsequence(self, log, ["now upload", "start upload", "ok done", "تم حذف جميع الملفات"])
                remote = self.remote_file()
                self.assertTrue(opens_with(remote, ARABIC_PASSWORD), seven_zip("t", "-p" + ARABIC_PASSWORD, remote).stdout)
                # bzip2, the default method, on Windows as on Linux.
                methods = [line for line in seven_zip("l", "-slt", "-p" + ARABIC_PASSWORD, remote).stdout.splitlines()
                           if line.startswith("Method = ")]
                self.assertEqual(set(methods), {"Method = AES-256 BZip2"}, remote)
                self.assertFalse(opens_with(remote, "wrong"))
                out = extracted(self, remote, ARABIC_PASSWORD)
                self.assertEqual(sorted(os.listdir(out)), sorted(["gnledger.cds", "items.cds"] + list(files)))
                for table in ("gnledger", "items"):
                    self.assertEqual(file_rows(os.path.join(out, table + ".cds")), db_rows(self.db, table), table)
                for name, data in files.items():
                    with open(os.path.join(out, name), "rb") as f:
                        self.assertEqual(f.read(), data, name)
                # The next round starts from a clean server and kept-copy folder.
                os.unlink(remote)
                shutil.rmtree(os.path.join(self.home.backup_dir(), "bak"), ignore_errors=True)


class AgentInAnArabicFolder(AgentWithAnArabicPassword):
    """A whole backup cycle of linkhub.exe whose directory is `...\\فرع جدة\\home`."""

    def setUp(self):
        super().setUp()
        # The agent's directory again, now under an Arabic folder with a blank;
        # its settings files are written by linkhub-cds.exe into that folder.
        base = os.path.join(self.tmp, BRANCH)
        os.makedirs(base)
        self.home = harness.Home(base, self.db.name, ftp_port=self.ftp.port, mysql=self.db.env)
        os.unlink(os.path.join(self.home.path, "rar.exe"))
        shutil.copy(os.path.join(WIN_BUILD, "rar.exe"), os.path.join(self.home.path, "rar.exe"))

    def run_once(self, scale="0.01", timeout=180):
        r = subprocess.run(win("linkhub.exe") + ["--run-once", "--home", windows_path(self.home.path),
                                                 "--time-scale", scale],
                           capture_output=True, text=True, errors="replace", env=self.env(), timeout=timeout)
        log = r.stdout.splitlines()
        # Steps that only complain and go on (the free-space check, the order
        # of the kept copies, clean-up) must find their files too.
        self.assertEqual([line for line in log if "cannot" in line or "not deleted" in line], [], "\n".join(log))
        return r.returncode, log, r.stderr

    def test_the_agent_takes_the_arabic_directory_and_settings_file(self):
        # Status 3: no run has recorded a state yet; the directory was found.
        for extra in ([], ["--config", windows_path(os.path.join(self.home.path, "linkhub.conf"))]):
            with self.subTest(extra=extra):
                r = subprocess.run(win("linkhub.exe") + ["--status", "--text", "--home", windows_path(self.home.path)]
                                   + extra, capture_output=True, text=True, errors="replace", env=self.env(), timeout=120)
                self.assertEqual(r.returncode, 3, r.stdout + r.stderr)
                self.assertNotIn("does not exist", r.stderr)

    def test_two_runs_upload_an_archive_that_opens_with_the_arabic_password(self):
        self.two_runs_with_the_arabic_password()


class ToolsOnArabicFolders(unittest.TestCase):
    """linkhub-cds.exe and rar.exe with Arabic folders and an Arabic password."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="linkhub-winunicode-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.folder = os.path.join(self.tmp, "فرع الرياض")
        os.makedirs(self.folder)

    def run_win(self, program, args, env=None, timeout=120):
        return subprocess.run(win(program) + args, capture_output=True, text=True, errors="replace", timeout=timeout,
                              env=dict(os.environ, **(env or {})))

    def test_cds_makes_and_dumps_a_file_in_an_arabic_folder(self):
        spec = {"fields": [{"name": "id", "type": "int32", "size": 4}, {"name": "name", "type": "string", "size": 32}],
                "rows": [[1, "قيد افتتاحي"], [2, "plain"]], "params": {}}
        source = os.path.join(self.folder, "جدول.json")
        with open(source, "w", encoding="utf-8") as f:
            json.dump(spec, f, ensure_ascii=False)
        packet = os.path.join(self.folder, "قيود 12.cds")
        r = self.run_win("linkhub-cds.exe", ["make", windows_path(source), windows_path(packet)])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.isfile(packet))
        r = self.run_win("linkhub-cds.exe", ["dump", "--json", windows_path(packet)])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["rows"], spec["rows"])
        # The table form names the file it shows.
        r = self.run_win("linkhub-cds.exe", ["dump", windows_path(packet)])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("قيد افتتاحي", r.stdout)

    def test_rar_exe_and_the_linux_archiver_write_archives_that_open_with_the_arabic_password(self):
        files = {"ملخص.cds": "ملخص".encode("utf-8") * 50, "daily.cds": b"ledger export of the day"}
        for name, data in files.items():
            with open(os.path.join(self.folder, name), "wb") as f:
                f.write(data)
        pattern = os.path.join(self.folder, "*.cds")
        runs = [("rar.exe, password on its command line",
                 lambda out: self.run_win("rar.exe", ["a", "-p" + ARABIC_PASSWORD, windows_path(out),
                                                      windows_path(pattern)])),
                ("rar.exe, password in its environment",
                 lambda out: self.run_win("rar.exe", ["a", "-p", windows_path(out), windows_path(pattern)],
                                          env={"LINKHUB_ARCHIVE_PASSWORD": ARABIC_PASSWORD}))]
        linux_pack = os.path.join(LINUX_BUILD, "linkhub-pack")
        if os.path.isfile(linux_pack):
            runs.append(("linkhub-pack on Linux",
                         lambda out: subprocess.run([linux_pack, "a", "-p" + ARABIC_PASSWORD, out, pattern],
                                                    capture_output=True, text=True, timeout=60)))
        for i, (what, run) in enumerate(runs):
            with self.subTest(what):
                out = os.path.join(self.folder, "out%d.r" % i)
                r = run(out)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(opens_with(out, ARABIC_PASSWORD), seven_zip("t", "-p" + ARABIC_PASSWORD, out).stdout)
                self.assertFalse(opens_with(out, "wrong"))
                got = extracted(self, out, ARABIC_PASSWORD)
                self.assertEqual(sorted(os.listdir(got)), sorted(files))
                for name, data in files.items():
                    with open(os.path.join(got, name), "rb") as f:
                        self.assertEqual(f.read(), data, name)
        self.assertEqual(len(runs), 3, "no Linux build at %s to compare with" % LINUX_BUILD)


if __name__ == "__main__":
    unittest.main()
