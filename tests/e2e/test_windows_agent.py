"""The Windows programs under Wine, end to end, against the test MariaDB,
pyftpdlib and vsftpd on 127.0.0.1: two headless runs, over plain FTP and over
TLS by host name, uploads cut and resumed, the exports byte for byte against
the Linux build's, the single-copy guard, the lock on the agent's directory,
staging that loses nothing, a linked backup directory refused, and the
operator's tools (--check, verify, restore)."""
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import test_backup_run  # noqa: E402
import test_operator_tools  # noqa: E402

WIN_BUILD = os.environ["LINKHUB_WIN_BUILD_DIR"]
LINUX_BUILD = os.environ.get("LINKHUB_LINUX_BUILD_DIR", "")
WINE_RUN = os.path.join(harness.SOURCE, "scripts", "windows", "wine-run")


def win(program):
    return [WINE_RUN, os.path.join(WIN_BUILD, program)]


def use_windows_cds(test):
    """linkhub-cds.exe writes the settings files, as on a branch machine."""
    test.bin = tempfile.mkdtemp(prefix="linkhub-winbin-")
    test.addCleanup(shutil.rmtree, test.bin, True)
    cds = os.path.join(test.bin, "linkhub-cds")
    with open(cds, "w") as f:
        f.write('#!/bin/sh\nexec "%s" "%s" "$@"\n' % (WINE_RUN, os.path.join(WIN_BUILD, "linkhub-cds.exe")))
    os.chmod(cds, 0o755)
    harness.CDS = cds


