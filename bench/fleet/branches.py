#!/usr/bin/env python3
"""`linkhub-fleet branches --json` on a catalog of many branches and archives.

    bench/fleet/branches.py BUILD_DIR [BRANCHES] [ARCHIVES_PER_BRANCH]   (default 5000 30)

The catalog is made by the program itself (`check` opens and migrates it), then
filled directly with rows shaped like the intake's; the command is timed five
times (best and median wall time) with its peak RSS."""
import os
import random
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

with tempfile.TemporaryDirectory(prefix="fleet-bench-") as tmp:
    conf = os.path.join(tmp, "fleet.conf")
    with open(conf, "w") as f:
        f.write("[ftp]\nhost = 127.0.0.1\nport = 1\npassword = x\nconnect_timeout = 1\n"
                "[archive]\npassword = x\n[store]\npath = %s\n" % os.path.join(tmp, "fleet"))
    os.chmod(conf, 0o600)
    subprocess.run([fleet, "--config", conf, "check"], capture_output=True)
    db = sqlite3.connect(os.path.join(tmp, "fleet", "catalog.sqlite"))
    rng = random.Random(1)
    now = int(time.time())
    t0 = time.time()
    with db:
        for b in range(branches):
            name = "branch%05d" % b
            db.execute("INSERT INTO branches (name, first_seen) VALUES (?, ?)", (name, now - per * 86400))
            last = None
            for a in range(per):
                at = now - (per - a) * 86400
                sha = "%064x" % rng.getrandbits(256)
                cur = db.execute(
                    "INSERT INTO archives (branch, path, received_at, bytes, sha256, rows_gnledger, rows_items, "
                    "verified_at, outcome, reason) VALUES (?,?,?,?,?,?,?,?,?,?)",
                    (name, "store/%s/%d-%s.r" % (name, at, sha[:12]), at, 100 << 20, sha, rng.randint(0, 10 ** 6),
                     rng.randint(0, 10 ** 5), at, "good", ""))
                last = cur.lastrowid
            db.execute("UPDATE branches SET last_good_archive = ? WHERE name = ?", (last, name))
            if b % 50 == 0:
                db.execute("UPDATE branches SET last_failure_at = ?, last_failure_reason = 'wrong password', "
                           "last_failure_archive = ? WHERE name = ?", (now, last + 1, name))
    db.close()
    print("catalog: %d branches x %d archives, filled in %.1f s" % (branches, per, time.time() - t0))
    times, rss = [], 0
    for _ in range(5):
        t = time.time()
        r = subprocess.run(["/usr/bin/time", "-f", "%M", fleet, "--config", conf, "branches", "--json"],
                           capture_output=True, text=True)
        times.append(time.time() - t)
        if r.returncode != 0:
            sys.exit("branches failed: " + r.stderr)
        rss = max(rss, int(r.stderr.strip().splitlines()[-1]))
    print("branches --json: best %.0f ms, median %.0f ms, %d bytes of JSON, peak RSS %.1f MiB (load %s)"
          % (min(times) * 1000, statistics.median(times) * 1000, len(r.stdout), rss / 1024.0,
             os.getloadavg()[0]))
