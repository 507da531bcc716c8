"""Nothing the branch puts into its working directory is lost.

A "vendor" collects and unpacks every archive the agent uploads, between the
agent's runs. At the end every byte of every file put into the working
directory is either still on the branch machine (under the working directory)
or inside a collected archive, and nothing outside the working directory
changed or was archived. One row per way the branch's data used to be lost.
"""
import fcntl
import hashlib
import os
import random
import shutil
import signal
import subprocess
import time
import unittest

from harness import AGENT, AgentTestCase, Home, cds_dump, seven_zip_extract


def digest(data):
    return hashlib.sha256(data).hexdigest()


def file_digests(root, skip=()):
    """sha256 of every regular file under `root` (links are not followed)."""
    found = set()
    for dirpath, dirnames, filenames in os.walk(os.fsencode(root)):
        dirnames[:] = [d for d in dirnames if os.path.join(dirpath, d) not in skip]
        for name in filenames:
            path = os.path.join(dirpath, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    found.add(digest(f.read()))
    return found


# An archiver that takes two seconds before it packs, and notes when two run at once.
SLOW_ARCHIVER = """#!/bin/sh
d=$(dirname "$0")
mkdir "$d/archiver-running" 2>/dev/null || echo overlap >> "$d/overlap.txt"
sleep 2
"$d/rar.exe" "$@"
s=$?
rmdir "$d/archiver-running" 2>/dev/null
exit $s
"""


class Row:
    def __init__(self, fault, puts=(), grow_after_first=None, collected=(), slow=False, nofile=None,
                 alter_first_archive=False):
        self.fault = fault
        self.puts = puts                      # [(run index, name bytes, content bytes)]
        self.grow_after_first = grow_after_first  # (name, appended bytes) once the first archive is there
        self.collected = collected            # names whose content must end in a collected archive
        self.slow = slow                      # a slow archiver, runs started without waiting for it
        self.nofile = nofile                  # the agent (and so its archiver) runs under this open-file limit
        self.alter_first_archive = alter_first_archive  # a byte of the first archive's encrypted data changes


# Most of an archive of this is its encrypted data.
INCOMPRESSIBLE = random.Random(5).randbytes(300000)


def rows(database):
    r = database.encode()
    return [
        Row("same name staged twice", puts=[
            (0, b"notes.txt", b"MONDAY"), (0, b"data.cds", b"data of monday"),
            (1, b"notes.txt", b"TUESDAY"), (1, b"data.cds", b"data of tuesday")],
            collected=[b"data of monday", b"data of tuesday"]),
        Row("reserved names", puts=[
            (0, b"gnledger.cds", b"the branch's own gnledger.cds"), (0, b"items.cds", b"the branch's items.cds"),
            (0, r + b".r", b"the branch's file named like the archive")],
            collected=[b"the branch's own gnledger.cds", b"the branch's items.cds"]),
        Row("temporary-name look-alike", puts=[(0, b".notes.tmp-abcd1234", b"looks temporary, is not")]),
        Row("growing file", puts=[(0, b"grow.cds", b"first part;")], grow_after_first=(b"grow.cds", b"second part"),
            collected=[b"first part;second part"]),
        Row("late archiver", puts=[(0, b"a.cds", b"first"), (1, b"b.cds", b"second"), (2, b"c.cds", b"third")],
            collected=[b"first", b"second", b"third"], slow=True),
        Row("archive altered after packing", puts=[(0, b"noise.cds", INCOMPRESSIBLE)],
            alter_first_archive=True, collected=[INCOMPRESSIBLE]),
        Row("more files than the open-file limit", nofile=48,
            puts=[(0, b"many %03d.cds" % i, b"file %d" % i) for i in range(100)],
            collected=[b"file %d" % i for i in range(100)]),
        Row("case of the extension", puts=[(0, b"REPORT.CDS", b"upper case"), (0, b"Mixed.Cds", b"mixed case")],
            collected=[b"upper case", b"mixed case"]),
        Row("names", puts=[
            (0, b"  spaced.cds", b"blanks around"), (0, b".hidden.cds", b"hidden"),
            (0, b"caf\xe9.cds", b"latin-1 name"), (0, b"bad\nname.cds", b"line break")],
            collected=[b"blanks around", b"hidden", b"latin-1 name", b"line break"]),
    ]


class NoLoss(AgentTestCase):

    def setUp(self):
        super().setUp()
        self.outside = os.path.join(self.tmp, "outside")
        os.mkdir(self.outside)
        with open(os.path.join(self.outside, "secret.cds"), "wb") as f:
            f.write(b"outside the working directory")
        self.collected = os.path.join(self.tmp, "collected")
        os.mkdir(self.collected)
        self.collections = 0

    def run_once(self, scale="0.01", timeout=120, nofile=None):
        # Names are bytes: a log line may hold any of them.
        limit = ["prlimit", "--nofile=%d:%d" % (nofile, nofile)] if nofile else []
        r = subprocess.run(limit + [AGENT, "--run-once", "--home", self.home.path, "--time-scale", scale],
                           capture_output=True, env=self.env(), timeout=timeout)
        return (r.returncode, r.stdout.decode("utf-8", "replace").splitlines(),
                r.stderr.decode("utf-8", "replace"))

    def put(self, name, data):
        with open(os.path.join(os.fsencode(self.home.work_dir()), name), "wb") as f:
            f.write(data)

    def archiver_busy(self):
        lock = os.path.join(self.home.path, "archiver.lock")
        if not os.path.exists(lock):
            return False
        with open(lock, "rb") as f:
            try:
                fcntl.flock(f, fcntl.LOCK_SH | fcntl.LOCK_NB)
                return False
            except BlockingIOError:
                return True

    def wait_archiver(self, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline and (self.archiver_busy() or
                                          os.path.isdir(os.path.join(self.home.path, "archiver-running"))):
            time.sleep(0.05)
        # An archiver the agent does not watch (older builds): its archive shows that it ended.
        if not os.path.exists(os.path.join(self.home.path, "archiver.result")):
            self.wait_for_archive(timeout=10)

    def vendor_collects(self):
        remote = self.remote_file()
        if os.path.isfile(remote):
            self.collections += 1
            kept = os.path.join(self.collected, "%d.r" % self.collections)
            os.rename(remote, kept)
            seven_zip_extract(kept, os.path.join(self.collected, str(self.collections)))

    def cycle(self, runs, row=None):
        for i in range(runs):
            for when, name, data in (row.puts if row else ()):
                if when == i:
                    self.put(name, data)
            status, log, err = self.run_once(nofile=row.nofile if row else None)
            self.assertIn(status, (0, 1), err)
            if row and row.slow and i < 2:
                continue  # the next run comes while the archiver still works
            self.wait_archiver()
            if row and row.alter_first_archive and i == 0:
                # As a bad disk or a meddler would: the password verifiers stay right.
                with open(self.home.archive(), "r+b") as f:
                    f.seek(os.path.getsize(self.home.archive()) // 2)
                    b = f.read(1)
                    f.seek(-1, os.SEEK_CUR)
                    f.write(bytes([b[0] ^ 0x20]))
            if row and row.grow_after_first and i == 0:
                name, more = row.grow_after_first
                with open(os.path.join(os.fsencode(self.home.backup_dir()), name), "ab") as f:
                    f.write(more)
            self.vendor_collects()

    def on_machine(self):
        return file_digests(self.home.work_dir(), skip={os.fsencode(os.path.join(self.home.backup_dir(), "bak"))})

    def in_archives(self):
        return file_digests(self.collected)

    def test_every_byte_is_on_the_machine_or_in_a_collected_archive(self):
        failed = []
        only = os.environ.get("LINKHUB_NO_LOSS_ROW")
        for row in rows(self.db.name):
            if only and row.fault != only:
                continue
            with self.subTest(fault=row.fault):
                try:
                    self.run_row(row)
                except AssertionError as e:
                    failed.append(row.fault)
                    raise e
        if failed:
            print("rows failing: " + ", ".join(failed))

    def run_row(self, row):
        self.reset_home()
        if row.slow:
            path = os.path.join(self.home.path, "slow-rar")
            with open(path, "w") as f:
                f.write(SLOW_ARCHIVER)
            os.chmod(path, 0o755)
            self.set_program("slow-rar")
        self.cycle(5, row)
        self.wait_archiver()
        on_machine, archived = self.on_machine(), self.in_archives()
        # Each file put is a file of its own, even when a later one has its name.
        expected = []
        for _, name, data in row.puts:
            if row.grow_after_first and name == row.grow_after_first[0]:
                data += row.grow_after_first[1]
            expected.append((name, data))
        for name, data in expected:
            self.assertIn(digest(data), on_machine | archived, "lost: %r %r" % (name, data))
        for data in row.collected:
            self.assertIn(digest(data), archived, "never reached the vendor: %r" % data)
        self.assertFalse(os.path.exists(os.path.join(self.home.path, "overlap.txt")), "two archivers ran at once")
        if row.slow:
            self.set_program("rar.exe")

    def reset_home(self):
        for path in (self.home.work_dir(), self.collected):
            shutil.rmtree(path, ignore_errors=True)
            os.makedirs(path)
        for name in ("zfilnm.txt", "upload.state", "archiver.result", "archiver.log", "overlap.txt"):
            try:
                os.unlink(os.path.join(self.home.path, name))
            except FileNotFoundError:
                pass
        for name in os.listdir(self.ftp.remote_dir()):
            os.unlink(os.path.join(self.ftp.remote_dir(), name))

    def set_program(self, program):
        conf = os.path.join(self.home.path, "linkhub.conf")
        with open(conf) as f:
            lines = [("program = " + program) if line.startswith("program = ") else line for line in f.read().splitlines()]
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")

    def collected_files(self, name):
        found = []
        for dirpath, _, filenames in os.walk(self.collected):
            found += [os.path.join(dirpath, n) for n in filenames if n == name]
        return found

    def test_a_table_emptied_after_a_failed_archiver_is_archived_empty(self):
        # The archiver fails: the exported items.cds (3 rows) waits in the backup set.
        path = os.path.join(self.home.path, "failing-archiver")
        with open(path, "w") as f:
            f.write("#!/bin/sh\necho 'cannot open the backup set' >&2\nexit 2\n")
        os.chmod(path, 0o755)
        self.set_program("failing-archiver")
        self.put(b"own.cds", b"the branch's own")
        self.cycle(1)
        self.assertEqual(len(cds_dump(os.path.join(self.home.backup_dir(), "items.cds"))["rows"]), 3)
        # Then the table is emptied, and the archiver works again.
        self.db.sql("DELETE FROM items")
        self.set_program("rar.exe")
        self.cycle(3)
        items = self.collected_files("items.cds")
        self.assertTrue(items, "no archive reached the vendor")
        for path in items:
            self.assertEqual(cds_dump(path)["rows"], [], "an earlier run's items.cds rode along: " + path)
        self.assertIn(digest(b"the branch's own"), self.in_archives())

    def test_an_archive_that_cannot_be_kept_stays_and_is_never_sent_twice(self):
        # An agent directory so deep that backup/bak/<last staged name>.<UTC>.r
        # is longer than the system's path limit while every other path fits.
        backup_len = 3880
        suffix = len("/home/" + self.db.name + "mysql/backup")
        base = os.path.join(self.tmp, "deep")
        while len(base) < backup_len - suffix:
            need = backup_len - suffix - len(base)
            base = os.path.join(base, "d" * (150 if need > 300 else need - 1))
        os.makedirs(base)
        self.home = Home(base, self.db.name, ftp_port=self.ftp.port, mysql=self.db.env)
        self.assertEqual(len(self.home.backup_dir()), backup_len)
        long_name = b"n" * 196 + b".cds"
        self.put(long_name, b"staged with a long name")
        self.cycle(1)                       # builds the archive
        self.assertTrue(os.path.isfile(self.home.archive()))
        self.run_once()                     # uploads it; its copy cannot be kept
        self.assertTrue(os.path.isfile(self.remote_file()))
        self.assertTrue(os.path.isfile(self.home.archive()), "the uploaded archive was removed without its copy")
        with open(self.home.archive(), "rb") as f:
            uploaded = f.read()
        self.vendor_collects()
        self.run_once()                     # tries to keep it again, does not send it again
        self.assertFalse(os.path.exists(self.remote_file()), "the archive was sent a second time")
        self.assertTrue(os.path.isfile(self.home.archive()))
        with open(os.path.join(self.home.path, "zfilnm.txt"), "w") as f:
            f.write("short\r\n")
        self.run_once()                     # now the copy can be made
        self.assertFalse(os.path.exists(self.remote_file()))
        self.assertFalse(os.path.exists(self.home.archive()))
        bak = os.path.join(self.home.backup_dir(), "bak")
        kept = os.listdir(bak)
        self.assertEqual(len(kept), 1, kept)
        self.assertTrue(kept[0].startswith("short."), kept)
        with open(os.path.join(bak, kept[0]), "rb") as f:
            self.assertEqual(f.read(), uploaded)
        self.assertEqual(self.collections, 1)
        self.assertIn(digest(b"staged with a long name"), self.in_archives())

    def test_links_are_never_followed(self):
        os.symlink(os.path.join(self.outside, "secret.cds"), os.path.join(self.home.work_dir(), "link.cds"))
        self.put(b"own.cds", b"the branch's own")
        self.cycle(3)
        self.assertNotIn(digest(b"outside the working directory"), self.in_archives(), "a link was followed")
        with open(os.path.join(self.outside, "secret.cds"), "rb") as f:
            self.assertEqual(f.read(), b"outside the working directory")
        self.assertIn(digest(b"the branch's own"), self.in_archives())

    def test_a_backup_directory_that_is_a_link_stops_the_run(self):
        os.rmdir(self.home.work_dir())
        os.makedirs(self.home.work_dir())
        os.symlink(self.outside, self.home.backup_dir())
        self.put(b"own.cds", b"stays")
        status, log, err = self.run_once()
        self.assertEqual(status, 1)
        self.assertIn("is not a directory", err)
        self.assertEqual(sorted(os.listdir(self.outside)), ["secret.cds"])
        self.assertEqual(sorted(os.listdir(self.home.work_dir())), ["backup", "own.cds"])

    def agent(self, *args, runtime=None):
        env = self.env()
        if runtime:
            env["XDG_RUNTIME_DIR"] = runtime
        return subprocess.Popen([AGENT, "--home", self.home.path] + list(args),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)

    def test_a_second_agent_on_the_directory_exits_3_and_nothing_is_lost(self):
        files = {("f%03d.cds" % i).encode(): ("file %d" % i).encode() * 50 for i in range(60)}
        for name, data in files.items():
            self.put(name, data)
        other = os.path.join(self.tmp, "other-session")
        os.mkdir(other, 0o700)
        resident = self.agent("--headless", "--time-scale", "0.01")
        try:
            time.sleep(0.5)
            for args in (["--headless", "--time-scale", "0.01"], ["--run-once", "--time-scale", "0.01"]):
                second = self.agent(*args, runtime=other)
                try:
                    self.assertEqual(second.wait(30), 3, args)
                finally:
                    second.kill()
                    second.wait()
                    second.stderr.close()
            self.assertIsNone(resident.poll())
        finally:
            resident.send_signal(signal.SIGTERM)
            resident.wait(30)
            resident.stderr.close()
        self.wait_archiver()
        self.vendor_collects()
        self.cycle(3)
        present = self.on_machine() | self.in_archives()
        lost = [n for n, d in files.items() if digest(d) not in present]
        self.assertEqual(lost, [])

    def test_a_slow_archiver_on_a_short_countdown_runs_one_at_a_time(self):
        big = os.path.join(self.home.work_dir(), "big.cds")
        h = hashlib.sha256()
        with open(big, "wb") as f:
            for i in range(150):
                chunk = os.urandom(1 << 20)
                h.update(chunk)
                f.write(chunk)
        want = h.hexdigest()
        path = os.path.join(self.home.path, "slow-rar")
        with open(path, "w") as f:
            f.write(SLOW_ARCHIVER)
        os.chmod(path, 0o755)
        self.set_program("slow-rar")
        resident = self.agent("--headless", "--time-scale", "0.01")
        try:
            deadline = time.time() + 240
            seen = 0
            archived = set()
            while time.time() < deadline and want not in archived:
                self.vendor_collects()
                if self.collections != seen:
                    seen = self.collections
                    archived = self.in_archives()
                time.sleep(0.5)
        finally:
            resident.send_signal(signal.SIGTERM)
            resident.wait(30)
            resident.stderr.close()
        self.assertIn(want, self.in_archives())
        self.assertFalse(os.path.exists(os.path.join(self.home.path, "overlap.txt")), "two archivers ran at once")


if __name__ == "__main__":
    unittest.main()