class WindowsAgentCase(harness.AgentTestCase):
    """linkhub.exe under Wine in the agent's directory of harness.Home."""

    def setUp(self):
        use_windows_cds(self)
        super().setUp()
        # No links on Windows: the archiver is a copy beside the agent.
        rar = os.path.join(self.home.path, "rar.exe")
        os.unlink(rar)
        shutil.copy(os.path.join(WIN_BUILD, "rar.exe"), rar)

    def run_once(self, scale="0.01", timeout=180):
        r = subprocess.run(win("linkhub.exe") + ["--run-once", "--home", self.home.path, "--time-scale", scale],
                           capture_output=True, text=True, env=self.env(), timeout=timeout)
        return r.returncode, r.stdout.splitlines(), r.stderr

    def start_resident(self):
        """A resident headless agent that got past the single-copy guard: it logs its start-up."""
        p = subprocess.Popen(win("linkhub.exe") + ["--headless", "--home", self.home.path, "--time-scale", "100"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=self.env())
        self.addCleanup(lambda: (p.poll() is None and p.kill(), p.wait(), p.stdout.close(), p.stderr.close()))
        ready, _, _ = select.select([p.stdout], [], [], 60)
        self.assertTrue(ready and p.stdout.readline(), "the agent logged nothing")
        time.sleep(1)
        self.assertIsNone(p.poll(), p.stderr.read() if p.poll() is not None else "")
        return p



class WindowsCheck(WindowsAgentCase, test_operator_tools.ToolsTestCase):
    # linkhub.exe --check against the test servers, rar.exe packing with the
    # password in its environment, and nothing changed.
    agent = win("linkhub.exe")
    test_all_pass_and_nothing_changes = test_operator_tools.Check.test_all_pass_and_nothing_changes


class WindowsVerifyRestore(test_operator_tools.VerifyRestore):
    # linkhub.exe verify and restore of an archive of rar.exe, into a directory
    # with an Arabic name: the archive reader's paths go through UTF-16.
    agent = win("linkhub.exe")
    pack = win("rar.exe")

    def setUp(self):
        use_windows_cds(self)
        super().setUp()


class WindowsAgent(WindowsAgentCase):
    # The Linux build's own end-to-end tests, run here against linkhub.exe:
    # two full runs (staging in folder order, Arabic names, export, archive,
    # upload, clean-up), and an upload the server cuts, resumed by the next run.
    put_work_files = test_backup_run.BackupRun.put_work_files
    test_two_cycles_upload_an_archive_whose_tables_equal_the_database = \
        test_backup_run.BackupRun.test_two_cycles_upload_an_archive_whose_tables_equal_the_database
    test_upload_cut_keeps_the_backup_set_and_the_next_run_completes_it = \
        test_backup_run.BackupRun.test_upload_cut_keeps_the_backup_set_and_the_next_run_completes_it

    @unittest.skipUnless(os.path.isfile(os.path.join(LINUX_BUILD, "linkhub")), "no Linux build to compare with")
    def test_exports_are_byte_identical_to_the_linux_build(self):
        linux_home = harness.Home(tempfile.mkdtemp(dir=self.tmp), self.db.name, ftp_port=self.ftp.port,
                                  mysql=self.db.env)
        # A staged entry, so that both runs export.
        for home in (self.home, linux_home):
            with open(os.path.join(home.work_dir(), "daily.cds"), "wb") as f:
                f.write(b"ledger export of the day")
        status, _, err = self.run_once()
        self.assertEqual(status, 0, err)
        env = self.env()
        env["XDG_RUNTIME_DIR"] = self.runtime
        r = subprocess.run([os.path.join(LINUX_BUILD, "linkhub"), "--run-once", "--home", linux_home.path,
                            "--time-scale", "0.01"], capture_output=True, text=True, env=env, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        for name in ("gnledger.cds", "items.cds"):
            with open(os.path.join(self.home.backup_dir(), name), "rb") as a, \
                    open(os.path.join(linux_home.backup_dir(), name), "rb") as b:
                self.assertEqual(a.read(), b.read(), name)

    @unittest.skipUnless(os.path.isfile(os.path.join(LINUX_BUILD, "linkhub")), "no Linux build to compare with")
    def test_export_through_odbc_is_byte_identical_to_the_linux_native_export(self):
        # The Oracle kind's ODBC path: Wine's odbc32 reaches the host's unixODBC
        # and MariaDB's ODBC driver; the user is the database name.
        driver = os.environ.get("LINKHUB_TEST_ODBC_DRIVER", "")
        if not driver:
            self.fail("LINKHUB_TEST_ODBC_DRIVER is not set: start the test services (scripts/test does)")
        password = "odbc;pass}word"
        self.db.sql("CREATE OR REPLACE USER '%s'@'127.0.0.1' IDENTIFIED BY '%s'; GRANT ALL ON `%s`.* TO '%s'@'127.0.0.1'"
                    % (self.db.name, password, self.db.name, self.db.name))
        self.addCleanup(self.db.sql, "DROP USER IF EXISTS '%s'@'127.0.0.1'" % self.db.name)
        base = tempfile.mkdtemp(dir=self.tmp)
        odbc_home = harness.Home(base, self.db.name, kind="1", ftp_port=self.ftp.port, mysql=self.db.env)
        os.unlink(os.path.join(odbc_home.path, "rar.exe"))
        shutil.copy(os.path.join(WIN_BUILD, "rar.exe"), os.path.join(odbc_home.path, "rar.exe"))
        with open(os.path.join(odbc_home.path, "linkhub.conf"), "a") as f:
            f.write("[oracle]\nconnection = Driver=%s;SERVER=127.0.0.1;PORT=%s;DATABASE=%s;CHARSET=cp1256;NO_CACHE=1\n"
                    "password = %s\n" % (driver, self.db.env["PORT"], self.db.name, password))
        work = os.path.join(odbc_home.path, self.db.name + "oracle")
        os.makedirs(work, exist_ok=True)
        linux_home = harness.Home(tempfile.mkdtemp(dir=self.tmp), self.db.name, ftp_port=self.ftp.port,
                                  mysql=self.db.env)
        for d in (work, linux_home.work_dir()):
            with open(os.path.join(d, "daily.cds"), "wb") as f:
                f.write(b"ledger export of the day")

        r = subprocess.run(win("linkhub.exe") + ["--run-once", "--home", odbc_home.path, "--time-scale", "0.01"],
                           capture_output=True, text=True, env=self.env(), timeout=180)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("open oracle", r.stdout.splitlines())
        r = subprocess.run([os.path.join(LINUX_BUILD, "linkhub"), "--run-once", "--home", linux_home.path,
                            "--time-scale", "0.01"], capture_output=True, text=True, env=self.env(), timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        for name in ("gnledger.cds", "items.cds"):
            with open(os.path.join(work, "backup", name), "rb") as a, \
                    open(os.path.join(linux_home.backup_dir(), name), "rb") as b:
                self.assertEqual(a.read(), b.read(), name)

    def test_a_second_copy_exits_3_and_after_kill_9_a_new_one_starts_at_once(self):
        first = self.start_resident()
        status, log, err = self.run_once()
        self.assertEqual(status, 3, err)
        self.assertEqual(log, [])
        first.kill()
        first.wait()
        self.start_resident()

    def test_a_copy_finds_its_directory_locked_exits_3_and_after_kill_9_of_the_holder_runs_at_once(self):
        # Another logon session's agent on the same directory: its own
        # session's mapping does not stop this copy, the directory's lock does.
        marker = os.path.join(self.tmp, "holding")
        holder = subprocess.Popen(win("platform_tests.exe") + ["--hold-lock", os.path.join(self.home.path, "linkhub.lock"),
                                                                  marker], env=self.env())
        self.addCleanup(lambda: (holder.poll() is None and holder.kill(), holder.wait()))
        deadline = time.time() + 60
        while not os.path.exists(marker) and time.time() < deadline and holder.poll() is None:
            time.sleep(0.05)
        self.assertTrue(os.path.exists(marker), "the holder did not take the lock")
        status, log, err = self.run_once()
        self.assertEqual(status, 3, err)
        self.assertEqual(log, [])
        self.assertIn("another copy is already running on", err)
        holder.kill()
        holder.wait()
        status, log, err = self.run_once()
        self.assertEqual(status, 0, err)

    def test_a_backup_directory_that_is_a_link_stops_the_run_and_moves_nothing(self):
        # Wine shows a host link to a directory as a reparse point, as Windows
        # shows a junction: through it the backup set would be another
        # directory's files.
        elsewhere = os.path.join(self.tmp, "elsewhere")
        os.makedirs(elsewhere)
        os.symlink(elsewhere, self.home.backup_dir())
        with open(os.path.join(self.home.work_dir(), "daily.cds"), "wb") as f:
            f.write(b"ledger export of the day")
        status, log, err = self.run_once()
        self.assertTrue(any("is not a directory (a link or a file)" in line for line in log + err.splitlines()),
                        "\n".join(log) + err)
        self.assertEqual(os.listdir(elsewhere), [])
        self.assertTrue(os.path.isfile(os.path.join(self.home.work_dir(), "daily.cds")))

    def test_staging_loses_nothing(self):
        names = ["ملخص.cds", "قيد 12 أ.txt", "report 12.txt", "read only.txt", "held open.dat"]
        for n in names:
            with open(os.path.join(self.home.work_dir(), n), "wb") as f:
                f.write(n.encode("utf-8") * 10)
        os.chmod(os.path.join(self.home.work_dir(), "read only.txt"), 0o444)
        holder = subprocess.Popen(win("platform_tests.exe") + ["--hold", os.path.join(self.home.work_dir(),
                                                                                          "held open.dat")],
                                  stdout=subprocess.PIPE, text=True, env=self.env())
        self.addCleanup(lambda: (holder.poll() is None and holder.kill(), holder.wait(), holder.stdout.close()))
        self.assertEqual(holder.stdout.readline().strip(), "holding")

        status, log, err = self.run_once()
        # The held file stays where it is: the run ends in a warning that says so.
        self.assertEqual(status, 4, err)
        self.assertTrue(any("held open.dat" in line for line in log), "\n".join(log))
        self.assertTrue(self.wait_for_archive(), "the archiver wrote no archive")
        holder.kill()
        holder.wait()
        for n in names:
            where = [d for d in (self.home.work_dir(), self.home.backup_dir()) if os.path.isfile(os.path.join(d, n))]
            self.assertEqual(len(where), 1, "%s: %s" % (n, where))
            with open(os.path.join(where[0], n), "rb") as f:
                self.assertEqual(f.read(), n.encode("utf-8") * 10, n)
        self.assertFalse(os.path.exists(os.path.join(self.home.work_dir(), "held open.dat")) and
                         os.path.exists(os.path.join(self.home.backup_dir(), "held open.dat")))
        out = tempfile.mkdtemp(dir=self.tmp)
        packed = harness.seven_zip_extract(self.home.archive(), out)
        self.assertIn("ملخص.cds", packed)


# vsftpd with explicit TLS, shared with the Linux tests.
VsftpdTls = harness.VsftpdTls


class WindowsAgentOverTls(WindowsAgentCase):
    """The agent with TLS required, against vsftpd by host name: Schannel
    checks the certificate against the run's CA and the name localhost (it
    matches no IP address against a certificate)."""

    put_work_files = test_backup_run.BackupRun.put_work_files
    test_two_cycles_upload_an_archive_whose_tables_equal_the_database = \
        test_backup_run.BackupRun.test_two_cycles_upload_an_archive_whose_tables_equal_the_database

    max_rate = 0

    def setUp(self):
        super().setUp()
        self.ftp.stop()
        self.use_server(VsftpdTls(os.path.join(self.tmp, "ftps"), self.max_rate))

    def use_server(self, server):
        self.ftp = server
        self.addCleanup(server.stop)
        self.home.ftp_lines = ("host = localhost", "tls = require", "ca_file = Z:" + server.ca)
        self.home.write_conf(ftp_port=server.port)

    def tearDown(self):
        # Every command went over the encrypted control connection, and the
        # data connections too: vsftpd logs no plain command once TLS is up.
        log = self.ftp.protocol_log()
        if "OK LOGIN" in log:
            self.assertIn('"AUTH ', log)
            self.assertIn('"PROT P"', log)


class WindowsAgentOverThrottledTls(WindowsAgentOverTls):
    # 200 KB/s: the upload of the archive below takes seconds, so the server can be cut inside it.
    max_rate = 200 * 1024
    test_two_cycles_upload_an_archive_whose_tables_equal_the_database = None

    def test_an_upload_cut_is_resumed_over_tls_by_the_next_run(self):
        self.put_work_files()
        with open(os.path.join(self.home.work_dir(), "big.cds"), "wb") as f:
            f.write(os.urandom(1 << 20))
        status, log, err = self.run_once()
        self.assertEqual(status, 0, err)
        self.assertTrue(self.wait_for_archive(), "the archiver wrote no archive")
        with open(self.home.archive(), "rb") as f:
            archive = f.read()

        agent = subprocess.Popen(win("linkhub.exe") + ["--run-once", "--home", self.home.path, "--time-scale", "0.01"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=self.env())
        self.addCleanup(lambda: (agent.poll() is None and agent.kill(), agent.wait()))
        part = self.remote_file() + ".part"
        deadline = time.time() + 60
        while time.time() < deadline and agent.poll() is None and \
                not (os.path.exists(part) and os.path.getsize(part) > 0):
            time.sleep(0.02)
        # The server dies inside the upload: what its kernel held unread is lost with it.
        self.ftp.stop()
        out, err = agent.communicate(timeout=120)
        self.assertEqual(agent.returncode, 1, err)
        self.assertTrue(out.splitlines()[-1].startswith("run stopped by an error: "), out)
        sent = os.path.getsize(part)
        self.assertGreater(sent, 0)
        self.assertLess(sent, len(archive), "the upload ended before the cut")
        self.assertFalse(os.path.exists(self.remote_file()))

        self.use_server(VsftpdTls(self.ftp.root, self.max_rate))
        status, log, err = self.run_once()
        self.assertEqual(status, 0, err)
        self.assertIn("resume upload at byte %d of %d" % (sent, len(archive)), log)
        harness.assert_subsequence(self, log, ["ok done", "ok closed ", "حذف الملفات"])
        with open(self.remote_file(), "rb") as f:
            self.assertEqual(f.read(), archive)
        self.assertFalse(os.path.exists(part))
        self.assertTrue(harness.seven_zip_test(self.remote_file()))

if __name__ == "__main__":
    unittest.main()
