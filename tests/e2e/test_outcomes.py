"""Every run ends in one recorded outcome: the state file, `linkhub --status`
and the monitoring URLs, for each kind of run, against real servers and a
local HTTP receiver."""
import json
import os
import shutil
import subprocess
import time
import unittest

from harness import AGENT, ARCHIVE_PASSWORD, FTP_PASSWORD, AgentTestCase, FtpServer, HttpReceiver, Home, free_port

WORK_FILES = {"daily.cds": b"ledger export of the day", "stock.cds": b"stock" * 100}


def put_work_files(home):
    for name, data in WORK_FILES.items():
        with open(os.path.join(home.work_dir(), name), "wb") as f:
            f.write(data)


def write_failing_archiver(home):
    path = os.path.join(home.path, "failing-archiver")
    with open(path, "w") as f:
        f.write("#!/bin/sh\necho 'cannot open the backup set' >&2\nexit 2\n")
    os.chmod(path, 0o755)
    return "failing-archiver"


class Outcomes(AgentTestCase):

    def setUp(self):
        super().setUp()
        self.http = HttpReceiver()
        self.addCleanup(self.http.stop)

    def notify_conf(self, extra=()):
        return ["[notify]", "start_url = " + self.http.url("/start"), "success_url = " + self.http.url("/success"),
                "failure_url = " + self.http.url("/failure"), "method = post",
                "[status]", "metrics_file = metrics.prom", "[log]", "file = agent.log"] + list(extra)

    def status(self, home):
        r = subprocess.run([AGENT, "--status", "--home", home.path], capture_output=True, text=True,
                           env=self.env(), timeout=30)
        return r.returncode, (json.loads(r.stdout) if r.stdout.strip() else None)

    def run_home(self, home, json_last=False):
        r = subprocess.run([AGENT, "--run-once", "--home", home.path, "--time-scale", "0.01"] +
                           (["--json"] if json_last else []),
                           capture_output=True, text=True, env=self.env(), timeout=120)
        lines = r.stdout.splitlines()
        if not json_last:
            return r.returncode, lines
        # The outcome document is the last thing printed, after the log.
        start = len(lines) - 1 - lines[::-1].index("{")
        return r.returncode, lines[:start], json.loads("\n".join(lines[start:]))

    def wait_for(self, path, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline and not os.path.isfile(path):
            time.sleep(0.1)
        return os.path.isfile(path)

    # ---- one preparation per outcome; each returns the home to run last

    def prep_archive_built(self, home):
        put_work_files(home)

    def prep_uploaded(self, home):
        put_work_files(home)
        self.assertEqual(self.run_home(home)[0], 0)
        self.assertTrue(self.wait_for(home.archive()))

    def prep_already_on_server(self, home):
        put_work_files(home)
        os.makedirs(home.backup_dir())
        for path in (home.archive(), self.remote_file()):
            with open(path, "wb") as f:
                f.write(b"archive")

    def prep_nothing_to_do(self, home):
        pass

    def prep_overdue(self, home):
        # The archive has waited on the server's side for three days: a warning.
        self.prep_already_on_server(home)
        self.assertEqual(self.run_home(home)[0], 0)
        path = os.path.join(home.path, "linkhub.state")
        with open(path) as f:
            state = json.load(f)
        state["archive_waiting_since"] = "2020-01-01T00:00:00+00:00"
        with open(path, "w") as f:
            json.dump(state, f)

    def prep_no_connection(self, home):
        put_work_files(home)
        self.ftp.stop()

    def prep_login_refused(self, home):
        put_work_files(home)
        home.write_conf(ftp_password="not-the-password", extra=self.notify_conf())

    def prep_unknown_host(self, home):
        put_work_files(home)
        home.ftp_lines = ("host = no-such-host.invalid", "tls = off")
        home.write_conf(extra=self.notify_conf())

    def prep_no_local_settings(self, home):
        put_work_files(home)
        os.remove(os.path.join(home.path, "client", "LocalUp.Dat"))

    def prep_database_down(self, home):
        put_work_files(home)
        home.write_conf(mysql_port=1, extra=self.notify_conf())

    def prep_missing_secret(self, home):
        put_work_files(home)
        home.write_conf(archive_password=None, extra=self.notify_conf())

    def prep_archiver_fails(self, home):
        put_work_files(home)
        home.write_conf(program=write_failing_archiver(home), extra=self.notify_conf())
        self.assertEqual(self.run_home(home)[0], 0)
        time.sleep(0.5)  # the detached script ends at once

    def prep_archiver_fails_then_database_down(self, home):
        self.prep_archiver_fails(home)
        home.write_conf(mysql_port=1, program="failing-archiver", extra=self.notify_conf())

    def prep_dangling_link(self, home):
        put_work_files(home)
        os.symlink(os.path.join(home.path, "no-such-file"), os.path.join(home.work_dir(), "dangling.cds"))
        self.prep_uploaded(home)

    def prep_disk_low(self, home):
        put_work_files(home)
        home.write_conf(extra=["min_free_mb = 100000000"] + self.notify_conf())

    def test_each_outcome_is_recorded_reported_and_announced(self):
        # Every run that pinged the start ends its ping: success when the state
        # after it is ok, success with the event "warning" when it warns,
        # failure when it fails; --run-once exits 0, 4 and 1 likewise.
        S, W, F = ("/success", "success"), ("/success", "warning"), ("/failure", "failure")
        # name, preparation, outcome, stage, detail contains, --status exit, --run-once exit, end ping
        table = [
            ("archive built", self.prep_archive_built, "archive built", "", "", 0, 0, S),
            ("uploaded", self.prep_uploaded, "uploaded", "", "", 0, 0, S),
            ("already on the server", self.prep_already_on_server, "already on the server", "", "", 0, 0, S),
            ("nothing to do", self.prep_nothing_to_do, "nothing to do", "", "", 0, 0, S),
            ("overdue archive", self.prep_overdue, "already on the server", "", "", 1, 4, W),
            ("no connection", self.prep_no_connection, "no connection", "check", "", 2, 1, F),
            ("login refused", self.prep_login_refused, "no connection", "check", "530", 2, 1, F),
            ("unknown host", self.prep_unknown_host, "no connection", "check", "no-such-host.invalid", 2, 1, F),
            ("database down", self.prep_database_down, "failed", "export", "", 2, 1, F),
            ("missing secret", self.prep_missing_secret, "failed", "compression", "[archive] password", 2, 1, F),
            ("archiver fails", self.prep_archiver_fails, "failed", "compression",
             "the archiver failed", 2, 1, F),
            # The newest failing stage is the reason; the archiver's failure is history.
            ("archiver failed, then the database is down", self.prep_archiver_fails_then_database_down, "failed",
             "export", "", 2, 1, F),
            # A link is never matched by the archive pattern: nothing is left out.
            ("dangling link", self.prep_dangling_link, "uploaded", "", "", 0, 0, S),
            ("disk low", self.prep_disk_low, "failed", "staging", "not enough free space", 2, 1, F),
            # No run starts, so no start ping; the failure is announced.
            ("no LocalUp.Dat", self.prep_no_local_settings, "failed", "start-up", "LocalUp.Dat: missing", 2, 1, F),
        ]
        secrets = [FTP_PASSWORD, ARCHIVE_PASSWORD] + ([self.db.env["PASSWORD"]] if self.db.env["PASSWORD"] else [])
        for i, (name, prep, outcome, stage, detail, code, exit_code, end) in enumerate(table):
            with self.subTest(name):
                base = os.path.join(self.tmp, "case%d" % i)
                os.makedirs(base)
                self.ftp.stop()
                self.ftp = FtpServer(os.path.join(base, "ftp"))
                self.addCleanup(self.ftp.stop)
                home = Home(base, self.db.name, ftp_port=self.ftp.port, mysql=self.db.env)
                home.write_conf(extra=self.notify_conf())
                code0, shown0 = self.status(home)
                self.assertEqual(code0, 3)
                self.assertEqual(shown0["reason"], "no run recorded yet")
                prep(home)
                self.http.requests()

                run_status, log, document = self.run_home(home, json_last=True)
                self.assertEqual(run_status, exit_code, "\n".join(log))
                with open(os.path.join(home.path, "linkhub.state")) as f:
                    state = json.load(f)
                last = state["last_run"]
                self.assertEqual(document["last_run"], last, "--json prints the outcome last")
                self.assertEqual(document["state"], ["ok", "warning", "failing"][code])
                self.assertEqual(last["outcome"], outcome, "\n".join(log))
                self.assertEqual(last["stage"], stage)
                self.assertIn(detail, last["detail"])
                if outcome == "failed":
                    self.assertTrue(last["detail"], "a failure always says why")
                self.assertLessEqual(last["started"], last["ended"])
                self.assertEqual(state["history"][-1]["outcome"], outcome)

                status, shown = self.status(home)
                self.assertEqual(status, code)
                self.assertEqual(shown["state"], ["ok", "warning", "failing"][code])
                self.assertEqual(shown["last_run"], last)

                calls = self.http.requests()
                started = [] if stage == "start-up" else ["/start"]
                self.assertEqual([c["path"] for c in calls], started + [end[0]])
                self.assertTrue(all(c["method"] == "POST" for c in calls))
                body = json.loads(calls[-1]["body"])
                self.assertEqual(body["last_run"], last)
                self.assertEqual(body["event"], end[1])
                self.assertTrue(0 < len(body["log"]) <= 40, body["log"])
                for secret in secrets:
                    self.assertNotIn(secret, calls[-1]["body"])
                if code == 1:
                    self.assertEqual(body["reason"], shown["reason"], "the warning is in the body")

                with open(os.path.join(home.path, "metrics.prom")) as f:
                    metrics = f.read()
                self.assertIn("linkhub_run_failures_total %d\n" % (1 if code == 2 else 0), metrics)
                self.assertIn("linkhub_state %d\n" % code, metrics)
                if outcome == "no connection":
                    # The log file says why, not only "no internet".
                    with open(os.path.join(home.path, "agent.log")) as f:
                        self.assertIn(" " + last["detail"] + "\n", f.read())

                if name == "dangling link":
                    self.assertTrue(os.path.islink(os.path.join(home.backup_dir(), "dangling.cds")))
                    self.assertIsNotNone(state["last_archive"])
                if outcome == "uploaded":
                    with open(self.remote_file(), "rb") as f:
                        self.assertEqual(state["last_upload"]["bytes"], len(f.read()))
                    self.assertEqual(state["last_upload"]["archive"], self.db.name + ".r")
                    self.assertEqual(state["last_archive"]["files"], 4)  # the two work files and the two tables
                    self.assertIn("linkhub_last_upload_bytes %d\n" % state["last_upload"]["bytes"], metrics)
                    self.assertEqual(state["history"][-1]["bytes"], state["last_upload"]["bytes"])
                if outcome == "archive built":
                    self.assertTrue(last["archive_started"])
                if name == "disk low":
                    self.assertEqual(sorted(os.listdir(home.work_dir())), sorted(WORK_FILES),
                                     "no step started without room")
                    self.assertIn("no staging: " + last["detail"], log)

    def test_events_choose_what_is_sent(self):
        # One run that ends well and one that fails, for each [notify] events.
        put_work_files(self.home)
        os.makedirs(self.home.backup_dir())
        for path in (self.home.archive(), self.remote_file()):
            with open(path, "wb") as f:
                f.write(b"archive")
        table = [
            (None, ["/start", "/success"], ["/start", "/failure"]),
            ("failure", [], ["/failure"]),
            ("start, success", ["/start", "/success"], ["/start"]),
            ("warning", [], []),
        ]
        for events, ok_calls, failing_calls in table:
            with self.subTest(events):
                extra = ["[notify]", "events = " + events] if events else []
                self.home.write_conf(extra=self.notify_conf(extra))
                self.http.requests()
                status, log = self.run_home(self.home)
                self.assertEqual(status, 0, "\n".join(log))
                self.assertEqual([c["path"] for c in self.http.requests()], ok_calls)
                self.home.write_conf(ftp_password="wrong", extra=self.notify_conf(extra))
                self.assertEqual(self.run_home(self.home)[0], 1)
                self.assertEqual([c["path"] for c in self.http.requests()], failing_calls)

    def test_status_text_and_overdue_warning(self):
        put_work_files(self.home)
        os.makedirs(self.home.backup_dir())
        for path in (self.home.archive(), self.remote_file()):
            with open(path, "wb") as f:
                f.write(b"archive")
        self.assertEqual(self.run_once()[0], 0)
        path = os.path.join(self.home.path, "linkhub.state")
        with open(path) as f:
            state = json.load(f)
        self.assertIsNotNone(state["archive_waiting_since"])
        r = subprocess.run([AGENT, "--status", "--text", "--home", self.home.path], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertTrue(r.stdout.startswith("OK\n"), r.stdout)
        self.assertIn("already on the server", r.stdout)

        # The archive has waited three days: overdue (default 48 hours).
        state["archive_waiting_since"] = "2020-01-01T00:00:00+00:00"
        with open(path, "w") as f:
            json.dump(state, f)
        r = subprocess.run([AGENT, "--status", "--text", "--home", self.home.path], capture_output=True, text=True)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertTrue(r.stdout.startswith("WARNING: no upload for "), r.stdout)

    def test_failing_notifications_never_stop_a_run_and_the_command_gets_the_outcome(self):
        put_work_files(self.home)
        cert, key = os.path.join(self.tmp, "cert.pem"), os.path.join(self.tmp, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                        "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        https = HttpReceiver(tls=(cert, key))
        self.addCleanup(https.stop)
        out = os.path.join(self.tmp, "command.out")
        script = os.path.join(self.home.path, "on-outcome")
        with open(script, "w") as f:
            f.write('#!/bin/sh\nenv | grep ^LINKHUB_ | sort > "$1.tmp" && mv "$1.tmp" "$1"\n')
        os.chmod(script, 0o755)
        closed = free_port()
        self.home.write_conf(extra=[
            "[notify]", "start_url = http://127.0.0.1:%d/start" % closed,  # nothing listens there
            "success_url = " + https.url("/success?key=s3cret"),          # a certificate nobody vouches for
            "failure_url = " + self.http.url("/fail"), "command = on-outcome " + out])

        status, log, err = self.run_once()
        self.assertEqual(status, 0, err)
        failed = [line for line in log if line.startswith("notification failed: ")]
        self.assertEqual(len(failed), 2, log)
        self.assertTrue(failed[0].startswith("notification failed: http://127.0.0.1:%d: " % closed), failed[0])
        self.assertTrue(failed[1].startswith("notification failed: https://127.0.0.1:%d: " % https.port), failed[1])
        self.assertIn("certificate", failed[1])
        self.assertNotIn("s3cret", "\n".join(log))
        self.assertEqual(https.requests(), [], "the untrusted server never got the request")
        self.assertIn("files compress", log, "the run went on")
        with open(os.path.join(self.home.path, "linkhub.state")) as f:
            self.assertEqual(json.load(f)["last_run"]["outcome"], "archive built")
        deadline = time.time() + 10
        while not os.path.exists(out) and time.time() < deadline:
            time.sleep(0.05)
        with open(out) as f:
            got = dict(line.rstrip("\n").split("=", 1) for line in f)
        self.assertEqual(got["LINKHUB_OUTCOME"], "archive built")
        self.assertEqual(got["LINKHUB_STATE"], "ok")
        self.assertEqual(got["LINKHUB_HOME"], self.home.path)
        self.assertLessEqual({"LINKHUB_OUTCOME", "LINKHUB_STATE", "LINKHUB_REASON", "LINKHUB_STAGE", "LINKHUB_DETAIL",
                              "LINKHUB_STARTED", "LINKHUB_ENDED", "LINKHUB_HOME"}, set(got))

        # A failed run: GET to the failure URL, which answers 500: logged, the run's own result unchanged.
        self.ftp.stop()
        status, log, err = self.run_once()
        self.assertEqual(status, 1, err)
        self.assertEqual([(c["method"], c["path"]) for c in self.http.requests()], [("GET", "/fail")])
        self.assertIn("notification failed: %s: the server answered 500" % self.http.url(""), log)

        # A command that fails is logged with its exit status and what it said.
        with open(script, "w") as f:
            f.write('#!/bin/sh\necho "no route to the pager" >&2\nexit 3\n')
        status, log, err = self.run_once()
        self.assertEqual(status, 1, err)
        self.assertIn("the notification command failed: %s: exit status 3: no route to the pager" % script, log)


class SmallDisk(AgentTestCase):
    """40 backup cycles on a small file system: bak/ stays bounded, and a step
    without room does not start (the status says why) instead of failing half-way."""

    cycles = 40
    keep = 3

    def test_forty_cycles_keep_bak_bounded_and_start_no_step_without_room(self):
        work = self.home.work_dir()
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", work], capture_output=True, text=True)
        if r.returncode != 0:
            if os.geteuid() == 0:
                self.fail("cannot mount a small tmpfs: " + r.stderr)
            self.skipTest("mounting a tmpfs needs root")
        self.addCleanup(subprocess.run, ["umount", "-l", work])
        self.home.write_conf(extra=["keep_copies = %d" % self.keep, "min_free_mb = 1"])
        bak = os.path.join(self.home.backup_dir(), "bak")
        filler = os.path.join(work, "filler")  # a directory: staging leaves it where it is
        full_cycles = range(20, 24)
        uploads = 0
        for cycle in range(self.cycles):
            with open(os.path.join(work, "day%02d.cds" % cycle), "wb") as f:
                f.write(os.urandom(150 * 1024))  # incompressible: the archive is as big
            if cycle == full_cycles[0]:
                os.mkdir(filler)
                st = os.statvfs(work)
                with open(os.path.join(filler, "big"), "wb") as f:
                    f.write(b"\0" * (st.f_bavail * st.f_frsize - 900 * 1024))
            if cycle == full_cycles[-1] + 1:
                shutil.rmtree(filler)

            status, log, err = self.run_once()
            for line in log:
                self.assertNotIn("No space left on device", line)
                self.assertNotIn("no space left on device", line)
            code, shown = self.status()
            if cycle in full_cycles:
                self.assertEqual(status, 1, err)
                self.assertEqual(code, 2, shown)
                self.assertEqual(shown["last_run"]["stage"], "staging")
                self.assertIn("not enough free space for staging", shown["last_run"]["detail"])
                self.assertIn("no staging: " + shown["last_run"]["detail"], log)
                self.assertNotIn("نءسخ الملفات", log, "staging did not start")
                self.assertTrue(os.path.isfile(os.path.join(work, "day%02d.cds" % cycle)), "nothing was moved")
                continue
            self.assertEqual(status, 0, err)
            self.assertEqual(code, 0, shown)
            self.assertEqual(shown["last_run"]["outcome"], "archive built", log)
            self.assertTrue(self.wait_for_archive(), "cycle %d: no archive" % cycle)

            status, log, err = self.run_once()
            self.assertEqual(status, 0, err)
            code, shown = self.status()
            self.assertEqual((code, shown["last_run"]["outcome"]), (0, "uploaded"), log)
            uploads += 1
            kept = sorted(os.listdir(bak))
            self.assertEqual(len(kept), min(uploads, self.keep), kept)
            with open(self.remote_file(), "rb") as f:
                last_uploaded = f.read()
            os.remove(self.remote_file())  # the vendor collects it
        self.assertEqual(uploads, self.cycles - len(full_cycles))
        # The newest copy (names carry the upload's time) is the last archive uploaded.
        with open(os.path.join(bak, sorted(os.listdir(bak))[-1]), "rb") as f:
            self.assertEqual(f.read(), last_uploaded)

    def status(self):
        r = subprocess.run([AGENT, "--status", "--home", self.home.path], capture_output=True, text=True, timeout=30)
        return r.returncode, json.loads(r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
