#!/usr/bin/env python3
"""The whole cycle, the agent against a hand-made pipeline, on the same data in
one run: 1,000,000 gnledger rows on a private MariaDB plus a 100 MB working
directory of dataset files, sent to vsftpd on 127.0.0.1.

  agent:     linkhub --headless --run-once --time-scale 0.01   (build run: staging, export, archiver started)
             ... the archive appears ...
             linkhub --headless --run-once --time-scale 0.01   (upload run)
             timed from the first start until DATABASE.r stands complete on the server
  reference: mariadb-dump --quick --single-transaction DB > DB.sql
             7z a -tzip -mem=AES256 -mx=5 -pPASSWORD DB.zip DB.sql WORKDIR/*
             curl -T DB.zip ftp://127.0.0.1:PORT/...

  bench/cycle/run.py [BUILD_DIR] [ROWS] [WORK_MB]      (ROUNDS=n: alternating rounds, default 1)
  bench/cycle/run.py --upload [BUILD_DIR] [MIB]         the upload run alone: an AES archive of MIB random bytes
                                                        (default 1024) already in place, agent start -> final
                                                        name, vs curl -T (ROUNDS=n rounds of curl, agent, agent)

Needs root (the vsftpd launcher). Prints each stage's seconds, the archive sizes
and the ratios. Never part of the test suite.
"""
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))

upload_only = len(sys.argv) > 1 and sys.argv[1] == "--upload"
args = sys.argv[2:] if upload_only else sys.argv[1:]
BUILD = os.path.abspath(args[0] if len(args) > 0 else os.path.join(TOP, "build"))
os.environ["LINKHUB_BUILD_DIR"] = BUILD
import harness  # noqa: E402  (reads LINKHUB_BUILD_DIR)

ROUNDS = int(os.environ.get("ROUNDS", "1"))
procs = []


