"""lintian, Debian's package checker, on the three .debs of scripts/package:
no error and no warning. What the packages do on purpose against lintian's
rules is in their overrides (packaging/debian*/lintian-overrides), each with
its reason; a warning lintian may give that is not worth an override goes
into EXPLAINED, with the reason it stays."""
import os
import re
import subprocess
import unittest

SOURCE = os.environ.get("LINKHUB_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
BUILD = os.environ.get("LINKHUB_PACKAGE_BUILD_DIR") or os.path.join(SOURCE, "build-package")

# Tag -> why it stays. (None so far.)
EXPLAINED = {}


def lintian(debs):
    r = subprocess.run(["lintian", "--display-info", "--tag-display-limit", "0"] + debs, capture_output=True,
                       text=True, timeout=600)
    tags = [line for line in r.stdout.splitlines() if re.match(r"^[EWIXPOC]: ", line)]
    # Not 0 when it found errors (by default the level it fails at); without
    # one, lintian itself failed.
    if r.returncode != 0 and not [t for t in tags if t.startswith("E: ")]:
        raise AssertionError("lintian failed (%d):\n%s%s" % (r.returncode, r.stdout, r.stderr))
    return tags


class Lintian(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        r = subprocess.run([os.path.join(SOURCE, "scripts", "package"), BUILD], capture_output=True, text=True,
                           timeout=1700)
        if r.returncode != 0:
            raise AssertionError("scripts/package failed (%d):\n%s" % (r.returncode, r.stderr[-4000:]))
        cls.debs = r.stdout.split()

    def test_three_packages(self):
        self.assertEqual([os.path.basename(d).split("_")[0] for d in self.debs],
                         ["linkhub", "linkhub-gui", "linkhub-fleet"])

    def test_no_errors(self):
        tags = lintian(self.debs)
        errors = [t for t in tags if t.startswith("E: ")]
        self.assertEqual(errors, [], "\n".join(errors))
        warnings = [t for t in tags if t.startswith("W: ") and t.split()[2] not in EXPLAINED]
        self.assertEqual(warnings, [], "\n".join(warnings))
        # What the overrides hide must still be there to hide: an override
        # nothing needs any more goes.
        unused = [t for t in tags if "unused-override" in t]
        self.assertEqual(unused, [], "\n".join(unused))


if __name__ == "__main__":
    unittest.main(verbosity=2)
