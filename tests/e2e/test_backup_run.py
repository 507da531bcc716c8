"""A backup run of the agent binary, end to end: FTP check, upload and
clean-up, staging, export and compression against real servers."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import (AgentTestCase, assert_subsequence, cds_dump, seven_zip_extract, seven_zip_test)


def db_rows(db, table):
    if table == "gnledger":
        q = ("SELECT act_no, act_date, amount, descr, DATE_FORMAT(posted, '%Y-%m-%dT%H:%i:%s.000') "
             "FROM gnledger ORDER BY act_no")
    else:
        q = "SELECT mt_no, name, price, qty FROM items ORDER BY mt_no"
    return db.sql(q)


def file_rows(path):
    return [[str(v) for v in row] for row in cds_dump(path)["rows"]]


class BackupRun(AgentTestCase):

    def put_work_files(self):
        files = {"daily.cds": b"ledger export of the day", "report 12.txt": b"not a dataset",
                 "ملخص.cds": "ملخص".encode("utf-8") * 100}
        for name, data in files.items():
            with open(os.path.join(self.home.work_dir(), name), "wb") as f:
                f.write(data)
        return files

    def test_two_cycles_upload_an_archive_whose_tables_equal_the_database(self):
        files = self.put_work_files()

        status, log, err = self.run_once()
        self.assertEqual(status, 0, err)
        assert_subsequence(self, log, ["start timer", "", "start slide show", "", "check internet ",
                                       "file not exist on internet", "not exist local file", "نءسخ الملفات",
                                       "", "open mysql", "add gnledger", "add items", "files compress"])
        self.assertTrue(self.wait_for_archive(), "the archiver wrote no archive")
        self.assertEqual(os.listdir(self.home.work_dir()), ["backup"])
        self.assertFalse(os.path.exists(self.remote_file()))
        with open(os.path.join(self.home.path, "zfilnm.txt"), "rb") as f:
            last = f.read().decode("utf-8")
        self.assertEqual(last, "ملخص.cds\r\n", "the last staged entry in folder order")

        status, log, err = self.run_once()
        self.assertEqual(status, 0, err)
        assert_subsequence(self, log, ["file not exist on internet", "local file exist", "", "now upload",
                                       "connet to internet", "cnnected", "move to alpha", "start upload", "ok done",
                                       "ok closed ", "حذف الملفات", "تم حذف جميع الملفات", "not exist local file"])
        remote = self.remote_file()
        self.assertTrue(os.path.isfile(remote))
        self.assertFalse(os.path.exists(remote + ".part"))
        self.assertTrue(seven_zip_test(remote))
        self.assertFalse(seven_zip_test(remote, "wrong"))

        out = tempfile.mkdtemp(dir=self.tmp)
        names = seven_zip_extract(remote, out)
        self.assertEqual(names, sorted(["daily.cds", "gnledger.cds", "items.cds", "ملخص.cds"]))
        for table in ("gnledger", "items"):
            self.assertEqual(file_rows(os.path.join(out, table + ".cds")), db_rows(self.db, table), table)
        for name in ("daily.cds", "ملخص.cds"):
            with open(os.path.join(out, name), "rb") as f:
                self.assertEqual(f.read(), files[name])

        # The kept copy is the uploaded archive, named after the last staged entry and the upload's time.
        bak = os.listdir(os.path.join(self.home.backup_dir(), "bak"))
        self.assertEqual(len(bak), 1, bak)
        self.assertRegex(bak[0], "^" + re.escape(last.rstrip("\r\n")) + r"\.\d{8}T\d{6}Z\.r$")
        kept = os.path.join(self.home.backup_dir(), "bak", bak[0])
        with open(kept, "rb") as a, open(remote, "rb") as b:
            self.assertEqual(a.read(), b.read())
        # A staged file that is in no archive is never deleted.
        self.assertTrue(os.path.isfile(os.path.join(self.home.backup_dir(), "report 12.txt")))
        self.assertFalse(os.path.exists(self.home.archive()))

    def test_no_internet_touches_nothing(self):
        self.ftp.stop()
        self.put_work_files()
        before = sorted(os.listdir(self.home.work_dir()))
        status, log, err = self.run_once()
        self.assertEqual(status, 1, "no connection: the state is failing\n" + err)
        self.assertEqual(log[-1], "no internet")
        assert_subsequence(self, log, ["start timer", "", "start slide show", "", "check internet ", "no internet"])
        self.assertEqual(sorted(os.listdir(self.home.work_dir())), before)

    def test_archive_on_the_server_and_locally_starts_nothing(self):
        self.put_work_files()
        os.makedirs(self.home.backup_dir())
        for path in (self.home.archive(), self.remote_file()):
            with open(path, "wb") as f:
                f.write(b"archive")
        status, log, err = self.run_once()
        self.assertEqual(status, 0, err)
        self.assertEqual(log[-2:], ["file exist on internet", "start upload"])
        self.assertEqual(len(os.listdir(self.home.work_dir())), 4)
        with open(self.remote_file(), "rb") as f:
            self.assertEqual(f.read(), b"archive")

    def test_working_directory_with_only_backup_exports_nothing(self):
        os.makedirs(self.home.backup_dir())
        status, log, err = self.run_once()
        self.assertEqual(status, 0, err)
        self.assertIn(self.home.backup_dir(), log)
        self.assertNotIn("open mysql", log)
        self.assertNotIn("files compress", log)
        self.assertFalse(os.path.exists(os.path.join(self.home.backup_dir(), "gnledger.cds")))
        with open(os.path.join(self.home.path, "zfilnm.txt"), "rb") as f:
            self.assertEqual(f.read(), b"backup\r\n")

    def test_ftp_down_then_up_loses_nothing(self):
        files = self.put_work_files()
        self.ftp.stop()
        status, log, _ = self.run_once()
        self.assertEqual(log[-1], "no internet")
        from harness import FtpServer
        self.ftp = FtpServer(os.path.join(self.tmp, "ftp"), self.home.ftp_port)
        self.addCleanup(self.ftp.stop)
        status, log, err = self.run_once()
        self.assertEqual(status, 0, err)
        self.assertIn("files compress", log)
        self.assertTrue(self.wait_for_archive())
        status, log, err = self.run_once()
        self.assertIn("ok done", log)
        out = tempfile.mkdtemp(dir=self.tmp)
        self.assertIn("daily.cds", seven_zip_extract(self.remote_file(), out))

    def test_upload_cut_keeps_the_backup_set_and_the_next_run_completes_it(self):
        from harness import FtpServer
        files = self.put_work_files()
        big = os.urandom(3 << 20)  # an archive of a few MiB, so that the cut lands inside it
        with open(os.path.join(self.home.work_dir(), "big.cds"), "wb") as f:
            f.write(big)
        status, log, err = self.run_once()
        self.assertEqual(status, 0, err)
        self.assertTrue(self.wait_for_archive())
        with open(self.home.archive(), "rb") as f:
            archive = f.read()

        self.ftp.stop()
        self.ftp = FtpServer(os.path.join(self.tmp, "ftp"), self.home.ftp_port, ["--drop-after", "1000000"])
        self.addCleanup(self.ftp.stop)
        status, log, err = self.run_once()
        self.assertEqual(status, 1, "a transfer that failed leaves the run with its error")
        assert_subsequence(self, log, ["local file exist", "now upload", "start upload"])
        self.assertTrue(log[-1].startswith("run stopped by an error: "), log[-1])
        self.assertNotIn("حذف الملفات", log)
        self.assertFalse(os.path.exists(self.remote_file()), "the final name never holds a partial archive")
        self.assertTrue(os.path.exists(self.remote_file() + ".part"))
        self.assertTrue(os.path.isfile(self.home.archive()))
        self.assertTrue(os.path.isfile(os.path.join(self.home.backup_dir(), "daily.cds")))

        self.ftp.stop()
        self.ftp = FtpServer(os.path.join(self.tmp, "ftp"), self.home.ftp_port)
        self.addCleanup(self.ftp.stop)
        status, log, err = self.run_once()
        self.assertEqual(status, 0, err)
        self.assertTrue(any(line.startswith("resume upload at byte ") for line in log), log)
        assert_subsequence(self, log, ["ok done", "ok closed ", "حذف الملفات"])
        with open(self.remote_file(), "rb") as f:
            self.assertEqual(f.read(), archive)
        self.assertFalse(os.path.exists(self.remote_file() + ".part"))

    def test_database_down_then_up(self):
        self.put_work_files()
        self.home.write_conf(mysql_port=1)  # nothing listens there
        status, log, err = self.run_once()
        self.assertEqual(status, 1, "an error that leaves the run ends --run-once with 1")
        self.assertIn("open mysql", log)
        self.assertNotIn("add gnledger", log)
        self.assertTrue(log[-1].startswith("run stopped by an error: "), log[-1])
        self.assertTrue(err.strip(), "the error is said on standard error")
        self.assertFalse(os.path.exists(os.path.join(self.home.backup_dir(), "gnledger.cds")))
        # The staged files wait in the backup set; the next run builds their archive.
        self.assertTrue(os.path.isfile(os.path.join(self.home.backup_dir(), "daily.cds")))
        self.home.write_conf()
        status, log, err = self.run_once()
        self.assertEqual(status, 0, err)
        assert_subsequence(self, log, ["the backup set still holds files of an earlier run", "open mysql",
                                       "add gnledger", "add items", "files compress"])
        self.assertTrue(self.wait_for_archive())
        out = tempfile.mkdtemp(dir=self.tmp)
        self.assertEqual(seven_zip_extract(self.home.archive(), out),
                         sorted(["daily.cds", "gnledger.cds", "items.cds", "ملخص.cds"]))


class DiskFull(AgentTestCase):
    ledger_rows = 20000  # about 1.5 MB of dataset file

    def test_disk_full_while_exporting_then_space_again(self):
        work = self.home.work_dir()
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=400k", "tmpfs", work], capture_output=True, text=True)
        if r.returncode != 0:
            if os.geteuid() == 0:
                self.fail("cannot mount a small tmpfs: " + r.stderr)
            self.skipTest("mounting a tmpfs needs root")
        self.addCleanup(subprocess.run, ["umount", "-l", work])
        with open(os.path.join(work, "daily.cds"), "wb") as f:
            f.write(b"x" * 1000)
        # No free-space margin: the export itself runs into the full disk.
        self.home.write_conf(extra=["min_free_mb = 0"])

        status, log, err = self.run_once()
        self.assertEqual(status, 1)
        self.assertIn("no space left on device", log[-1])
        self.assertTrue(log[-1].startswith("run stopped by an error: "))
        backup = self.home.backup_dir()
        self.assertEqual(sorted(n for n in os.listdir(backup)), ["bak", "daily.cds"],
                         "no half dataset file, no temporary file")

        subprocess.run(["mount", "-o", "remount,size=64m", work], check=True)
        status, log, err = self.run_once()
        self.assertEqual(status, 0, err)
        assert_subsequence(self, log, ["the backup set still holds files of an earlier run", "add gnledger",
                                       "add items", "files compress"])
        self.assertTrue(self.wait_for_archive())
        status, log, err = self.run_once()
        self.assertIn("ok done", log)
        out = tempfile.mkdtemp(dir=self.tmp)
        self.assertEqual(seven_zip_extract(self.remote_file(), out), ["daily.cds", "gnledger.cds", "items.cds"])
        self.assertEqual(file_rows(os.path.join(out, "gnledger.cds")), db_rows(self.db, "gnledger"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
