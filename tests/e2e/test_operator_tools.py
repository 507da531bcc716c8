"""The operator's tools against real servers: `--check` and `--dry-run` tell
the truth and leave the agent's directory and the server as they were (every
file hashed before and after); `verify` and `restore` on a good archive of
linkhub-pack, a damaged one and with a wrong password."""
import hashlib
import os
import shutil
import struct
import subprocess
import tempfile
import time
import unittest
import zipfile

from harness import (AGENT, ARCHIVE_PASSWORD, FTP_PASSWORD, PACK, AgentTestCase, Home, HttpReceiver, VsftpdTls,
                     cds_make, free_port)

CHECKS = ["settings", "LocalUp.Dat", "SyncData.Dat", "database", "table gnledger", "table items", "ftp",
          "customer directory", "tls", "archiver", "free space"]


def tree_hashes(root):
    """Every entry below `root`: a file's SHA-256, a link's target, a directory's presence."""
    out = {}
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(top, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                out[rel] = "link " + os.readlink(path)
            elif os.path.isdir(path):
                out[rel] = "dir"
            else:
                with open(path, "rb") as f:
                    out[rel] = hashlib.sha256(f.read()).hexdigest()
    return out


def check_lines(stdout):
    """{check name: (verdict, text)} from `linkhub --check`."""
    got = {}
    for line in stdout.splitlines():
        verdict, _, rest = line.partition(" ")
        name, _, text = rest.strip().partition(": ")
        got[name] = (verdict, text)
    return got


class ToolsTestCase(AgentTestCase):
    agent = [AGENT]

    def tool(self, *args, home=None):
        r = subprocess.run(self.agent + list(args) + ["--home", (home or self.home).path], capture_output=True,
                           text=True, env=self.env(), timeout=120)
        return r.returncode, r.stdout, r.stderr

    def assert_unchanged(self, run):
        """`run` leaves the agent's directory and the server's files as they were."""
        before = (tree_hashes(self.home.path), tree_hashes(self.ftp.root))
        result = run()
        self.assertEqual(tree_hashes(self.home.path), before[0], "the agent's directory changed")
        self.assertEqual(tree_hashes(self.ftp.root), before[1], "the server's files changed")
        return result

    def assert_no_secret(self, *texts):
        for text in texts:
            for secret in (FTP_PASSWORD, ARCHIVE_PASSWORD, self.db.env["PASSWORD"]):
                self.assertNotIn(secret, text)


class Check(ToolsTestCase):

    def setUp(self):
        super().setUp()
        with open(os.path.join(self.home.work_dir(), "daily.cds"), "wb") as f:
            f.write(b"ledger export of the day")

    def test_all_pass_and_nothing_changes(self):
        status, out, err = self.assert_unchanged(lambda: self.tool("--check"))
        self.assertEqual(status, 0, out + err)
        got = check_lines(out)
        self.assertEqual(list(got), CHECKS, out)
        for name in CHECKS:
            self.assertEqual(got[name][0], "ok", out)
        self.assertIn(self.db.name, got["database"][1])
        self.assertIn("rar.exe", got["archiver"][1])
        self.assert_no_secret(out, err)

    def test_tls_is_told_as_used_and_its_memory_is_not_written(self):
        # A run with "tls = try" remembers a server that did TLS (ftp-tls-servers);
        # the check holds a remembered server to it but writes nothing.
        self.ftp = VsftpdTls(os.path.join(self.tmp, "ftps"))
        self.addCleanup(self.ftp.stop)
        for mode, told in (("require", "required and used"), ("try", "used (tls = try)")):
            with self.subTest(mode):
                self.home.ftp_lines = ("host = localhost", "tls = " + mode, "ca_file = " + self.ftp.ca)
                self.home.write_conf(ftp_port=self.ftp.port)
                status, out, err = self.assert_unchanged(lambda: self.tool("--check"))
                self.assertEqual(status, 0, out + err)
                self.assertEqual(check_lines(out)["tls"], ("ok", told), out)
                self.assertEqual(check_lines(out)["customer directory"][0], "ok", out)

    def test_each_fault_fails_its_own_line(self):
        def wrong_db_password(home):
            m = dict(self.db.env)
            m["PASSWORD"] = "not-the-password"
            home.mysql = m
            home.write_conf()

        def ftp_down(home):
            home.write_conf(ftp_port=free_port())

        def ftp_login_refused(home):
            home.write_conf(ftp_password="not-the-ftp-password")

        def archiver_missing(home):
            home.write_conf(program="no-such-archiver.exe")

        def archiver_ignores_env(home):
            # A third-party archiver handed the password the bundled one's way
            # (in the environment) packs without it.
            path = os.path.join(home.path, "plain-zip")
            with open(path, "w") as f:
                f.write('#!/bin/sh\nshift; shift; out="$1"; shift\n'
                        'exec python3 -c "import sys, zipfile; z = zipfile.ZipFile(sys.argv[1], \'w\'); '
                        '[z.write(p, p.split(\'/\')[-1]) for p in sys.argv[2:]]" "$out" "$@"\n')
            os.chmod(path, 0o755)
            home.write_conf(program="plain-zip")

        def remove(rel):
            return lambda home: os.unlink(os.path.join(home.path, rel))

        def tls(mode):
            def apply(home):
                home.ftp_lines = ("host = 127.0.0.1", "tls = " + mode)
                home.write_conf()
            return apply

        db = {"database", "table gnledger", "table items"}
        ftp = {"ftp", "customer directory", "tls"}
        # fault -> the lines that fail (and nothing else), the line that says why, and what it says
        cases = [
            ("wrong database password", wrong_db_password, db, "database", "Access denied"),
            ("FTP server down", ftp_down, ftp, "ftp", "127.0.0.1"),
            ("FTP login refused", ftp_login_refused, ftp, "ftp", "530"),
            ("TLS required, the server has none", tls("require"), ftp, "ftp", "FTP login"),
            ("TLS tried, the server has none", tls("try"), set(), "tls", "offers none"),
            ("archiver missing", archiver_missing, {"archiver"}, "archiver", "no-such-archiver.exe"),
            ("archiver ignores the password route", archiver_ignores_env, {"archiver"}, "archiver", "does not open"),
            ("LocalUp.Dat missing", remove("client/LocalUp.Dat"), {"LocalUp.Dat"} | db, "LocalUp.Dat", "missing"),
            ("SyncData.Dat missing", remove("client/SyncData.Dat"), {"SyncData.Dat"}, "SyncData.Dat", "missing"),
            ("linkhub.conf missing", remove("linkhub.conf"), {"settings", "archiver"} | db | ftp, "settings",
             "missing"),
        ]
        for label, fault, failing, line, reason in cases:
            with self.subTest(label):
                base = tempfile.mkdtemp(dir=self.tmp)
                home = Home(base, self.db.name, ftp_port=self.ftp.port, mysql=self.db.env)
                fault(home)
                before = (tree_hashes(home.path), tree_hashes(self.ftp.root))
                status, out, err = self.tool("--check", home=home)
                self.assertEqual((tree_hashes(home.path), tree_hashes(self.ftp.root)), before)
                self.assertEqual(status, 1 if failing else 0, out + err)
                got = check_lines(out)
                self.assertEqual(list(got), CHECKS, out)
                self.assertEqual({name for name, (verdict, _) in got.items() if verdict != "ok"}, failing, out)
                self.assertIn(reason, got[line][1], out)
                self.assert_no_secret(out, err)


class DryRun(ToolsTestCase):

    def setUp(self):
        super().setUp()
        self.http = HttpReceiver()
        self.addCleanup(self.http.stop)
        self.extra = [
            "[notify]", "start_url = " + self.http.url("/start"), "success_url = " + self.http.url("/success"),
            "failure_url = " + self.http.url("/failure"),
            "[status]", "metrics_file = metrics.prom", "[log]", "file = agent.log"]
        self.home.write_conf(extra=self.extra)
        self.work_file = os.path.join(self.home.work_dir(), "daily.cds")
        with open(self.work_file, "wb") as f:
            f.write(b"ledger export of the day")

    def dry_run(self):
        status, out, err = self.assert_unchanged(lambda: self.tool("--dry-run"))
        self.assertEqual(self.http.requests(), [], "a dry run announced something")
        self.assert_no_secret(out, err)
        return status, out.splitlines(), err

    def test_build_says_what_it_would_stage_export_and_pack(self):
        status, lines, err = self.dry_run()
        self.assertEqual(status, 0, "\n".join(lines) + err)
        text = "\n".join(lines)
        self.assertIn("the archive %s.r is not on the server" % self.db.name, lines)
        self.assertIn("would stage %s into the backup set" % self.work_file, lines)
        self.assertIn("would export gnledger and items of the mysql database %s (gnledger 5 rows, items 3 rows)"
                      % self.db.name, text)
        self.assertIn("would start the archiver: ", text)
        self.assertIn("-p***** " + self.home.archive(), text)

    def test_waiting_archive_says_what_it_would_upload(self):
        # A real run builds the archive that waits for the next run's upload.
        r = subprocess.run(self.agent + ["--run-once", "--home", self.home.path, "--time-scale", "0.01"],
                           capture_output=True, text=True, env=self.env(), timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(self.wait_for_archive())
        self.http.requests()
        with open(self.work_file, "wb") as f:
            f.write(b"the next day's export")

        status, lines, err = self.dry_run()
        self.assertEqual(status, 0, "\n".join(lines) + err)
        size = os.path.getsize(self.home.archive())
        self.assertIn("would upload %s (%d bytes) to 127.0.0.1:%d/public_html/cust/videruve/ as %s.r.part, renamed "
                      "to %s.r once complete" % (self.home.archive(), size, self.ftp.port, self.db.name, self.db.name),
                      lines)
        self.assertIn("would stage %s into the backup set" % self.work_file, lines)
        self.assertFalse(os.path.exists(self.remote_file()))

        # Outside [ftp] upload_hours the archive waits, and nothing is staged beside it.
        hour = time.localtime().tm_hour
        hours = "%02d-%02d" % ((hour + 2) % 24, (hour + 3) % 24)
        self.home.ftp_lines = type(self.home).ftp_lines + ("upload_hours = " + hours,)
        self.home.write_conf(extra=self.extra)
        status, lines, err = self.dry_run()
        self.assertEqual(status, 0, "\n".join(lines) + err)
        self.assertIn("would upload nothing now: uploads wait for %s:00-%s:00 ([ftp] upload_hours); %s waits for them"
                      % (hours[:2], hours[3:], self.home.archive()), lines)
        self.assertFalse(any(line.startswith("would upload " + self.home.archive()) or line.startswith("would stage") for line in lines),
                         lines)
        self.home.ftp_lines = type(self.home).ftp_lines
        self.home.write_conf(extra=self.extra)

        # The archive on the server (not yet taken): the run would wait.
        shutil.copy(self.home.archive(), self.remote_file())
        status, lines, err = self.dry_run()
        self.assertEqual(status, 0, "\n".join(lines) + err)
        self.assertIn("would wait: the local archive %s is sent once the server's copy is gone" % self.home.archive(),
                      lines)

    def test_an_archive_not_ours_would_be_set_aside_and_a_new_one_built(self):
        os.makedirs(self.home.backup_dir())
        with zipfile.ZipFile(self.home.archive(), "w") as z:
            z.writestr("gnledger.cds", b"packed without a password")
        status, lines, err = self.dry_run()
        self.assertEqual(status, 0, "\n".join(lines) + err)
        self.assertTrue(any(line.startswith("would set the local archive aside, it is not one to upload (")
                            for line in lines), lines)
        self.assertIn("would stage %s into the backup set" % self.work_file, lines)
        self.assertTrue(any(line.startswith("would start the archiver: ") for line in lines), lines)
        self.assertFalse(any(line.startswith("would upload") for line in lines), lines)

    def test_a_run_that_would_fail_exits_1(self):
        self.home.write_conf(ftp_password="not-the-ftp-password")
        status, lines, err = self.dry_run()
        self.assertEqual(status, 1)
        self.assertTrue(any(line.startswith("would stop: the server cannot be used: ") and "530" in line
                            for line in lines), lines)


def entry_data_offset(archive, name):
    """Where the entry's stored bytes start (after its local header)."""
    with zipfile.ZipFile(archive) as z:
        info = z.getinfo(name)
    with open(archive, "rb") as f:
        f.seek(info.header_offset)
        header = f.read(30)
    name_len, extra_len = struct.unpack("<HH", header[26:30])
    return info.header_offset + 30 + name_len + extra_len, info.compress_size


class VerifyRestore(unittest.TestCase):
    """No server needed: the archive is made here by linkhub-pack."""
    agent = [AGENT]
    pack = [PACK]
    # Where the restore goes: a name that is no plain ASCII on any system.
    restored = os.path.join("restored", "مستعاد here")

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="linkhub-tools-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.home = Home(self.tmp, "branchdb")
        src = os.path.join(self.tmp, "set")
        os.mkdir(src)
        fields = [{"name": "act_no", "type": "int32", "size": 4}, {"name": "descr", "type": "string", "size": 40}]
        cds_make({"fields": fields, "rows": [[i, "قيد %d" % i] for i in range(1, 8)]},
                 os.path.join(src, "gnledger.cds"))
        cds_make({"fields": fields, "rows": [[i, "صنف %d" % i] for i in range(1, 4)]}, os.path.join(src, "items.cds"))
        with open(os.path.join(src, "daily.cds"), "wb") as f:
            f.write(os.urandom(5000))
        self.files = {}
        for name in os.listdir(src):
            with open(os.path.join(src, name), "rb") as f:
                self.files[name] = f.read()
        self.archive = os.path.join(self.tmp, "branchdb.r")
        r = subprocess.run(self.pack + ["a", "-p" + ARCHIVE_PASSWORD, self.archive, os.path.join(src, "*.cds")],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)

    def run_tool(self, *args):
        r = subprocess.run(self.agent + ["--home", self.home.path] + list(args), capture_output=True, text=True,
                           timeout=120)
        self.assertNotIn(ARCHIVE_PASSWORD, r.stdout + r.stderr)
        return r.returncode, r.stdout, r.stderr

    def test_good_archive_verifies_and_restores_byte_for_byte(self):
        status, out, err = self.run_tool("verify", self.archive)
        self.assertEqual(status, 0, out + err)
        self.assertIn("gnledger: 7 rows", out.splitlines())
        self.assertIn("items: 3 rows", out.splitlines())

        out_dir = os.path.join(self.tmp, self.restored)
        status, out, err = self.run_tool("restore", self.archive, out_dir)
        self.assertEqual(status, 0, out + err)
        got = {}
        for name in os.listdir(out_dir):
            with open(os.path.join(out_dir, name), "rb") as f:
                got[name] = f.read()
        self.assertEqual(got, self.files)

        # Never over what is there: a directory that holds anything is refused, untouched.
        before = tree_hashes(out_dir)
        status, out, err = self.run_tool("restore", self.archive, out_dir)
        self.assertEqual(status, 1)
        self.assertIn("is not empty", err)
        self.assertEqual(tree_hashes(out_dir), before)

    def test_a_tool_used_wrongly_is_a_usage_error(self):
        alone = "--check, --dry-run, verify and restore each go alone"
        for args, why in ((["verify"], "verify takes one archive"),
                          (["verify", self.archive, "extra"], "verify takes one archive"),
                          (["restore", self.archive], "restore takes an archive and a directory"),
                          (["--check", "--dry-run"], alone), (["--check", "--run-once"], alone),
                          (["--dry-run", "--status"], alone), (["verify", self.archive, "--check"], alone)):
            with self.subTest(args):
                status, out, err = self.run_tool(*args)
                self.assertEqual(status, 2, out + err)
                self.assertIn(why, err)

    def test_damaged_archive_and_wrong_password_fail_naming_the_entry(self):
        offset, size = entry_data_offset(self.archive, "items.cds")
        damaged = os.path.join(self.tmp, "damaged.r")
        with open(self.archive, "rb") as f:
            data = bytearray(f.read())
        data[offset + 18 + (size - 28) // 2] ^= 0x01  # inside the encrypted bytes, after salt and verifier
        with open(damaged, "wb") as f:
            f.write(data)

        status, out, err = self.run_tool("verify", damaged)
        self.assertEqual(status, 1, out + err)
        self.assertIn("items.cds", err)
        self.assertIn("authentication code", err)
        out_dir = os.path.join(self.tmp, "from-damaged")
        status, out, err = self.run_tool("restore", damaged, out_dir)
        self.assertEqual(status, 1, out + err)
        self.assertIn("items.cds", err)
        self.assertFalse(os.path.exists(out_dir), "a failed restore left files behind")

        self.home.write_conf(archive_password="not-the-password")
        for args in (["verify", self.archive], ["restore", self.archive, os.path.join(self.tmp, "wrong")]):
            with self.subTest(args[0]):
                status, out, err = self.run_tool(*args)
                self.assertEqual(status, 1, out + err)
                self.assertIn("password", err)
                self.assertNotIn("not-the-password", err)


if __name__ == "__main__":
    unittest.main()
