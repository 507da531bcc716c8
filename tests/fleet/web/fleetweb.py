"""A `linkhub-fleet serve` on 127.0.0.1 over a catalog seeded with branches in
every state, for the page's tests (and its benchmark)."""
import os
import re
import shutil
import sqlite3
import subprocess
import tempfile
import threading
import time

BUILD = os.environ.get("LINKHUB_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "..", "build"))
FLEET = os.path.join(BUILD, "linkhub-fleet")

DAY = 86400
HOUR = 3600
HOSTILE = "<img src=x onerror=alert(1)>\"'&amp;"

# branch -> the state the page must show
EXPECTED = {
    "ok-east": "ok",
    "ok-west": "ok",
    "late-north": "late",
    "overdue-south": "overdue",
    "failing-bad-archive": "failing",
    "failing-restore": "failing",
    "uploading-now": "uploading",
    "stuck-upload": "stuck upload",
    "never-seen": "never collected",
    "muted-shop": "muted",
    HOSTILE: "ok",
}


class Fleet:
    """A store, its settings, and `serve` running on a free loopback port."""

    def __init__(self, web_lines=None, users=None):
        self.tmp = tempfile.mkdtemp(prefix="fleet-web-")
        self.store = os.path.join(self.tmp, "fleet")
        os.makedirs(self.store)
        self.conf = os.path.join(self.tmp, "fleet.conf")
        web = web_lines if web_lines is not None else ["listen = 127.0.0.1:0"]
        if users is not None:
            web.append("users_file = users")
        self.write_conf(web)
        for name, role, password in users or []:
            self.passwd(name, role, password)
        self.proc = None
        self.url = None
        self.output = []

    def write_conf(self, web, extra=""):
        with open(self.conf, "w") as f:
            f.write("%s[store]\npath = %s\n[web]\n%s\n" % (extra, self.store, "\n".join(web)))
        os.chmod(self.conf, 0o600)

    def passwd(self, name, role, password):
        r = subprocess.run([FLEET, "--config", self.conf, "passwd", name, "--role", role],
                           input=password + "\n", capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise RuntimeError("passwd failed: " + r.stderr)
        return r

    def run(self, *args, timeout=30):
        return subprocess.run([FLEET, "--config", self.conf] + list(args), capture_output=True, text=True,
                              timeout=timeout)

    def start(self, command="serve"):
        self.proc = subprocess.Popen([FLEET, "--config", self.conf, command], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        deadline = time.time() + 20
        while time.time() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            self.output.append(line)
            m = re.search(r"serving the page on (https?://\S+/)", line)
            if m:
                self.url = m.group(1)
                threading.Thread(target=self._drain, daemon=True).start()
                return self.url
        self.stop()
        raise RuntimeError("serve did not start: " + "".join(self.output))

    def _drain(self):
        for line in self.proc.stdout:
            self.output.append(line)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc and self.proc.stdout:
            self.proc.stdout.close()

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def catalog(self):
        """The catalog file, made by the program itself (`serve` opens it, with its schema)."""
        path = os.path.join(self.store, "catalog.sqlite")
        if not os.path.exists(path):
            raise RuntimeError("start the server before seeding its catalog")
        return path


def seed(fleet, now=None):
    """Branches in every state, with archives a day apart, a stored file for
    the download, restore tests and events. Returns {branch: [archive ids]}."""
    now = int(now or time.time())
    db = sqlite3.connect(fleet.catalog())
    ids = {}

    def branch(name):
        db.execute("INSERT INTO branches (name, first_seen) VALUES (?, ?)", (name, now - 40 * DAY))

    def archives(name, last, count=10, bytes_=5 << 20, bad_last=False):
        made = []
        for i in range(count):
            at = last - (count - 1 - i) * DAY
            bad = bad_last and i == count - 1
            rel = "" if bad else "store/%s/%d.r" % ("b%d" % len(ids), at)
            if rel:
                os.makedirs(os.path.dirname(os.path.join(fleet.store, rel)), exist_ok=True)
                with open(os.path.join(fleet.store, rel), "wb") as f:
                    f.write(b"archive %s %d\n" % (name.encode(), at))
            cur = db.execute(
                "INSERT INTO archives (branch, path, received_at, bytes, sha256, rows_gnledger, rows_items, "
                "verified_at, outcome, reason) VALUES (?,?,?,?,?,?,?,?,?,?)",
                (name, rel, at, bytes_ + i * 300000, "%064x" % (len(ids) * 1000 + i), 120000 + i * 1500,
                 3400 + i * 10, at, "bad" if bad else "good", "wrong password" if bad else ""))
            made.append(cur.lastrowid)
            if bad:
                db.execute("UPDATE branches SET last_failure_at = ?, last_failure_reason = 'wrong password', "
                           "last_failure_archive = ? WHERE name = ?", (at, cur.lastrowid, name))
            else:
                db.execute("UPDATE branches SET last_good_archive = ? WHERE name = ?", (cur.lastrowid, name))
        ids[name] = made
        return made

    with db:
        for name in EXPECTED:
            branch(name)
        archives("ok-east", now - 2 * HOUR)
        archives("ok-west", now - 5 * HOUR, count=30, bytes_=40 << 20)
        archives("late-north", now - 35 * HOUR)
        archives("overdue-south", now - 80 * HOUR)
        archives("failing-bad-archive", now - 1 * HOUR, bad_last=True)
        made = archives("failing-restore", now - 3 * HOUR)
        db.execute("INSERT INTO restore_tests (branch, archive_id, at, ok, detail, duration_ms) VALUES (?,?,?,?,?,?)",
                   ("failing-restore", made[-1], now - HOUR, 0, "gnledger 10 rows, items 3 rows (the catalog: 12, 3)",
                    1500))
        archives("uploading-now", now - 20 * HOUR)
        db.execute("UPDATE branches SET upload_since = ?, upload_seen_at = ?, part_bytes = 1000, part_grew_at = ? "
                   "WHERE name = 'uploading-now'", (now - 600, now, now - 60))
        archives("stuck-upload", now - 22 * HOUR)
        db.execute("UPDATE branches SET upload_since = ?, upload_seen_at = ?, part_bytes = 1000, part_grew_at = ? "
                   "WHERE name = 'stuck-upload'", (now - 10 * HOUR, now, now - 8 * HOUR))
        made = archives("muted-shop", now - 90 * HOUR)
        # A test from before durations were kept.
        db.execute("INSERT INTO restore_tests (branch, archive_id, at, ok, detail) VALUES (?,?,?,?,?)",
                   ("muted-shop", made[-1], now - 3 * DAY, 1, "gnledger 133500 rows, items 3490 rows"))
        db.execute("UPDATE branches SET muted_until = ?, mute_reason = 'closed for renovation' "
                   "WHERE name = 'muted-shop'", (now + 7 * DAY,))
        made = archives(HOSTILE, now - 4 * HOUR)
        db.execute("INSERT INTO restore_tests (branch, archive_id, at, ok, detail, duration_ms) VALUES (?,?,?,?,?,?)",
                   ("ok-east", ids["ok-east"][-1], now - HOUR, 1, "gnledger 133500 rows, items 3490 rows", 42400))
        db.execute("INSERT INTO events (at, branch, kind, text) VALUES (?,?,?,?)",
                   (now - 2 * HOUR, "ok-east", "stored", "archive stored"))
        db.execute("INSERT INTO events (at, branch, kind, text) VALUES (?,?,?,?)",
                   (now - 4 * HOUR, HOSTILE, "stored <b>" + HOSTILE, "<script>alert(2)</script>"))
        db.execute("INSERT OR REPLACE INTO facts (name, value) VALUES ('poll_last_at', ?)", (str(now - 30),))
        db.execute("INSERT OR REPLACE INTO facts (name, value) VALUES ('downloads_total', '42')")
        db.execute("INSERT OR REPLACE INTO facts (name, value) VALUES ('customer_dir_entries', '3')")
    db.close()
    return ids
