"""The page, the JSON API, /metrics and the access rules of `linkhub-fleet
serve`, over HTTP on 127.0.0.1, and the page in a real headless Chromium."""
import base64
import gzip
import http.client
import json
import os
import shutil
import ssl
import time
import subprocess
import unittest
import urllib.error
import urllib.parse
import urllib.request

import fleetweb
from fleetweb import EXPECTED, HOSTILE, Fleet, seed


def get(url, user=None, password=None, headers=None, context=None):
    """(status, headers, body bytes), without raising on 4xx."""
    req = urllib.request.Request(url, headers=headers or {})
    if user is not None:
        req.add_header("Authorization", "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode())
    try:
        with urllib.request.urlopen(req, timeout=30, context=context) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def post(url, form, user, password, origin=None):
    """(status, headers, body) of a form POST, redirects not followed."""
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=30)
    headers = {"Content-Type": "application/x-www-form-urlencoded",
               "Authorization": "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()}
    if origin:
        headers["Origin"] = origin
    conn.request("POST", parts.path, body=urllib.parse.urlencode(form), headers=headers)
    r = conn.getresponse()
    body = r.read()
    conn.close()
    return r.status, r.headers, body


def quote(branch):
    return urllib.parse.quote(branch, safe="")


class ApiAndPageTest(unittest.TestCase):
    """Without a users file on loopback: everyone reads, nobody downloads."""

    @classmethod
    def setUpClass(cls):
        cls.fleet = Fleet()
        cls.url = cls.fleet.start()
        cls.now = int(time.time())
        cls.ids = seed(cls.fleet, cls.now)

    @classmethod
    def tearDownClass(cls):
        cls.fleet.cleanup()

    def test_api_is_the_command_lines_json(self):
        status, headers, body = get(self.url + "api/branches")
        self.assertEqual(200, status)
        self.assertIn("application/json", headers["Content-Type"])
        api = json.loads(body)
        # The command line's answer a moment later: the same branches, states and fields.
        cli = json.loads(self.fleet.run("branches", "--json").stdout)
        self.assertEqual([b["branch"] for b in cli], [b["branch"] for b in api])
        self.assertEqual({b["branch"]: b["state"] for b in cli}, {b["branch"]: b["state"] for b in api})
        self.assertEqual(EXPECTED, {b["branch"]: b["state"] for b in api})
        self.assertEqual(sorted(cli[0].keys()), sorted(api[0].keys()))

        status, _, body = get(self.url + "api/branches/" + quote(HOSTILE))
        self.assertEqual(200, status)
        one = json.loads(body)
        self.assertEqual(HOSTILE, one["branch"])
        self.assertEqual([b for b in api if b["branch"] == HOSTILE][0]["last_good"], one["last_good"])
        self.assertEqual(404, get(self.url + "api/branches/no-such-branch")[0])

        status, _, body = get(self.url + "api/status")
        self.assertEqual(200, status)
        api_status = json.loads(body)
        cli_status = json.loads(self.fleet.run("status", "--json").stdout)
        self.assertEqual(cli_status, api_status)
        self.assertEqual(2, api_status["states"]["failing"])

    def test_restore_tests_show_when_how_long_and_the_result(self):
        html = get(self.url + "?q=ok-east")[2].decode()
        row = html[html.index('<tr data-state="ok"'):]
        row = row[:row.index("</tr>")]
        self.assertIn("passed", row)
        self.assertIn("42\u00a0s", row)
        html = get(self.url + "branch/failing-restore")[2].decode()
        table = html[html.index('id="restore-tests"'):]
        table = table[:table.index("</table>")]
        self.assertIn("<th>Took</th>", table)
        self.assertIn("1.5\u00a0s", table)
        self.assertIn("failed", table)
        self.assertIn("the catalog: 12, 3", table)
        api = json.loads(get(self.url + "api/branches/ok-east")[2])
        self.assertEqual(42400, api["last_restore_test"]["duration_ms"])
        self.assertTrue(api["last_restore_test"]["ok"])
        status = json.loads(get(self.url + "api/status")[2])
        self.assertEqual(2, status["restore_tests"]["passed"])
        self.assertEqual(1, status["restore_tests"]["failed"])

    def test_hostile_branch_name_is_escaped_everywhere(self):
        for path in ["", "?q=" + quote("img"), "branch/" + quote(HOSTILE), "?lang=ar"]:
            status, _, body = get(self.url + path)
            self.assertEqual(200, status, path)
            html = body.decode()
            self.assertNotIn("<img src=x", html, path)
            self.assertNotIn("<script>alert", html, path)
            self.assertNotIn("<b>stored", html, path)
            self.assertIn("&lt;img src=x onerror=alert(1)&gt;&quot;&#39;&amp;amp;", html, path)

    def test_gzip_when_asked(self):
        # Browsers offer brotli too: the library's brotli takes seconds on a large page, gzip milliseconds.
        for accept in ["gzip", "gzip, deflate, br", "br;q=1.0, gzip;q=0.8"]:
            for path in ["", "api/branches", "metrics"]:
                status, headers, body = get(self.url + path, headers={"Accept-Encoding": accept})
                self.assertEqual(200, status)
                self.assertEqual("gzip", headers["Content-Encoding"], accept)
                self.assertIn(b"ok-east", gzip.decompress(body))
        status, headers, body = get(self.url, headers={"Accept-Encoding": "br"})
        self.assertIsNone(headers["Content-Encoding"])

    def test_no_external_assets(self):
        for path in ["", "branch/ok-east"]:
            html = get(self.url + path)[2].decode()
            for needle in ["<link", "src=\"http", "src=\"//", "@import", "url(", "<script src"]:
                self.assertNotIn(needle, html, path)

    def test_sort_and_filter_without_script(self):
        html = get(self.url + "?sort=branch&dir=desc")[2].decode()
        rows = [html.index('data-v="%s"' % b) for b in ["uploading-now", "ok-east"]]
        self.assertLess(rows[0], rows[1])
        html = get(self.url + "?q=late")[2].decode()
        self.assertIn("late-north", html)
        self.assertNotIn("ok-east", html)

    def test_metrics(self):
        status, headers, body = get(self.url + "metrics")
        self.assertEqual(200, status)
        self.assertIn("text/plain; version=0.0.4", headers["Content-Type"])
        samples = dict(line.rsplit(" ", 1) for line in body.decode().splitlines() if not line.startswith("#"))
        hour_ago = str(self.now - fleetweb.HOUR)
        hostile = 'branch="<img src=x onerror=alert(1)>\\"\'&amp;"'
        # series -> its value, or None where the series must be absent
        expected = {
            'linkhub_fleet_branch_state{branch="late-north",state="late"}': "1",
            'linkhub_fleet_branch_state{branch="stuck-upload",state="stuck upload"}': "1",
            "linkhub_fleet_branch_archive_bytes{%s}" % hostile: str((5 << 20) + 9 * 300000),
            'linkhub_fleet_branch_rows{branch="ok-east",table="gnledger"}': "133500",
            "linkhub_fleet_downloads_total": "42",
            "linkhub_fleet_customer_directory_entries": "3",
            "linkhub_fleet_last_poll_timestamp_seconds": str(self.now - 30),
            "linkhub_fleet_queue_length": "0",
            # Restore tests: passed, failed, one from before durations were kept, none.
            'linkhub_fleet_branch_last_restore_test_timestamp_seconds{branch="ok-east"}': hour_ago,
            'linkhub_fleet_branch_last_restore_test_passed{branch="ok-east"}': "1",
            'linkhub_fleet_branch_last_restore_test_duration_seconds{branch="ok-east"}': "42.4",
            'linkhub_fleet_branch_last_restore_test_timestamp_seconds{branch="failing-restore"}': hour_ago,
            'linkhub_fleet_branch_last_restore_test_passed{branch="failing-restore"}': "0",
            'linkhub_fleet_branch_last_restore_test_duration_seconds{branch="failing-restore"}': "1.5",
            'linkhub_fleet_branch_last_restore_test_timestamp_seconds{branch="muted-shop"}': str(
                self.now - 3 * fleetweb.DAY),
            'linkhub_fleet_branch_last_restore_test_passed{branch="muted-shop"}': "1",
            'linkhub_fleet_branch_last_restore_test_duration_seconds{branch="muted-shop"}': None,
            'linkhub_fleet_branch_last_restore_test_timestamp_seconds{branch="ok-west"}': None,
            'linkhub_fleet_branch_last_restore_test_passed{branch="ok-west"}': None,
            'linkhub_fleet_branch_last_restore_test_passed{branch="never-seen"}': None,
            'linkhub_fleet_restore_test_branches{result="passed"}': "2",
            'linkhub_fleet_restore_test_branches{result="failed"}': "1",
            # Every branch with a good archive and no test; never-seen has neither.
            'linkhub_fleet_restore_test_branches{result="untested"}': "7",
        }
        for series, value in expected.items():
            self.assertEqual(value, samples.get(series), series)
        # As many series as the other per-branch ones: one a tested branch, labelled by the branch alone.
        restore_series = [s for s in samples if s.startswith("linkhub_fleet_branch_last_restore_test_")]
        self.assertEqual(3 + 3 + 2, len(restore_series), restore_series)
        for series in restore_series:
            self.assertRegex(series, r'^[a-z_]+\{branch="[a-z-]+"\}$')
        promtool = shutil.which("promtool")
        if not promtool:
            self.skipTest("promtool is not installed (package prometheus)")
        r = subprocess.run([promtool, "check", "metrics"], input=body, capture_output=True, timeout=60)
        self.assertEqual(0, r.returncode, r.stdout.decode() + r.stderr.decode())

    def test_nobody_downloads_without_a_login(self):
        archive = self.ids["ok-east"][-1]
        self.assertEqual(403, get(self.url + "download/%d" % archive)[0])
        self.assertNotIn("/download/", get(self.url + "branch/ok-east")[2].decode())

    def test_language(self):
        html = get(self.url, headers={"Accept-Language": "ar-SA,ar;q=0.9,en;q=0.8"})[2].decode()
        self.assertIn('lang="ar" dir="rtl"', html)
        self.assertIn("متأخر", html)
        html = get(self.url, headers={"Accept-Language": "fr-FR,en;q=0.5,ar;q=0.3"})[2].decode()
        self.assertIn('lang="en" dir="ltr"', html)
        status, headers, body = get(self.url + "?lang=ar")
        self.assertIn("lang=ar", headers["Set-Cookie"])
        self.assertIn('dir="rtl"', body.decode())
        # The cookie outweighs the browser's language.
        html = get(self.url, headers={"Cookie": "lang=en", "Accept-Language": "ar"})[2].decode()
        self.assertIn('dir="ltr"', html)


class AccessTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fleet = Fleet(users=[("ann", "admin", "admin secret"), ("vic", "viewer", "viewer secret")])
        cls.url = cls.fleet.start()
        cls.ids = seed(cls.fleet)

    @classmethod
    def tearDownClass(cls):
        cls.fleet.cleanup()

    def test_logins_and_roles(self):
        archive = self.ids["ok-east"][-1]
        download = self.url + "download/%d" % archive
        for path in ["", "api/branches", "api/status", "metrics", "branch/ok-east", "download/%d" % archive]:
            status, headers, _ = get(self.url + path)
            self.assertEqual(401, status, path)
            self.assertIn("Basic", headers["WWW-Authenticate"])
        self.assertEqual(200, get(self.url + "metrics", "vic", "viewer secret")[0])
        self.assertEqual(403, get(download, "vic", "viewer secret")[0])
        self.assertNotIn("/download/", get(self.url + "branch/ok-east", "vic", "viewer secret")[2].decode())
        self.assertIn("/download/%d" % archive, get(self.url + "branch/ok-east", "ann", "admin secret")[2].decode())
        status, headers, body = get(download, "ann", "admin secret")
        self.assertEqual(200, status)
        stored = json.loads(get(self.url + "api/branches/ok-east", "ann", "admin secret")[2])["last_good"]["path"]
        with open(os.path.join(self.fleet.store, stored), "rb") as f:
            self.assertEqual(f.read(), body)
        self.assertIn("attachment", headers["Content-Disposition"])
        # A bad archive, or one that is not there, is not served.
        bad = self.ids["failing-bad-archive"][-1]
        self.assertEqual(404, get(self.url + "download/%d" % bad, "ann", "admin secret")[0])
        output = "".join(self.fleet.output)
        self.assertNotIn("secret", output)
        self.assertNotIn("Basic ", output)

    def test_an_admin_mutes_from_the_page(self):
        page = self.url + "branch/late-north"
        self.assertIn('id="mute"', get(page, "ann", "admin secret")[2].decode())
        self.assertNotIn('id="mute"', get(page, "vic", "viewer secret")[2].decode())
        form = {"until": "2999-01-31", "reason": "shop closed <for> inventory"}
        self.assertEqual(403, post(page + "/mute", form, "vic", "viewer secret")[0])
        # Another site's form, with the admin's browser: refused.
        self.assertEqual(403, post(page + "/mute", form, "ann", "admin secret", origin="http://evil.example")[0])
        self.assertEqual(400, post(page + "/mute", {"until": "2001-01-01", "reason": "x"}, "ann", "admin secret")[0])
        self.assertEqual(400, post(page + "/mute", {"until": "2999-02-30", "reason": "x"}, "ann", "admin secret")[0])
        self.assertEqual(400, post(page + "/mute", {"until": "2999-01-31", "reason": " "}, "ann", "admin secret")[0])
        self.assertEqual(404, post(self.url + "branch/nobody/mute", form, "ann", "admin secret")[0])
        state = lambda: json.loads(get(self.url + "api/branches/late-north", "vic", "viewer secret")[2])
        self.assertEqual("late", state()["state"])
        status, headers, _ = post(page + "/mute", form, "ann", "admin secret", origin=self.url.rstrip("/"))
        self.assertEqual(303, status)
        self.assertEqual("/branch/late-north", headers["Location"])
        self.assertEqual("muted", state()["state"])
        self.assertEqual({"until": "2999-01-31T23:59:59Z", "reason": "shop closed <for> inventory"}, state()["muted"])
        html = get(page, "ann", "admin secret")[2].decode()
        self.assertIn('id="unmute"', html)
        self.assertIn("shop closed &lt;for&gt; inventory", html)
        self.assertEqual(303, post(page + "/unmute", {}, "ann", "admin secret")[0])
        self.assertEqual("late", state()["state"])

    def test_guessing_is_slowed(self):
        # From an address of its own (127.0.0.2 is loopback too): the limiter counts per client address,
        # and the other tests' logins from 127.0.0.1 go on.
        port = urllib.parse.urlsplit(self.url).port

        def attempt(password):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=("127.0.0.2", 0))
            auth = base64.b64encode(("vic:" + password).encode()).decode()
            conn.request("GET", "/api/status", headers={"Authorization": "Basic " + auth})
            r = conn.getresponse()
            r.read()
            conn.close()
            return r.status, r.getheader("Retry-After")

        for _ in range(5):
            self.assertEqual(401, attempt("wrong")[0])
        status, retry = attempt("wrong")
        self.assertEqual(429, status)
        self.assertGreater(int(retry), 0)
        # Blocked means blocked: the right password waits too; other addresses do not.
        self.assertEqual(429, attempt("viewer secret")[0])
        self.assertEqual(200, get(self.url + "api/status", "vic", "viewer secret")[0])
        self.assertIn("failed login as vic from 127.0.0.2", "".join(self.fleet.output))


