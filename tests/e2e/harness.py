"""End-to-end harness: the real agent binary against a real MariaDB server, a
real FTP server (pyftpdlib on 127.0.0.1) and the real archiver.

The MariaDB server comes from the test services (scripts/test starts it and
exports LINKHUB_TEST_MYSQL_*). Everything else lives in a temporary directory
that is removed afterwards.
"""
import fcntl
import json
import os
import random
import shutil
import signal
import socket
import string
import subprocess
import sys
import tempfile
import time
import unittest

BUILD = os.environ.get("LINKHUB_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
SOURCE = os.environ.get("LINKHUB_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
AGENT = os.path.join(BUILD, "linkhub")
CDS = os.path.join(BUILD, "linkhub-cds")
PACK = os.path.join(BUILD, "linkhub-pack")

FTP_USER = "orvoshop"
FTP_PASSWORD = "tilberk4702"
ARCHIVE_PASSWORD = "70391"
REMOTE_DIR = ("public_html", "cust", "videruve")

FTPD = os.path.join(SOURCE, "tests", "servers", "ftpd.py")
HTTPD = os.path.join(SOURCE, "tests", "servers", "httpd.py")


def services_required():
    return os.environ.get("LINKHUB_REQUIRE_SERVICES") == "1"


def mysql_env():
    keys = ["HOST", "PORT", "SOCKET", "USER", "PASSWORD"]
    env = {k: os.environ.get("LINKHUB_TEST_MYSQL_" + k, "") for k in keys}
    if not env["PORT"]:
        if services_required():
            raise AssertionError("LINKHUB_TEST_MYSQL_PORT is not set: start the test services (scripts/test does)")
        raise unittest.SkipTest("no test MariaDB server (scripts/test starts one)")
    return env


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FtpServer:
    """pyftpdlib serving `root` with the vendor's account on a loopback port."""

    def __init__(self, root, port=0, faults=()):
        self.root = root
        os.makedirs(self.remote_dir(), exist_ok=True)
        self.proc = subprocess.Popen(["/usr/bin/python3", FTPD, "--user", FTP_USER, "--password", FTP_PASSWORD,
                                      "--root", root, "--port", str(port)] + list(faults),
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.port = int(self.proc.stdout.readline())

    def remote_dir(self):
        return os.path.join(self.root, *REMOTE_DIR)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stdout:
            self.proc.stdout.close()


class VsftpdTls:
    """vsftpd on 127.0.0.1 with explicit TLS and a certificate made for the run
    (valid for the name localhost), serving `root` with the vendor's account.
    Data connections need not resume the control connection's TLS session:
    Schannel under Wine cannot (on Windows it can, and vsftpd's default asks it)."""

    def __init__(self, root, max_rate=0):
        self.root = root
        os.makedirs(self.remote_dir(), exist_ok=True)
        # The session runs as uid 65534, chrooted to root: every step down to it open to that user.
        d = os.path.dirname(root)
        while d != "/" and not os.stat(d).st_mode & 0o001:
            os.chmod(d, os.stat(d).st_mode | 0o711)
            d = os.path.dirname(d)
        for where, _, _ in os.walk(root):
            os.chown(where, 65534, 65534)
        self.state = tempfile.mkdtemp(prefix="vsftpd-", dir=os.path.dirname(root))
        self.proc = subprocess.Popen([os.path.join(SOURCE, "tests", "servers", "vsftpd"),
                                      "--user", FTP_USER, "--password", FTP_PASSWORD, "--root", root,
                                      "--state", self.state, "--tls", "--tls-no-reuse", "--max-rate", str(max_rate)],
                                     stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())
        self.ca = self.proc.stdout.readline().strip()

    def remote_dir(self):
        return os.path.join(self.root, *REMOTE_DIR)

    def protocol_log(self):
        with open(os.path.join(self.state, "vsftpd.log"), errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(30)
        self.proc.stdout.close()


class HttpReceiver:
    """tests/servers/httpd.py on a loopback port: the requests it got, in order."""

    def __init__(self, tls=None):
        import queue
        import threading
        self.scheme = "https" if tls else "http"
        self.proc = subprocess.Popen(["/usr/bin/python3", HTTPD] + (["--tls"] + list(tls) if tls else []),
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.port = int(self.proc.stdout.readline())
        self.queue = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.queue.put(json.loads(line))

    def url(self, path):
        return "%s://127.0.0.1:%d%s" % (self.scheme, self.port, path)

    def requests(self):
        """Every request since the last call (call it after the agent ended: its calls are all answered)."""
        import queue
        out = []
        time.sleep(0.1)  # the receiver prints a request just before it answers it
        while True:
            try:
                out.append(self.queue.get_nowait())
            except queue.Empty:
                return out

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.reader.join(5)
        self.proc.stdout.close()


class Database:
    """A database of its own on the shared test server, with gnledger and items."""

    def __init__(self, name):
        self.env = mysql_env()
        self.name = name
        self.sql("DROP DATABASE IF EXISTS `%s`; CREATE DATABASE `%s`" % (name, name), db=None)

    def client(self, db):
        args = ["mariadb", "--no-defaults", "--default-character-set=utf8mb4", "-u", self.env["USER"],
                "-p" + self.env["PASSWORD"], "--batch", "--raw", "--skip-column-names"]
        if self.env["SOCKET"]:
            args += ["-S", self.env["SOCKET"]]
        else:
            args += ["-h", self.env["HOST"], "-P", self.env["PORT"]]
        if db:
            args.append(db)
        return args

    def sql(self, text, db=""):
        db = self.name if db == "" else db
        r = subprocess.run(self.client(db), input=text, capture_output=True, text=True)
        if r.returncode != 0:
            raise AssertionError("SQL failed: %s\n%s" % (text[:200], r.stderr))
        return [line.split("\t") for line in r.stdout.splitlines()]

    def create_tables(self, ledger_rows=5, item_rows=3):
        self.sql("""
CREATE TABLE gnledger (
  act_no INT PRIMARY KEY, act_date DATE, amount DECIMAL(15,3), descr VARCHAR(60) CHARACTER SET cp1256,
  posted DATETIME) ENGINE=InnoDB;
CREATE TABLE items (
  mt_no INT PRIMARY KEY, name VARCHAR(40) CHARACTER SET cp1256, price DECIMAL(12,2), qty INT) ENGINE=InnoDB;
""")
        self.add_ledger(1, ledger_rows)
        values = ",".join("(%d, 'صنف رقم %d', %d.25, %d)" % (i, i, 10 * i, i * 3) for i in range(1, item_rows + 1))
        if values:
            self.sql("INSERT INTO items VALUES " + values)

    def add_ledger(self, first, count):
        if count <= 0:
            return
        values = ",".join(
            "(%d, '2026-12-%02d', %s, 'قيد يومية %d', '2026-12-%02d 10:%02d:00')"
            % (i, 1 + i % 28, "-1234.567" if i % 2 else "98765.430", i, 1 + i % 28, i % 60)
            for i in range(first, first + count))
        self.sql("INSERT INTO gnledger VALUES " + values)

    def drop(self):
        try:
            self.sql("DROP DATABASE IF EXISTS `%s`" % self.name, db=None)
        except AssertionError:
            pass


def cds_make(spec, out):
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False, encoding="utf-8") as f:
        json.dump(spec, f, ensure_ascii=False)
    try:
        r = subprocess.run([CDS, "make", "--codepage", "cp1256", f.name, out], capture_output=True, text=True)
        if r.returncode != 0:
            raise AssertionError("linkhub-cds make failed: " + r.stderr)
    finally:
        os.unlink(f.name)


def cds_dump(path):
    r = subprocess.run([CDS, "dump", "--json", "--codepage", "cp1256", path], capture_output=True, text=True)
    if r.returncode != 0:
        raise AssertionError("linkhub-cds dump failed: " + r.stderr)
    return json.loads(r.stdout)


class Home:
    """The agent's directory: settings files made with linkhub-cds, linkhub.conf, rar.exe."""

    def __init__(self, base, database, kind="2", ftp_port=None, mysql=None, armed=True):
        self.path = os.path.join(base, "home")
        self.database = database
        os.makedirs(os.path.join(self.path, "client"))
        fields = [{"name": "id", "type": "int32", "size": 4}, {"name": "database", "type": "string", "size": 32}]
        fields += [{"name": "p%d" % i, "type": "string", "size": 32 if i <= 8 else 20} for i in range(1, 12)]
        row = [1, database] + [kind if i == 3 else "" for i in range(1, 12)]
        cds_make({"fields": fields, "rows": [row], "params": {"LCID": 1025}},
                 os.path.join(self.path, "client", "LocalUp.Dat"))
        sync_fields, sync_row = [], []
        for i in range(1, 61):
            size = 1024 if 51 <= i <= 53 else 128 if i == 54 else 64
            sync_fields.append({"name": "field%d" % i, "type": "string", "size": size})
            sync_row.append(("1" if armed else "0") if i == 22 else "")
        cds_make({"fields": sync_fields, "rows": [sync_row], "params": {"LCID": 1025}},
                 os.path.join(self.path, "client", "SyncData.Dat"))
        os.symlink(os.path.abspath(PACK), os.path.join(self.path, "rar.exe"))
        self.ftp_port = ftp_port
        self.mysql = mysql
        self.write_conf()
        os.makedirs(self.work_dir())

    # How the agent reaches the FTP server besides its port: a test of TLS
    # names the host and the CA here.
    ftp_lines = ("host = 127.0.0.1", "tls = off")

    def write_conf(self, ftp_port=None, mysql_port=None, extra=(), archive_password=ARCHIVE_PASSWORD,
                   program="rar.exe", ftp_password=FTP_PASSWORD):
        port = ftp_port or self.ftp_port or free_port()
        m = self.mysql or {}
        lines = [
            "[ftp]", "port = %d" % port, "user = " + FTP_USER, "password = " + ftp_password,
        ] + list(self.ftp_lines) + [
            "connect_timeout = 5", "stall_timeout = 10", "reply_timeout = 10",
            "[mysql]", "host = 127.0.0.1", "port = %s" % (mysql_port or m.get("PORT", "3306")),
            "user = %s" % m.get("USER", "root"), "password = %s" % m.get("PASSWORD", ""),
            # The suite runs beside builds, where a low-priority archiver could
            # wait for minutes; the compression tests check the low priority.
            "[archive]", "program = " + program, "priority = normal",
        ] + (["password = " + archive_password] if archive_password else []) + list(extra)
        with open(os.path.join(self.path, "linkhub.conf"), "w") as f:
            f.write("\n".join(lines) + "\n")
        os.chmod(os.path.join(self.path, "linkhub.conf"), 0o600)

    def work_dir(self):
        return os.path.join(self.path, self.database + "mysql")

    def backup_dir(self):
        return os.path.join(self.work_dir(), "backup")

    def archive(self):
        return os.path.join(self.backup_dir(), self.database + ".r")


class AgentTestCase(unittest.TestCase):
    """Creates a temp dir with a runtime dir, an FTP server and a database per test."""

    ledger_rows = 5
    item_rows = 3

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="linkhub-e2e-")
        self.runtime = os.path.join(self.tmp, "runtime")
        os.mkdir(self.runtime, 0o700)
        self.db = Database("e2e_" + "".join(random.choice(string.ascii_lowercase) for _ in range(8)))
        self.addCleanup(self.db.drop)
        self.db.create_tables(self.ledger_rows, self.item_rows)
        self.ftp = FtpServer(os.path.join(self.tmp, "ftp"))
        self.addCleanup(self.ftp.stop)
        self.home = Home(self.tmp, self.db.name, ftp_port=self.ftp.port, mysql=self.db.env)
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def env(self):
        e = dict(os.environ)
        e["XDG_RUNTIME_DIR"] = self.runtime
        e.pop("DISPLAY", None)
        e.pop("WAYLAND_DISPLAY", None)
        return e

    def run_once(self, scale="0.01", timeout=120):
        r = subprocess.run([AGENT, "--run-once", "--home", self.home.path, "--time-scale", scale],
                           capture_output=True, text=True, env=self.env(), timeout=timeout)
        return r.returncode, r.stdout.splitlines(), r.stderr

    def wait_for_archive(self, timeout=60):
        """The archive is there and the archiver that wrote it has ended: its
        supervising helper lets go of archiver.lock only after recording the
        archiver's result, and until then the next run finds "the archiver is
        still running" (a slow machine or a sanitizer build shows the gap)."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if os.path.isfile(self.home.archive()) and not self.archiver_lock_held():
                return True
            time.sleep(0.1)
        return False

    def archiver_lock_held(self):
        try:
            f = open(os.path.join(self.home.path, "archiver.lock"), "rb")
        except FileNotFoundError:
            return False
        with f:
            try:
                fcntl.flock(f, fcntl.LOCK_SH | fcntl.LOCK_NB)
                return False
            except BlockingIOError:
                return True

    def remote_file(self, name=None):
        return os.path.join(self.ftp.remote_dir(), name or self.db.name + ".r")


def seven_zip_test(archive, password=ARCHIVE_PASSWORD):
    r = subprocess.run(["7z", "t", "-p" + password, archive], capture_output=True, text=True)
    return r.returncode == 0


def seven_zip_extract(archive, out, password=ARCHIVE_PASSWORD):
    r = subprocess.run(["7z", "x", "-y", "-p" + password, "-o" + out, archive], capture_output=True, text=True)
    if r.returncode != 0:
        raise AssertionError("7z x failed: " + r.stdout + r.stderr)
    return sorted(os.listdir(out))


def assert_subsequence(test, lines, expected):
    """`expected` appears in `lines` in this order (other lines may come between)."""
    i = 0
    for line in lines:
        if i < len(expected) and line == expected[i]:
            i += 1
    test.assertEqual(i, len(expected), "missing %r after %r in log:\n%s" % (
        expected[i] if i < len(expected) else None, expected[:i], "\n".join(lines)))
