"""kill -9 the running agent at random moments of its runs (staging, export,
compression, upload), restart it, let it run on; nothing may be lost and no
truncated archive may ever stand under the final name on the server."""
import hashlib
import os
import random
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import AGENT, AgentTestCase, seven_zip_extract, seven_zip_test

SEEDS = [int(s) for s in os.environ.get("LINKHUB_CRASH_SEEDS", "").split(",") if s] or list(range(1, 25))

# Where a seed aims its kill: shortly after one of these log lines (staging,
# export, compression, upload, clean-up), or at a random moment (None). A line
# that does not come within a few seconds gives a kill at that moment instead.
TARGETS = ["نءسخ الملفات", "open mysql", "add gnledger", "files compress", "start upload", "حذف الملفات", None, None]


class CrashSafety(AgentTestCase):
    ledger_rows = 3000
    item_rows = 500

    def start_agent(self, log_path=os.devnull):
        with open(log_path, "w") as log:
            return subprocess.Popen([AGENT, "--headless", "--home", self.home.path, "--time-scale", "0.004"],
                                    stdout=log, stderr=subprocess.STDOUT, env=self.env())

    @staticmethod
    def stage_at_kill(log_path):
        """The stage the agent was in when it was killed, from its last log lines."""
        with open(log_path, encoding="utf-8", errors="replace") as f:
            lines = [l.rstrip("\n") for l in f if l.strip()]
        marks = [("rar.exe a ", "countdown, archiver running"), ("start upload", "upload"), ("files compress", "compression"), ("add ", "export"),
                 ("open mysql", "export"), ("نءسخ الملفات", "staging"), ("حذف الملفات", "clean-up"),
                 ("check internet", "check"), ("start timer", "run start")]
        for line in reversed(lines[-12:]):
            for mark, stage in marks:
                if line.startswith(mark):
                    return stage
        return "countdown"

    @staticmethod
    def wait_for_line(log_path, marker, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            with open(log_path, encoding="utf-8", errors="replace") as f:
                if any(line.startswith(marker) for line in f):
                    return True
            time.sleep(0.002)
        return False

    def collect_remote(self, collected):
        """The vendor's side: picks up a finished archive from the server."""
        remote = self.remote_file()
        if os.path.isfile(remote):
            self.assertTrue(seven_zip_test(remote), "a truncated or broken archive under the final name")
            dest = os.path.join(collected, "%03d.r" % len(os.listdir(collected)))
            shutil.move(remote, dest)

    def test_kill_at_random_moments_loses_nothing(self):
        collected = os.path.join(self.tmp, "collected")
        os.mkdir(collected)
        placed = {}  # name -> sha256 of the content
        work = self.home.work_dir()
        counter = 0
        hits = []
        for seed in SEEDS:
            rng = random.Random(seed)
            for _ in range(rng.randint(1, 3)):
                counter += 1
                name = "file %03d%s" % (counter, rng.choice([".cds", ".cds", ".txt"]))
                # Now and then a large file, so that packing and uploading take long enough to be hit.
                size = rng.randint(4 << 20, 12 << 20) if rng.random() < 0.2 else rng.randint(0, 200000)
                data = os.urandom(size)
                with open(os.path.join(work, name), "wb") as f:
                    f.write(data)
                placed[name] = hashlib.sha256(data).hexdigest()
            log_path = os.path.join(self.tmp, "agent-%d.log" % seed)
            target = rng.choice(TARGETS)
            agent = self.start_agent(log_path)
            if target is None:
                time.sleep(rng.uniform(0.05, 2.5))
            elif self.wait_for_line(log_path, target, 4):
                time.sleep(rng.uniform(0, 0.02))
            agent.kill()
            agent.wait()
            hits.append(self.stage_at_kill(log_path))
            print("crash seed %d: killed during %s" % (seed, hits[-1]), flush=True)
            self.collect_remote(collected)

        # Let it run on undisturbed until the working directory has gone out.
        agent = self.start_agent()
        try:
            deadline = time.time() + 120
            while time.time() < deadline:
                self.collect_remote(collected)
                left = [n for n in os.listdir(work) if n != "backup"]
                staged = [n for n in os.listdir(self.home.backup_dir()) if n.endswith(".cds")] \
                    if os.path.isdir(self.home.backup_dir()) else []
                if not left and not staged and not os.path.exists(self.home.archive()) and os.listdir(collected):
                    break
                time.sleep(0.2)
        finally:
            agent.kill()
            agent.wait()
        self.collect_remote(collected)

        # Every file is still local or inside an archive the server received.
        found = {}
        for archive in sorted(os.listdir(collected)):
            out = tempfile.mkdtemp(dir=self.tmp)
            for name in seven_zip_extract(os.path.join(collected, archive), out):
                with open(os.path.join(out, name), "rb") as f:
                    found.setdefault(name, set()).add(hashlib.sha256(f.read()).hexdigest())
        for root in (work, self.home.backup_dir()):
            for name in os.listdir(root):
                path = os.path.join(root, name)
                if os.path.isfile(path):
                    with open(path, "rb") as f:
                        found.setdefault(name, set()).add(hashlib.sha256(f.read()).hexdigest())
        print("kills by stage: %s" % {h: hits.count(h) for h in sorted(set(hits))}, flush=True)
        self.assertTrue(os.listdir(collected), "no archive ever reached the server")
        missing = [n for n, digest in placed.items() if digest not in found.get(n, set())]
        self.assertEqual(missing, [], "files lost (seeds %s)" % SEEDS)
        self.assertFalse([n for n in os.listdir(self.ftp.remote_dir()) if n.endswith(".r")],
                         "an archive under the final name stayed on the server")


if __name__ == "__main__":
    unittest.main(verbosity=2)