def sh(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def timed(cmd, **kw):
    t = time.monotonic()
    sh(cmd, **kw)
    return time.monotonic() - t


def wait_file(path, size=None, timeout=1800):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if os.path.isfile(path) and (size is None or os.path.getsize(path) == size):
            return time.monotonic()
        time.sleep(0.005)
    raise SystemExit("timed out waiting for " + path)


def start_vsftpd(work):
    root, state = os.path.join(work, "vs", "root"), os.path.join(work, "vs", "state")
    os.makedirs(os.path.join(root, *harness.REMOTE_DIR))
    os.makedirs(state)
    sh(["chown", "-R", "65534:65534", root])
    out = open(os.path.join(work, "vs.out"), "w+")
    p = subprocess.Popen([os.path.join(TOP, "tests", "servers", "vsftpd"), "--user", harness.FTP_USER,
                          "--password", harness.FTP_PASSWORD, "--root", root, "--state", state],
                         stdout=out, stderr=subprocess.DEVNULL, start_new_session=True)
    procs.append(p)
    for _ in range(400):
        out.seek(0)
        line = out.readline().strip()
        if line:
            return int(line), os.path.join(root, *harness.REMOTE_DIR)
        time.sleep(0.05)
    raise SystemExit("vsftpd did not start")


def agent_env(work):
    e = dict(os.environ)
    e["XDG_RUNTIME_DIR"] = os.path.join(work, "runtime")
    os.makedirs(e["XDG_RUNTIME_DIR"], 0o700, exist_ok=True)
    e.pop("DISPLAY", None)
    e.pop("WAYLAND_DISPLAY", None)
    return e


def run_agent(home, env):
    r = subprocess.run([harness.AGENT, "--headless", "--run-once", "--home", home.path, "--time-scale", "0.01"],
                       capture_output=True, text=True, env=env)
    if r.returncode not in (0, 4):  # 4: the run ended in a warning, as a real branch's may
        raise SystemExit("agent failed: %s\n%s" % (r.stdout[-2000:], r.stderr[-2000:]))
    return r.stdout


def curl(path, port, name):
    return timed(["curl", "-sS", "-T", path, "-u", "%s:%s" % (harness.FTP_USER, harness.FTP_PASSWORD),
                  "ftp://127.0.0.1:%d/%s/%s" % (port, "/".join(harness.REMOTE_DIR), name)])


def upload_bench(work, port, remote):
    """A real AES archive (linkhub-pack, the agent's password, so the check of its authentication codes runs) of
    MIB of random bytes. Each round: curl -T once, then the agent twice, from its start until the final name holds
    every byte. Goal: the agent's best of the round's two at least 0.95x curl's median speed."""
    mib = int(args[1]) if len(args) > 1 else 1024
    src = os.path.join(work, "src")
    os.makedirs(src)
    sh(["dd", "if=/dev/urandom", "of=" + os.path.join(src, "bench.cds"), "bs=1M", "count=%d" % mib, "status=none"])
    big = os.path.join(work, "big.r")
    t = timed([harness.PACK, "a", "-p" + harness.ARCHIVE_PASSWORD, big, os.path.join(src, "*.cds")])
    shutil.rmtree(src)
    size = os.path.getsize(big)
    print("upload: %d MiB of random bytes packed by linkhub-pack (AES-256, %.1f s) into a %d-byte archive, vsftpd, "
          "%d rounds of curl, agent, agent" % (mib, t, size, ROUNDS))
    print("agent: linkhub --headless --run-once --home H --time-scale 0.01 (archive in place, its codes checked as "
          "it is sent), start -> final name complete")
    print("curl:  curl -sS -T big.r -u USER:... ftp://127.0.0.1:PORT/.../ref.r")
    sh(["sync"])
    tc, pairs = [], []

    def cpu():
        u = resource.getrusage(resource.RUSAGE_CHILDREN)
        return u.ru_utime + u.ru_stime

    for r in range(ROUNDS):
        for f in os.listdir(remote):
            os.unlink(os.path.join(remote, f))
        c0 = cpu()
        tc.append(curl(big, port, "ref.r"))
        ccpu = cpu() - c0
        ta, acpu = [], []
        for k in range(2):
            home = harness.Home(os.path.join(work, "a%d" % k), "benchdb", ftp_port=port, armed=False)
            # bak/ as an earlier clean-up leaves it: the run keeps its copy there without a warning.
            os.makedirs(os.path.join(home.backup_dir(), "bak"), exist_ok=True)
            os.link(big, home.archive())
            with open(os.path.join(home.path, "zfilnm.txt"), "w") as f:  # as the build run leaves it
                f.write("bench.cds\n")
            final = os.path.join(remote, "benchdb.r")
            if os.path.exists(final):
                os.unlink(final)
            env = agent_env(work)
            c0 = cpu()
            t0 = time.monotonic()
            p = subprocess.Popen([harness.AGENT, "--headless", "--run-once", "--home", home.path, "--time-scale",
                                  "0.01"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
            t1 = wait_file(final, size)
            out, err = p.communicate()
            acpu.append(cpu() - c0)
            if p.returncode != 0 or "ok done" not in out:
                raise SystemExit("agent failed: %s\n%s" % (out[-2000:], err[-2000:]))
            ta.append(t1 - t0)
            shutil.rmtree(os.path.join(work, "a%d" % k))
        pairs.append(ta)
        print("round %d: curl %.2f s (CPU %.2f s), agent %.2f s and %.2f s (CPU %.2f s and %.2f s, the whole run)"
              % (r + 1, tc[-1], ccpu, ta[0], ta[1], acpu[0], acpu[1]))
    c = sorted(tc)[len(tc) // 2]
    print("curl median %.2f s (%.0f MB/s)" % (c, size / 1e6 / c))
    for i, ta in enumerate(pairs):
        a = min(ta)
        print("round %d: agent best of two %.2f s (%.0f MB/s): %.2fx curl's median (goal >= 0.95)"
              % (i + 1, a, size / 1e6 / a, c / a))
    every = sorted(t for ta in pairs for t in ta)
    print("agent median of all %d runs %.2f s: %.2fx" % (len(every), every[len(every) // 2],
                                                         c / every[len(every) // 2]))
    print("cores: %d, load: %s" % (os.cpu_count(), open("/proc/loadavg").read().strip()))


def cycle_bench(work, port, remote):
    rows = int(args[1]) if len(args) > 1 else 1000000
    work_mb = int(args[2]) if len(args) > 2 else 100
    srv = os.path.join(work, "mariadb")
    sh([os.path.join(TOP, "scripts", "test-mariadb"), "start", srv], stdout=subprocess.DEVNULL)
    try:
        env = {}
        for line in open(os.path.join(srv, "env")):
            k, _, v = line.strip().partition("=")
            if k.startswith("LINKHUB_TEST_"):
                env[k] = v.strip("'\"")
        os.environ.update(env)
        db = harness.Database("benchcycle")
        db.create_tables(0, 0)
        db.sql("INSERT INTO gnledger SELECT seq, '2020-01-01' + INTERVAL (seq %% 2500) DAY,"
               " IF(seq %% 2 = 0, (seq %% 100000) * 10.125, -(seq %% 70000) * 7.5),"
               " CONCAT('قيد يومية رقم ', seq, IF(seq %% 3 = 0, ' مبيعات فرع الرياض', ' مشتريات')),"
               " '2020-01-01 08:00:00' + INTERVAL seq MINUTE FROM seq_1_to_%d" % rows)
        db.sql("INSERT INTO items SELECT seq, CONCAT('صنف رقم ', seq), seq % 900 + 0.25, seq % 5000"
               " FROM seq_1_to_100000")
        source = os.path.join(work, "workdir")
        sh([sys.executable, os.path.join(TOP, "bench", "pack", "make-datasets.py"), source, str(work_mb)])
        for a, b in (("gnledger.cds", "ledger-2025.cds"), ("items.cds", "stock-2025.cds")):
            os.rename(os.path.join(source, a), os.path.join(source, b))
        print("cycle: %d gnledger rows + 100000 items on MariaDB (local TCP), %d MB working directory, vsftpd;"
              " %d rounds alternating" % (rows, work_mb, ROUNDS))
        dbenv = harness.mysql_env()
        best = {}
        for r in range(ROUNDS):
            for f in os.listdir(remote):
                os.unlink(os.path.join(remote, f))
            # reference pipeline
            ref = os.path.join(work, "ref")
            os.makedirs(ref)
            dump = os.path.join(ref, "benchcycle.sql")
            t_dump = timed("mariadb-dump --no-defaults --quick --single-transaction -h %s -P %s -u %s benchcycle > %s"
                           % (dbenv["HOST"], dbenv["PORT"], dbenv["USER"], dump), shell=True,
                           env=dict(os.environ, MYSQL_PWD=dbenv["PASSWORD"]))
            zipf = os.path.join(ref, "benchcycle.zip")
            t_7z = timed(["7z", "a", "-tzip", "-mem=AES256", "-mx=5", "-p" + harness.ARCHIVE_PASSWORD, zipf, dump]
                         + [os.path.join(source, f) for f in sorted(os.listdir(source))], stdout=subprocess.DEVNULL)
            t_curl = curl(zipf, port, "benchcycle.zip")
            ref_size = os.path.getsize(zipf)
            shutil.rmtree(ref)
            # agent
            home = harness.Home(os.path.join(work, "a%d" % r), db.name, ftp_port=port, mysql=dbenv)
            for f in os.listdir(source):
                shutil.copy(os.path.join(source, f), home.work_dir())
            sh(["sync"])
            env = agent_env(work)
            t0 = time.monotonic()
            run_agent(home, env)
            t1 = time.monotonic()
            t2 = wait_file(home.archive())
            agent_size = os.path.getsize(home.archive())
            run_agent(home, env)
            t3 = wait_file(os.path.join(remote, db.name + ".r"), agent_size)
            shutil.rmtree(os.path.join(work, "a%d" % r))
            ref_total = t_dump + t_7z + t_curl
            agent_total = t3 - t0
            print("round %d reference: dump %.2f s, 7z %.2f s, curl %.2f s = %.2f s, archive %d bytes"
                  % (r + 1, t_dump, t_7z, t_curl, ref_total, ref_size))
            print("round %d agent:     build run %.2f s, archiver after it %.2f s, upload run %.2f s = %.2f s,"
                  " archive %d bytes" % (r + 1, t1 - t0, t2 - t1, t3 - t2, agent_total, agent_size))
            if not best or agent_total < best["agent"]:
                best["agent"], best["asize"] = agent_total, agent_size
            if "ref" not in best or ref_total < best["ref"]:
                best["ref"], best["rsize"] = ref_total, ref_size
        print("best: agent %.2f s, reference %.2f s: speed ratio %.2f (goal >= 1.2); size ratio agent/reference %.3f"
              " (goal < 1)" % (best["agent"], best["ref"], best["ref"] / best["agent"], best["asize"] / best["rsize"]))
        print("cores: %d, load: %s" % (os.cpu_count(), open("/proc/loadavg").read().strip()))
    finally:
        sh([os.path.join(TOP, "scripts", "test-mariadb"), "stop", srv], stdout=subprocess.DEVNULL)


def main():
    if os.geteuid() != 0:
        raise SystemExit("needs root for the vsftpd launcher")
    work = tempfile.mkdtemp(prefix="linkhub-bench-cycle-")
    os.chmod(work, 0o755)
    try:
        port, remote = start_vsftpd(work)
        (upload_bench if upload_only else cycle_bench)(work, port, remote)
    finally:
        for p in procs:
            try:
                os.killpg(p.pid, 15)
                p.wait(timeout=10)
            except Exception:
                pass
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
