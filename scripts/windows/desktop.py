"""A private Windows desktop for linkhub.exe's window: a virtual X server, a
throwaway Wine prefix and Wine's desktop shell (task bar with its notification
area) on it. Used by scripts/windows/screenshot and the window's test."""
import os
import shutil
import subprocess
import tempfile
import time


class Desktop:
    def __init__(self, width=1024, height=768, dpi=96):
        self.tmp = tempfile.mkdtemp(prefix="linkhub-windesk-")
        self.env = dict(os.environ)
        self.env.update({
            "WINEPREFIX": os.path.join(self.tmp, "prefix"),
            "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "winemenubuilder.exe=d;mscoree=d;mshtml=d",
            # Code page 1256, as on a branch machine.
            "LC_ALL": os.environ.get("LINKHUB_WINE_LOCALE", "ar_SA.UTF-8"),
            "XDG_RUNTIME_DIR": self.tmp,
        })
        self.env.pop("WAYLAND_DISPLAY", None)
        self.xvfb = None
        self.shell = None
        try:
            self._start(width, height, dpi)
        except BaseException:
            self.stop()
            raise

    def _quiet(self, args, timeout=120):
        # Wine's helpers outlive the call: they must not hold our pipes.
        subprocess.run(args, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=timeout, check=False)

    def _start(self, width, height, dpi):
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "%dx%dx24" % (width, height),
                                      "-nolisten", "tcp"],
                                     pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.env["DISPLAY"] = ":" + number
        self._quiet(["wineboot", "--init"], timeout=300)
        size = "%dx%d" % (width, height)
        # Every program of this prefix lives on the desktop named "shell",
        # the one Wine gives a task bar.
        self._quiet(["wine", "reg", "add", r"HKCU\Software\Wine\Explorer", "/v", "Desktop", "/d", "shell", "/f"])
        self._quiet(["wine", "reg", "add", r"HKCU\Software\Wine\Explorer\Desktops", "/v", "shell", "/d", size,
                     "/f"])
        if dpi != 96:
            self._quiet(["wine", "reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/t", "REG_DWORD",
                         "/d", str(dpi), "/f"])
        # The settings take effect with a new session; waiting for this one
        # to end by itself can take long, so it is ended.
        self._quiet(["wineserver", "-k"], timeout=60)
        self.shell = subprocess.Popen(["wine", "explorer", "/desktop=shell," + size], env=self.env,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        # The session's services start with the first program that asks for
        # them and keep its descriptors: this one, not a caller's captured output.
        self._quiet(["wine", "cmd", "/c", "exit"])

    def wait_for_tray(self, probe, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if subprocess.run(["wine", probe, "tray"], env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
                return True
            time.sleep(0.5)
        return False

    def stop(self):
        if "WINEPREFIX" in self.env and os.path.isdir(self.env["WINEPREFIX"]):
            self._quiet(["wineserver", "-k"], timeout=60)
        for p in (self.shell, self.xvfb):
            if p and p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(self.tmp, True)
