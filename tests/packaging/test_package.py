"""scripts/package builds the headless agent's .deb, the tray agent's and the
collector's; unpacked into a temporary root their programs run, their units
pass systemd-analyze verify, their settings are conffiles, they depend on
run-time packages only (the headless agent on no Qt), their programs are
stripped and each has its manual page, copyright file and changelog."""
import configparser
import gzip
import os
import re
import shutil
import socket
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("LINKHUB_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
BUILD = os.environ.get("LINKHUB_PACKAGE_BUILD_DIR") or os.path.join(SOURCE, "build-package")


def run(args, **kw):
    r = subprocess.run(args, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (args[0], r.returncode, r.stdout, r.stderr))
    return r.stdout


def service_settings(unit_text):
    """The [Service] section's assignments, the last of each key winning as in systemd."""
    out, section = {}, None
    for line in unit_text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line
        elif section == "[Service]" and "=" in line:
            key, value = line.split("=", 1)
            out[key.strip()] = value.strip()
    return out


def seconds(span):
    """A systemd time span ("15min", "900", "1h 30s") in seconds."""
    units = {"": 1, "s": 1, "sec": 1, "m": 60, "min": 60, "h": 3600, "hr": 3600}
    total = 0
    for number, unit in re.findall(r"(\d+)\s*([a-z]*)", span):
        total += int(number) * units[unit]
    return total


def example_timeouts(example_text):
    settings = configparser.ConfigParser(inline_comment_prefixes=(";",), interpolation=None)
    settings.read_string(example_text)
    return {(section, key): int(value) for section in settings.sections()
            for key, value in settings.items(section) if key.endswith("_timeout")}


class Package(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        out = run([os.path.join(SOURCE, "scripts", "package"), BUILD], timeout=1700)
        debs = out.strip().splitlines()
        cls.deb = [d for d in debs if os.path.basename(d).startswith("linkhub_")][-1]
        cls.gui_deb = [d for d in debs if os.path.basename(d).startswith("linkhub-gui_")][-1]
        cls.fleet_deb = [d for d in debs if os.path.basename(d).startswith("linkhub-fleet_")][-1]
        cls.root = tempfile.mkdtemp(prefix="linkhub-deb-")
        run(["dpkg-deb", "-x", cls.deb, cls.root])
        cls.gui_root = tempfile.mkdtemp(prefix="linkhub-gui-deb-")
        run(["dpkg-deb", "-x", cls.gui_deb, cls.gui_root])
        cls.fleet_root = tempfile.mkdtemp(prefix="linkhub-fleet-deb-")
        run(["dpkg-deb", "-x", cls.fleet_deb, cls.fleet_root])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, True)
        shutil.rmtree(cls.gui_root, True)
        shutil.rmtree(cls.fleet_root, True)

    def gui_path(self, p):
        return os.path.join(self.gui_root, p.lstrip("/"))

    def fleet_path(self, p):
        return os.path.join(self.fleet_root, p.lstrip("/"))

    def path(self, p):
        return os.path.join(self.root, p.lstrip("/"))

    def test_installs_programs_units_and_settings_and_the_tray_agent_apart(self):
        for p in ("/usr/bin/linkhub", "/usr/bin/linkhub-pack", "/usr/bin/linkhub-cds",
                  "/usr/lib/systemd/system/linkhub.service", "/usr/lib/systemd/user/linkhub.service",
                  "/usr/share/doc/linkhub/linkhub.conf.example", "/etc/linkhub/linkhub.conf"):
            self.assertTrue(os.path.isfile(self.path(p)), p)
        with open(self.path("/etc/linkhub/linkhub.conf")) as f:
            self.assertIn("\nprogram = linkhub-pack\n", f.read())
        # The tray agent, its autostart entry and icon: in linkhub-gui alone,
        # beside the headless /usr/bin/linkhub, never over it.
        for p in ("/etc/xdg/autostart/linkhub.desktop", "/usr/share/applications/linkhub-gui.desktop",
                  "/usr/share/icons/hicolor/scalable/apps/linkhub.svg", "/usr/bin/linkhub-gui"):
            self.assertTrue(os.path.isfile(self.gui_path(p)), p)
            self.assertFalse(os.path.exists(self.path(p)), p + " in the headless package")
        for entry in ("/etc/xdg/autostart/linkhub.desktop", "/usr/share/applications/linkhub-gui.desktop"):
            with open(self.gui_path(entry)) as f:
                self.assertIn("exec /usr/bin/linkhub-gui --home", f.read(), entry)
        agent = set(self.listing(self.deb))
        self.assertEqual(sorted(agent & set(self.listing(self.gui_deb))), [], "a file in both packages")
        self.assertEqual(sorted(p for p in self.listing(self.gui_deb) if p.startswith("/usr/bin/")),
                         ["/usr/bin/linkhub-gui"])
        self.assertEqual(run(["dpkg-deb", "--info", self.gui_deb, "conffiles"]).split(),
                         ["/etc/xdg/autostart/linkhub.desktop"])

    def listing(self, deb):
        """The regular files and links of a .deb."""
        return [line.split(None, 5)[5].split(" -> ")[0].lstrip(".")
                for line in run(["dpkg-deb", "-c", deb]).splitlines() if not line.startswith("d")]

    def elf_files(self, root):
        found = []
        for where, _, files in os.walk(root):
            for name in files:
                path = os.path.join(where, name)
                if os.path.islink(path):
                    continue
                with open(path, "rb") as f:
                    if f.read(4) == b"\x7fELF":
                        found.append(path)
        return found

    def test_headless_agent_needs_no_qt_and_the_tray_agent_does(self):
        needed = run(["readelf", "-d", self.path("/usr/bin/linkhub")])
        self.assertNotIn("Qt", needed)
        self.assertIn("libQt6Widgets", run(["readelf", "-d", self.gui_path("/usr/bin/linkhub-gui")]))
        depends = [d.strip().split(" ")[0] for d in run(["dpkg-deb", "-f", self.deb, "Depends"]).split(",")]
        self.assertFalse([d for d in depends if "qt" in d.lower()], depends)
        gui = [d.strip() for d in run(["dpkg-deb", "-f", self.gui_deb, "Depends"]).split(",")]
        self.assertIn("linkhub (= %s)" % run(["dpkg-deb", "-f", self.deb, "Version"]).strip(), gui)
        self.assertIn("libqt6widgets6", [d.split(" ")[0] for d in gui])
        # Both agents are the whole agent: the same options, the same version.
        env = dict(os.environ, LD_LIBRARY_PATH="")
        self.assertEqual(run([self.path("/usr/bin/linkhub"), "--help"], env=env),
                         run([self.gui_path("/usr/bin/linkhub-gui"), "--help"], env=env))

    def test_programs_are_stripped_and_each_has_its_manual_page(self):
        for root in (self.root, self.gui_root, self.fleet_root):
            programs = self.elf_files(root)
            self.assertTrue(programs, root)
            for program in programs:
                sections = run(["readelf", "-S", "-W", program])
                self.assertNotIn(".symtab", sections, program)
                self.assertNotIn(".debug_info", sections, program)
            for program in os.listdir(os.path.join(root, "usr", "bin")):
                page = os.path.join(root, "usr", "share", "man", "man1", program + ".1.gz")
                self.assertTrue(os.path.isfile(page), "no manual page for " + program)
                # groff's own warnings (bad macros, lines it cannot fit) fail the page.
                r = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page],
                                   capture_output=True, text=True, env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
                self.assertEqual((r.returncode, r.stderr), (0, ""), page)
                text = run(["man", "-l", page], env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
                self.assertIn(program, text.splitlines()[0].lower())

    def test_each_package_has_its_copyright_and_changelog(self):
        version = run(["dpkg-deb", "-f", self.deb, "Version"]).strip()
        for root, name in ((self.root, "linkhub"), (self.gui_root, "linkhub-gui"), (self.fleet_root, "linkhub-fleet")):
            doc = os.path.join(root, "usr", "share", "doc", name)
            with open(os.path.join(doc, "copyright")) as f:
                copyright_text = f.read()
            self.assertTrue(copyright_text.startswith(
                "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"), name)
            self.assertRegex(copyright_text, r"\nFiles: \*\nCopyright: .+\nLicense: \S+", name)
            with gzip.open(os.path.join(doc, "changelog.gz"), "rt") as f:
                self.assertTrue(f.readline().startswith("linkhub (%s) " % version), name)

    def test_control_data(self):
        control = run(["dpkg-deb", "-f", self.deb])
        fields = dict(line.split(": ", 1) for line in control.splitlines() if ": " in line and not line.startswith(" "))
        self.assertEqual(fields["Package"], "linkhub")
        self.assertEqual(run(["dpkg-deb", "-f", self.deb, "Description"]).splitlines()[0],
                         "resident backup agent of a Tessera Accounting System branch")
        depends = [d.strip().split(" ")[0] for d in fields["Depends"].split(",")]
        for lib in ("libcurl4", "libmariadb3", "libodbc2", "libzip4"):
            self.assertIn(lib, depends)
        self.assertFalse([d for d in depends if d.endswith("-dev")], depends)
        conffiles = run(["dpkg-deb", "--info", self.deb, "conffiles"]).split()
        self.assertIn("/etc/linkhub/linkhub.conf", conffiles)

    def test_installed_programs_run(self):
        env = dict(os.environ, LD_LIBRARY_PATH="")
        self.assertRegex(run([self.path("/usr/bin/linkhub"), "--version"], env=env), r"^linkhub \d+\.\d+\.\d+\n$")
        work = tempfile.mkdtemp(prefix="linkhub-deb-run-")
        self.addCleanup(shutil.rmtree, work, True)
        with open(os.path.join(work, "day.cds"), "wb") as f:
            f.write(b"dataset" * 1000)
        archive = os.path.join(work, "ACC.r")
        run([self.path("/usr/bin/linkhub-pack"), "a", "-p70391", archive, os.path.join(work, "*.cds")], env=env)
        run(["7z", "t", "-p70391", archive])
        # No state yet: the monitoring-plugin "unknown".
        r = subprocess.run([self.path("/usr/bin/linkhub"), "--status", "--home", work], capture_output=True)
        self.assertEqual(r.returncode, 3)

    def test_units_pass_systemd_analyze_verify(self):
        # The system unit in the unpacked root, beside the host's own units (the
        # targets it is ordered after).
        system = self.path("/usr/lib/systemd/system")
        run(["cp", "-rn", "/usr/lib/systemd/system/.", system])
        r = subprocess.run(["systemd-analyze", "verify", "--man=no", "--root=" + self.root,
                            os.path.join(system, "linkhub.service")], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("linkhub.service", r.stderr, "no complaint about the unit")

        # systemd-analyze takes no root for user units: the unit as installed,
        # its program where the package root has it.
        work = tempfile.mkdtemp(prefix="linkhub-deb-user-")
        self.addCleanup(shutil.rmtree, work, True)
        os.mkdir(os.path.join(work, "runtime"), 0o700)
        with open(self.path("/usr/lib/systemd/user/linkhub.service")) as f:
            unit = f.read()
        self.assertIn("ExecStart=/usr/bin/linkhub ", unit)
        with open(os.path.join(work, "linkhub.service"), "w") as f:
            f.write(unit.replace("ExecStart=/usr/bin/linkhub ", "ExecStart=%s " % self.path("/usr/bin/linkhub")))
        r = subprocess.run(["systemd-analyze", "--user", "verify", "--man=no", os.path.join(work, "linkhub.service")],
                           capture_output=True, text=True, env=dict(os.environ, XDG_RUNTIME_DIR=os.path.join(work, "runtime")))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("linkhub.service", r.stderr, "no complaint about the unit")

    def test_units_outlast_every_bounded_wait_and_leave_a_second_agent_stopped(self):
        env = dict(os.environ, LD_LIBRARY_PATH="")
        program = self.path("/usr/bin/linkhub")
        with open(self.path("/usr/share/doc/linkhub/linkhub.conf.example")) as f:
            timeouts = example_timeouts(f.read())
        # A database wait may be set to at most this much: the program says so.
        work = tempfile.mkdtemp(prefix="linkhub-deb-bounds-")
        self.addCleanup(shutil.rmtree, work, True)
        os.chmod(work, 0o700)
        most = {}
        for section, key in (("mysql", "read_timeout"), ("oracle", "query_timeout")):
            self.assertEqual(timeouts[(section, key)], 120, key)
            conf = os.path.join(work, key + ".conf")
            with open(conf, "w") as f:
                f.write("[%s]\n%s = 100000\n" % (section, key))
            os.chmod(conf, 0o600)
            r = subprocess.run([program, "--run-once", "--home", work, "--config", conf],
                               capture_output=True, text=True, env=env, timeout=60)
            m = re.search(r"'%s' needs a whole number from 1 to (\d+)" % key, r.stdout + r.stderr)
            self.assertTrue(m, r.stdout + r.stderr)
            most[key] = int(m.group(1))
        # The longest waits with no sign of life in between: one database
        # answer, one FTP command or listing, the check's two listings in a row.
        longest = max(most["read_timeout"], most["query_timeout"], 2 * timeouts[("ftp", "operation_timeout")],
                      max(timeouts.values()))
        for unit in ("/usr/lib/systemd/system/linkhub.service", "/usr/lib/systemd/user/linkhub.service"):
            with open(self.path(unit)) as f:
                service = service_settings(f.read())
            self.assertGreater(seconds(service["WatchdogSec"]), longest, unit)
            self.assertEqual(service["Restart"], "on-failure", unit)
            self.assertIn("3", service.get("RestartPreventExitStatus", "").split(), unit)

        # Status 3 is what a second agent on the same directory ends with. The
        # first says when it is up, as it would to the service manager.
        home = os.path.join(work, "agent")
        os.mkdir(home, 0o700)
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(notify.close)
        notify.bind(os.path.join(work, "notify"))
        notify.settimeout(60)
        first = subprocess.Popen([program, "--headless", "--home", home], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, env=dict(env, NOTIFY_SOCKET=os.path.join(work, "notify")))
        self.addCleanup(first.wait, 30)
        self.addCleanup(first.terminate)
        while b"READY=1" not in notify.recv(4096):
            pass
        second = subprocess.run([program, "--headless", "--home", home], capture_output=True, text=True,
                                env=env, timeout=60)
        self.assertEqual(second.returncode, 3, second.stderr)
        self.assertIn("another copy is already running", second.stderr)

    # ---- The vendor's collector: a package of its own, no agent in it.

    def test_fleet_package_holds_the_collector_alone(self):
        listing = {}
        for line in run(["dpkg-deb", "-c", self.fleet_deb]).splitlines():
            parts = line.split()
            listing[parts[-1].lstrip(".")] = parts[0]
        for p in ("/usr/bin/linkhub-fleet", "/usr/lib/systemd/system/linkhub-fleet.service",
                  "/usr/share/doc/linkhub-fleet/fleet.conf.example", "/etc/linkhub/fleet.conf"):
            self.assertIn(p, listing)
        self.assertEqual(listing["/etc/linkhub/fleet.conf"], "-rw-r-----", "the settings hold secrets")
        self.assertFalse([p for p in listing if re.search(r"/bin/linkhub(-pack|-cds)?$", p)], "no agent")
        agent = run(["dpkg-deb", "-c", self.deb])
        self.assertNotIn("linkhub-fleet", agent, "the agent's package holds no collector")

        control = run(["dpkg-deb", "-I", self.fleet_deb])
        fields = dict(line.strip().split(": ", 1) for line in control.splitlines() if ": " in line)
        self.assertEqual(fields["Package"], "linkhub-fleet")
        self.assertTrue(fields["Description"].startswith("vendor's collector"), fields["Description"])
        depends = [d.strip().split(" ")[0] for d in fields["Depends"].split(",")]
        for lib in ("libcurl4", "libsqlite3-0", "passwd"):
            self.assertIn(lib, depends)
        self.assertNotIn("linkhub", depends)
        self.assertFalse([d for d in depends if d.endswith("-dev")], depends)
        self.assertNotIn("libqt6widgets6", depends, "no desktop libraries on a vendor's server")
        conffiles = run(["dpkg-deb", "--info", self.fleet_deb, "conffiles"]).split()
        self.assertEqual(conffiles, ["/etc/linkhub/fleet.conf"])

    def test_fleet_program_runs_and_takes_its_installed_settings(self):
        env = dict(os.environ, LD_LIBRARY_PATH="")
        program = self.fleet_path("/usr/bin/linkhub-fleet")
        self.assertIn("Usage: linkhub-fleet", run([program, "--help"], env=env))
        self.assertRegex(run([program, "--version"], env=env), r"^linkhub-fleet \d+\.\d+\.\d+\n$")
        # The settings as installed parse (status 2 would be a wrong file);
        # `check` names what is still to fill in before it tries the server.
        work = tempfile.mkdtemp(prefix="linkhub-fleet-deb-run-")
        self.addCleanup(shutil.rmtree, work, True)
        with open(self.fleet_path("/etc/linkhub/fleet.conf")) as f:
            text = f.read()
        with open(os.path.join(work, "fleet.conf"), "w") as f:
            f.write(text.replace("path = /var/lib/linkhub-fleet", "path = " + os.path.join(work, "store")))
        os.chmod(os.path.join(work, "fleet.conf"), 0o640)
        r = subprocess.run([program, "--config", os.path.join(work, "fleet.conf"), "check"],
                           capture_output=True, text=True, env=env, timeout=60)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("no FTP password set", r.stdout + r.stderr)

    def test_fleet_unit_passes_systemd_analyze_and_agrees_with_the_package(self):
        system = self.fleet_path("/usr/lib/systemd/system")
        unit_file = os.path.join(system, "linkhub-fleet.service")
        with open(unit_file) as f:
            unit = f.read()
        service = service_settings(unit)
        # The program, settings, user and directory the package makes.
        program, *args = service["ExecStart"].split()
        self.assertEqual(program, "/usr/bin/linkhub-fleet")
        self.assertTrue(os.path.isfile(self.fleet_path(program)))
        config = args[args.index("--config") + 1]
        self.assertTrue(os.path.isfile(self.fleet_path(config)), config)
        with open(self.fleet_path(config)) as f:
            self.assertIn("\npath = /var/lib/%s\n" % service["StateDirectory"], f.read())
        postinst = run(["dpkg-deb", "--info", self.fleet_deb, "postinst"])
        self.assertRegex(postinst, r"useradd [^\n]*\\\n[^\n]* %s\n" % re.escape(service["User"]))
        self.assertIn("chown root:%s %s" % (service["Group"], config), postinst)
        self.assertEqual(service["Type"], "notify")
        self.assertIn("WatchdogSec", service)
        # Disabled by default: nothing of the package links it into a target.
        self.assertFalse(os.path.exists(self.fleet_path("/etc/systemd/system/multi-user.target.wants")))
        self.assertNotIn("systemctl enable", postinst)

        run(["cp", "-rn", "/usr/lib/systemd/system/.", system])
        r = subprocess.run(["systemd-analyze", "verify", "--man=no", "--root=" + self.fleet_root, unit_file],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("linkhub-fleet.service", r.stderr, "no complaint about the unit")


if __name__ == "__main__":
    unittest.main(verbosity=2)
