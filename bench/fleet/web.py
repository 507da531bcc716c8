#!/usr/bin/env python3
"""The fleet's page, /api/branches and /metrics on a catalog of many branches.

    [ACCEPTS="gzip, deflate, br|identity"] bench/fleet/web.py BUILD_DIR [BRANCHES] [ARCHIVES_PER_BRANCH]
                                                         (default 5000 30; ACCEPTS "gzip|identity")

`linkhub-fleet serve` runs on 127.0.0.1 (no users: nothing but the work of
the answer is timed); the catalog is filled directly with rows shaped like
the intake's (as bench/fleet/branches.py does). Each URL is asked ten times
as a browser asks (Accept-Encoding: gzip) and ten times without: the time
from the request to the last byte (best and median), and the size on the
wire and unpacked; each once with a commit to the catalog before every
request (as the collector makes: the catalog is read again) and once with
nothing changed (the catalog's last answer is kept). /api/status (a few
bytes) shows what reading and judging the catalog costs alone."""
import gzip
import http.client
import os
import random
import re
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
branches = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
per = int(sys.argv[3]) if len(sys.argv) > 3 else 30
fleet = os.path.join(build, "linkhub-fleet")
# What the client offers, one Accept-Encoding a |: "gzip, deflate, br|identity" asks as a browser does.
ACCEPTS = os.environ.get("ACCEPTS", "gzip|identity").split("|")

with tempfile.TemporaryDirectory(prefix="fleet-web-bench-") as tmp:
    conf = os.path.join(tmp, "fleet.conf")
    with open(conf, "w") as f:
        f.write("[store]\npath = %s\n[web]\nlisten = 127.0.0.1:0\n" % os.path.join(tmp, "fleet"))
    os.chmod(conf, 0o600)
    server = subprocess.Popen([fleet, "--config", conf, "serve"], stdout=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline()
        port = int(re.search(r"http://127\.0\.0\.1:(\d+)/", line).group(1))
        db = sqlite3.connect(os.path.join(tmp, "fleet", "catalog.sqlite"))
        rng = random.Random(1)
        now = int(time.time())
        t0 = time.time()
        with db:
            for b in range(branches):
                name = "branch%05d" % b
                db.execute("INSERT INTO branches (name, first_seen) VALUES (?, ?)", (name, now - per * 86400))
                last = None
                # Most branches send daily, some are a few days behind: every state shows up.
                lag = rng.choice([0] * 8 + [2, 4])
                for a in range(per):
                    at = now - (per - a + lag) * 86400 + rng.randint(0, 3600)
                    sha = "%064x" % rng.getrandbits(256)
                    cur = db.execute(
                        "INSERT INTO archives (branch, path, received_at, bytes, sha256, rows_gnledger, rows_items, "
                        "verified_at, outcome, reason) VALUES (?,?,?,?,?,?,?,?,?,?)",
                        (name, "store/%s/%d-%s.r" % (name, at, sha[:12]), at, rng.randint(1, 400) << 20, sha,
                         rng.randint(0, 10 ** 6), rng.randint(0, 10 ** 5), at, "good", ""))
                    last = cur.lastrowid
                db.execute("UPDATE branches SET last_good_archive = ? WHERE name = ?", (last, name))
                if b % 50 == 0:
                    db.execute("UPDATE branches SET last_failure_at = ?, last_failure_reason = 'wrong password', "
                               "last_failure_archive = ? WHERE name = ?", (now, last + 1, name))
                if b % 10 == 0:
                    db.execute("INSERT INTO restore_tests (branch, archive_id, at, ok, detail, duration_ms) "
                               "VALUES (?,?,?,?,?,?)", (name, last, now - 3600, 1, "gnledger 1 rows, items 1 rows",
                                                        20000 + b))
        if os.environ.get("KEEP_CATALOG"):
            import shutil
            shutil.copy(os.path.join(tmp, "fleet", "catalog.sqlite"), os.environ["KEEP_CATALOG"])
        print("catalog: %d branches x %d archives, filled in %.1f s" % (branches, per, time.time() - t0))
        cases = []
        for path in ["/", "/api/branches", "/metrics", "/api/status"]:
            for accept in (ACCEPTS if path != "/api/status" else ["identity"]):
                cases += [(path, accept, "changed"), (path, accept, "same")]
        for path, accept, catalog in cases:
            times = []
            for n in range(10):
                if catalog == "changed":
                    # A commit before each request, as the collector makes: the catalog is read again.
                    with db:
                        db.execute("INSERT OR REPLACE INTO facts (name, value) VALUES ('bench', ?)", (str(n),))
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                t = time.perf_counter()
                conn.request("GET", path, headers={"Accept-Encoding": accept})
                r = conn.getresponse()
                body = r.read()
                times.append(time.perf_counter() - t)
                conn.close()
                if r.status != 200:
                    sys.exit("%s: %d" % (path, r.status))
            encoding = r.getheader("Content-Encoding") or "identity"
            plain = gzip.decompress(body) if encoding == "gzip" else body
            print("%-14s %-19s %-8s catalog %-7s best %4.0f ms, median %4.0f ms; %5.0f KiB on the wire, %5.0f KiB unpacked"
                  " (load %.2f)" % (path, accept, encoding, catalog, min(times) * 1000, statistics.median(times) * 1000,
                                    len(body) / 1024.0, len(plain) / 1024.0, os.getloadavg()[0]))
        db.close()
    finally:
        server.terminate()
        server.wait()