class ListenRulesTest(unittest.TestCase):
    def setUp(self):
        self.fleet = Fleet(web_lines=["listen = 127.0.0.1:0", "users_file = users"])

    def tearDown(self):
        self.fleet.cleanup()

    def refused(self, web, *needles):
        self.fleet.write_conf(web)
        r = self.fleet.run("serve", timeout=30)
        self.assertEqual(2, r.returncode, r.stdout + r.stderr)
        for n in needles:
            self.assertIn(n, r.stderr)
        self.assertNotIn("serving", r.stdout)

    def test_beyond_loopback_needs_users_and_tls(self):
        self.fleet.passwd("ann", "admin", "pw")
        # Refused before any socket is made: nothing is ever bound beyond 127.0.0.1 here.
        self.refused(["listen = 0.0.0.0:8470"], "not a loopback address", "users_file")
        self.refused(["listen = [::]:8470"], "not a loopback address", "users_file")
        self.refused(["listen = 0.0.0.0:8470", "users_file = users"], "tls_cert", "allow_plain_http")
        self.refused(["listen = 127.0.0.1:0", "tls_cert = cert.pem"], "both tls_cert and tls_key")
        self.refused(["listen = nonsense"], "not host:port")

    def test_run_serves_beside_the_collector(self):
        # An FTP server that is not there: every poll fails, and the page says so.
        ftp = "[ftp]\nhost = 127.0.0.1\nport = 1\npassword = x\nconnect_timeout = 1\n[archive]\npassword = x\n" \
              "[collect]\npoll_seconds = 1\n"
        self.fleet.write_conf(["listen = 0.0.0.0:8470"], ftp)
        r = self.fleet.run("run", timeout=30)
        self.assertEqual(2, r.returncode, r.stdout + r.stderr)
        self.assertIn("not a loopback address", r.stderr)
        self.assertNotIn("collecting", r.stdout)
        self.fleet.write_conf(["listen = 127.0.0.1:0"], ftp)
        url = self.fleet.start("run")
        deadline = time.time() + 30
        text = ""
        while time.time() < deadline and "linkhub_fleet_failures_total 2" not in text:
            time.sleep(0.3)
            status, _, body = get(url + "metrics")
            self.assertEqual(200, status)
            text = body.decode()
        self.assertIn("linkhub_fleet_last_poll_failed 1", text)
        self.assertIn("linkhub_fleet_downloads_total 0", text)
        self.assertIn("linkhub_fleet_last_poll_timestamp_seconds ", text)
        self.assertIn("linkhub_fleet_failures_total 2", text)

    def test_tls_and_users_on_loopback(self):
        cert, key = (os.path.join(self.fleet.tmp, n) for n in ("cert.pem", "key.pem"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)
        os.chmod(key, 0o600)
        self.fleet.passwd("vic", "viewer", "pw")
        self.fleet.write_conf(["listen = 127.0.0.1:0", "users_file = users", "tls_cert = cert.pem",
                               "tls_key = key.pem"])
        url = self.fleet.start()
        self.assertTrue(url.startswith("https://127.0.0.1:"), url)
        context = ssl.create_default_context(cafile=cert)
        context.check_hostname = False
        self.assertEqual(401, get(url + "api/status", context=context)[0])
        self.assertEqual(200, get(url + "api/status", "vic", "pw", context=context)[0])

    def test_users_file_others_may_change_is_refused(self):
        self.fleet.passwd("vic", "viewer", "pw")
        users = os.path.join(self.fleet.tmp, "users")
        self.assertEqual(0o600, os.stat(users).st_mode & 0o777)
        with open(users) as f:
            line = f.read()
        self.assertTrue(line.startswith("vic:viewer:$argon2id$"), line)
        self.assertNotIn("pw\n", line)
        os.chmod(users, 0o666)
        self.refused(["listen = 127.0.0.1:0", "users_file = users"], users)

    def test_passwd_replaces_a_users_line(self):
        self.fleet.write_conf(["listen = 127.0.0.1:0", "users_file = users"])
        self.fleet.passwd("vic", "viewer", "old")
        self.fleet.passwd("ann", "admin", "a")
        self.fleet.passwd("vic", "admin", "new")
        with open(os.path.join(self.fleet.tmp, "users")) as f:
            lines = f.read().splitlines()
        self.assertEqual(["vic", "ann"], [l.split(":")[0] for l in lines])
        self.assertEqual("admin", lines[0].split(":")[1])
        url = self.fleet.start()
        self.assertEqual(401, get(url + "api/status", "vic", "old")[0])
        self.assertEqual(200, get(url + "api/status", "vic", "new")[0])


if __name__ == "__main__":
    unittest.main()
