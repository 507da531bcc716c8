"""The vendor's collector end to end: real agents upload into a real FTP
server while `linkhub-fleet run` takes their archives away; and `kill -9` of
the collector at random points of a collection loses and duplicates nothing."""
import hashlib
import json
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import time
import unittest

from harness import (ARCHIVE_PASSWORD, AGENT, BUILD, FTP_PASSWORD, FTP_USER, PACK, Database, FtpServer, Home,
                     cds_dump, cds_make, seven_zip_extract)

FLEET = os.path.join(BUILD, "linkhub-fleet")


_SHA_CACHE = {}


def sha256(path):
    st = os.stat(path)
    key = (path, st.st_size, st.st_mtime_ns, st.st_ino)
    if key in _SHA_CACHE:
        return _SHA_CACHE[key]
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    _SHA_CACHE[key] = h.hexdigest()
    return _SHA_CACHE[key]


def files_under(d):
    out = []
    for root, _, names in os.walk(d):
        out += [os.path.join(root, n) for n in names]
    return sorted(out)


def write_fleet_conf(path, port, store, poll=1, workers=2):
    with open(path, "w") as f:
        f.write("\n".join([
            "[ftp]", "host = 127.0.0.1", "port = %d" % port, "user = " + FTP_USER, "password = " + FTP_PASSWORD,
            "tls = off", "connect_timeout = 5", "stall_timeout = 10", "reply_timeout = 10",
            "[archive]", "password = " + ARCHIVE_PASSWORD,
            "[store]", "path = " + store,
            "[collect]", "poll_seconds = %d" % poll, "workers = %d" % workers,
            # run serves its page too: on any free port, so that runs side by side never collide.
            "[web]", "listen = 127.0.0.1:0",
        ]) + "\n")
    os.chmod(path, 0o600)


def db_rows(db, table):
    if table == "gnledger":
        q = ("SELECT act_no, act_date, amount, descr, DATE_FORMAT(posted, '%Y-%m-%dT%H:%i:%s.000') "
             "FROM gnledger ORDER BY act_no")
    else:
        q = "SELECT mt_no, name, price, qty FROM items ORDER BY mt_no"
    return db.sql(q)


class FleetWithAgents(unittest.TestCase):
    """Three branches, each its own database, agent directory and agent; one FTP server; one collector."""

    branches = 3
    cycles = 3

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="linkhub-fleet-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.ftp = FtpServer(os.path.join(self.tmp, "ftp"))
        self.addCleanup(self.ftp.stop)
        self.agents = []
        for i in range(self.branches):
            db = Database("fleet_e2e_%d_%d" % (os.getpid(), i))
            self.addCleanup(db.drop)
            db.create_tables(5 + i, 3)
            base = os.path.join(self.tmp, "agent%d" % i)
            os.makedirs(base)
            runtime = os.path.join(base, "runtime")
            os.mkdir(runtime, 0o700)
            self.agents.append({"db": db, "home": Home(base, db.name, ftp_port=self.ftp.port, mysql=db.env),
                                "runtime": runtime, "uploaded": 0})
        self.store = os.path.join(self.tmp, "fleet")
        self.conf = os.path.join(self.tmp, "fleet.conf")
        write_fleet_conf(self.conf, self.ftp.port, self.store)

    def agent_env(self, agent):
        e = dict(os.environ)
        e["XDG_RUNTIME_DIR"] = agent["runtime"]
        e.pop("DISPLAY", None)
        e.pop("WAYLAND_DISPLAY", None)
        return e

    def run_agent(self, agent):
        r = subprocess.run([AGENT, "--run-once", "--home", agent["home"].path, "--time-scale", "0.01"],
                           capture_output=True, text=True, env=self.agent_env(agent), timeout=180)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        if "ok done" in r.stdout.splitlines():
            agent["uploaded"] += 1
        return r.stdout.splitlines()

    def wait_until(self, what, predicate, timeout=90):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if predicate():
                return
            time.sleep(0.2)
        self.fail("timed out waiting for " + what)

    def remote_archive(self, agent):
        return os.path.join(self.ftp.remote_dir(), agent["db"].name + ".r")

    def wait_for_archiver(self, agent):
        # The agent's own wait: the archive is there and its archiver has ended.
        import fcntl
        home = agent["home"]

        def done():
            if not os.path.isfile(home.archive()):
                return False
            try:
                f = open(os.path.join(home.path, "archiver.lock"), "rb")
            except FileNotFoundError:
                return True
            with f:
                try:
                    fcntl.flock(f, fcntl.LOCK_SH | fcntl.LOCK_NB)
                    return True
                except BlockingIOError:
                    return False
        self.wait_until("the archive of " + home.database, done)

    def test_every_uploaded_archive_is_stored_once_and_verified_while_the_agents_keep_running(self):
        log = open(os.path.join(self.tmp, "fleet.log"), "w")
        fleet = subprocess.Popen([FLEET, "--config", self.conf, "run"], stdout=log, stderr=subprocess.STDOUT)

        def stop_fleet():
            if fleet.poll() is None:
                fleet.kill()
                fleet.wait()
            log.close()
        self.addCleanup(stop_fleet)

        for cycle in range(self.cycles):
            for n, agent in enumerate(self.agents):
                agent["db"].add_ledger(1000 * (cycle + 1), 4 + n)
                with open(os.path.join(agent["home"].work_dir(), "day%d.cds" % cycle), "wb") as f:
                    f.write(os.urandom(20000))
                # The agent uploads only once the collector has taken its last archive.
                self.wait_until("the collector to take " + agent["db"].name + ".r",
                                lambda: not os.path.exists(self.remote_archive(agent)))
                self.run_agent(agent)
                self.wait_for_archiver(agent)
        for agent in self.agents:
            self.wait_until("the collector to take " + agent["db"].name + ".r",
                            lambda: not os.path.exists(self.remote_archive(agent)))
            self.run_agent(agent)  # uploads the last archive
        for agent in self.agents:
            self.wait_until("the collector to take the last archive of " + agent["db"].name,
                            lambda: not os.path.exists(self.remote_archive(agent)))

        # The collector's log does not lag: wait for its catalog to hold every upload.
        def all_stored():
            c = sqlite3.connect(os.path.join(self.store, "catalog.sqlite"))
            try:
                n = c.execute("SELECT COUNT(*) FROM archives WHERE outcome = 'good'").fetchone()[0]
                open_rows = c.execute("SELECT COUNT(*) FROM intake WHERE stage NOT IN ('done', 'gone')").fetchone()[0]
            finally:
                c.close()
            return n == sum(a["uploaded"] for a in self.agents) and open_rows == 0
        self.wait_until("every upload in the catalog", all_stored)
        fleet.send_signal(signal.SIGTERM)
        self.assertEqual(fleet.wait(30), 0)

        self.assertFalse([n for n in os.listdir(self.ftp.remote_dir()) if n.endswith(".r")],
                         "the FTP directory holds no archive")
        branches = json.loads(subprocess.run([FLEET, "--config", self.conf, "branches", "--json"],
                                             capture_output=True, text=True, check=True).stdout)
        by = {b["branch"]: b for b in branches}
        for agent in self.agents:
            name = agent["db"].name
            self.assertGreaterEqual(agent["uploaded"], self.cycles)
            # Every archive the agent uploaded (its kept copies) is stored exactly once.
            bak = os.path.join(agent["home"].backup_dir(), "bak")
            sent = sorted(sha256(os.path.join(bak, f)) for f in os.listdir(bak))
            self.assertEqual(len(sent), agent["uploaded"])
            stored = sorted(sha256(p) for p in files_under(os.path.join(self.store, "store", name)))
            self.assertEqual(stored, sent, name)
            b = by[name]
            self.assertEqual(b["state"], "ok", b)
            self.assertEqual(b["versions"], agent["uploaded"])
            # The newest stored packets equal the database.
            out = tempfile.mkdtemp(dir=self.tmp)
            seven_zip_extract(os.path.join(self.store, b["last_good"]["path"]), out)
            for table in ("gnledger", "items"):
                rows = [[str(v) for v in row] for row in cds_dump(os.path.join(out, table + ".cds"))["rows"]]
                self.assertEqual(rows, db_rows(agent["db"], table), name + " " + table)
                self.assertEqual(b["last_good"]["rows"][table], len(rows))
            r = subprocess.run([AGENT, "--status", "--home", agent["home"].path], capture_output=True, text=True,
                               env=self.agent_env(agent))
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        status = subprocess.run([FLEET, "--config", self.conf, "status", "--json"], capture_output=True, text=True)
        self.assertEqual(status.returncode, 0, status.stdout)

        # A branch restored into a scratch database holds its source's rows.
        source = self.agents[0]["db"]
        scratch = Database(source.name + "_restored")
        self.addCleanup(scratch.drop)
        env = dict(os.environ)
        env["LINKHUB_FLEET_DB_PASSWORD"] = source.env["PASSWORD"]
        r = subprocess.run([FLEET, "--config", self.conf, "restore", "--branch", source.name, "--to",
                            "mysql://%s@127.0.0.1:%s/%s" % (source.env["USER"], source.env["PORT"], scratch.name)],
                           capture_output=True, text=True, env=env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn(source.env["PASSWORD"] or "\0", r.stdout + r.stderr)
        for table in ("gnledger", "items"):
            self.assertEqual(db_rows(scratch, table), db_rows(source, table), table)


class FleetKilled(unittest.TestCase):
    """kill -9 of the collector at seeded random points while it collects many archives."""

    archives = 24
    kills = 30
    stage_cycle = ["claiming", "claimed", "downloaded", "verified", "stored"]

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="linkhub-fleet-crash-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.ftp = FtpServer(os.path.join(self.tmp, "ftp"))
        self.addCleanup(self.ftp.stop)
        self.store = os.path.join(self.tmp, "fleet")
        self.conf = os.path.join(self.tmp, "fleet.conf")
        write_fleet_conf(self.conf, self.ftp.port, self.store, workers=2)
        self.made = os.path.join(self.tmp, "made")
        os.makedirs(self.made)

    def make_archive(self, name, rng):
        d = tempfile.mkdtemp(dir=self.tmp)
        rows = [[i, "row %d" % i] for i in range(rng.randint(1, 200))]
        cds_make({"fields": [{"name": "id", "type": "int32", "size": 4},
                             {"name": "text", "type": "string", "size": 20}], "rows": rows},
                 os.path.join(d, "gnledger.cds"))
        with open(os.path.join(d, "staged.dat"), "wb") as f:
            f.write(rng.randbytes(rng.randint(1, 6) << 20))
        out = os.path.join(self.made, name)
        r = subprocess.run([PACK, "a", "-p" + ARCHIVE_PASSWORD, out, os.path.join(d, "gnledger.cds"),
                            os.path.join(d, "staged.dat")], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        shutil.rmtree(d)
        return out

    def stages_open(self):
        path = os.path.join(self.store, "catalog.sqlite")
        if not os.path.exists(path):
            return set()
        c = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=1)
        try:
            return {r[0] for r in c.execute("SELECT stage FROM intake WHERE stage NOT IN ('done', 'gone')")}
        except sqlite3.OperationalError:
            return set()
        finally:
            c.close()

    def test_kill_9_anywhere_loses_nothing_and_stores_nothing_twice(self):
        rng = random.Random(int(os.environ.get("LINKHUB_CRASH_SEED", "2126")))
        expected = {}
        pending = []
        for i in range(self.archives):
            path = self.make_archive("b%02d.r" % i, rng)
            pending.append(path)
            expected[sha256(path)] = "b%02d" % i
        # A branch's name may be reused only once its last archive was taken: put each when its name is free.
        def put_some(limit=3):
            for path in list(pending)[:limit]:
                target = os.path.join(self.ftp.remote_dir(), os.path.basename(path))
                if not os.path.exists(target):
                    shutil.copyfile(path, target + ".tmp")
                    os.rename(target + ".tmp", target)
                    pending.remove(path)
        hit = set()
        for k in range(self.kills):
            put_some()
            # Each kill aims at a stage in turn: the collector holds a moment after it recorded a claim there,
            # and kill -9 lands in the step that follows it. Every other kill waits for its stage however
            # long a busy machine takes to reach it; the others land at a random moment if it comes later.
            target = self.stage_cycle[k % len(self.stage_cycle)]
            env = dict(os.environ, LINKHUB_FLEET_HOLD_AFTER=target)
            p = subprocess.Popen([FLEET, "--config", self.conf, "collect", "--once"], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, env=env)
            wait = rng.uniform(0.05, 1.5)
            deadline = time.time() + (30 if (k // len(self.stage_cycle)) % 2 == 0 else wait)
            while time.time() < deadline and p.poll() is None and target not in self.stages_open():
                time.sleep(0.002)
            p.send_signal(signal.SIGKILL)
            p.wait()
            hit |= self.stages_open()
            # Nothing deleted remotely that was not stored.
            stored = {sha256(f) for f in files_under(os.path.join(self.store, "store"))} if os.path.exists(
                self.store) else set()
            remote = {sha256(f) for f in files_under(self.ftp.remote_dir()) if f.endswith(".r")}
            intake = {sha256(f) for f in files_under(os.path.join(self.ftp.root, "public_html", "cust",
                                                                  "videruve-fleet-intake"))}
            spool_or_remote = remote | intake
            for sha, branch in expected.items():
                was_put = not any(os.path.basename(p) == branch + ".r" for p in pending)
                if was_put:
                    self.assertTrue(sha in stored or sha in spool_or_remote,
                                    "after kill %d: %s is neither stored nor on the server" % (k, branch))
        put_some(len(pending))
        self.assertEqual(pending, [])
        r = subprocess.run([FLEET, "--config", self.conf, "collect", "--once"], capture_output=True, text=True,
                           timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        stored = [sha256(f) for f in files_under(os.path.join(self.store, "store"))]
        self.assertEqual(sorted(stored), sorted(expected), "each archive stored exactly once")
        self.assertEqual(files_under(os.path.join(self.store, "spool")), [])
        self.assertFalse([f for f in files_under(self.ftp.root) if f.endswith(".r")], "nothing left on the server")
        c = sqlite3.connect(os.path.join(self.store, "catalog.sqlite"))
        good = c.execute("SELECT COUNT(*), COUNT(DISTINCT sha256) FROM archives WHERE outcome = 'good'").fetchone()
        c.close()
        self.assertEqual(good, (len(expected), len(expected)))
        print("stages open at a kill: " + ", ".join(sorted(hit)))
        self.assertTrue({"claimed", "downloaded", "verified", "stored"} <= hit, "stages hit: %s" % sorted(hit))


if __name__ == "__main__":
    unittest.main()
