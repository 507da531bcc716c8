"""rar.exe, the Windows-built linkhub-pack, under Wine: bzip2 archives by
default, of files of every size class with Arabic names in an Arabic folder
with a blank, under an Arabic password. Each archive opens with 7-Zip and with
the host's libzip and gives back every byte, and its entries' compressed data
equals what the Linux archiver writes for the same files (the archives
themselves differ: each entry's salt is random)."""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from test_windows_agent import LINUX_BUILD, win  # noqa: E402
from test_windows_unicode import ARABIC_PASSWORD, seven_zip, windows_path  # noqa: E402

# The most bytes without runs of four equal ones that one 900 kB bzip2 block
# holds: 900,000 - 19, and the one that libbz2's run-length step holds back,
# which the end of the input adds.
BLOCK = 900000 - 18
BZIP2 = 12  # the ZIP method


def noise(size, seed):
    """Random bytes without a run of four equal ones (bzip2's first step would change their length)."""
    b = bytearray(random.Random(seed).randbytes(size))
    for i in range(3, size):
        if b[i] == b[i - 1] == b[i - 2] == b[i - 3]:
            b[i] ^= 1
    return bytes(b)


def export_like(size, seed):
    rng = random.Random(seed)
    words = ["قيد", "يومية", "مبيعات", "ledger", "2026-12-13", "branch", "0000417"]
    parts, n = [], 0
    while n < size:
        p = (rng.choice(words) + str(rng.randrange(100000)) + ";").encode("utf-8")
        parts.append(p)
        n += len(p)
    return b"".join(parts)[:size]


def bzip2_blocks(stream):
    """How many blocks a bzip2 stream holds: its block headers (bit aligned, 0x314159265359)."""
    bits = bin(int.from_bytes(stream, "big"))[2:].zfill(8 * len(stream)) if stream else ""
    return bits.count(format(0x314159265359, "048b"))


class Bzip2ArchivesOfRarExe(unittest.TestCase):
    # name: (content, blocks of its bzip2 stream; at least that many for "many")
    noise_one_block_and_a_byte = noise(BLOCK + 1, 5)
    FILES = {
        "فارغ.cds": (b"", 0),
        "بايت واحد.cds": (b"x", 1),
        "كتلة واحدة.cds": (noise_one_block_and_a_byte[:BLOCK], 1),
        "كتلة وبايت.cds": (noise_one_block_and_a_byte, 2),
        # Two of the archiver's pieces (of about three blocks each) joined into one stream.
        "كتل كثيرة.cds": (export_like(4 * BLOCK + 1000, 9), 4),
    }

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="linkhub-winpack-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.folder = os.path.join(self.tmp, "فرع الرياض")
        os.makedirs(self.folder)
        for name, (data, _) in self.FILES.items():
            with open(os.path.join(self.folder, name), "wb") as f:
                f.write(data)
        self.libzip_read = os.path.join(LINUX_BUILD, "libzip_read")
        self.linux_pack = os.path.join(LINUX_BUILD, "linkhub-pack")
        for program in (self.libzip_read, self.linux_pack):
            self.assertTrue(os.path.isfile(program), "no Linux build's %s to read or compare with" % program)

    def read_with_libzip(self, archive, compressed):
        """{name: (data, method)} as the host's libzip reads the archive."""
        out = tempfile.mkdtemp(dir=self.tmp)
        r = subprocess.run([self.libzip_read] + (["--compressed"] if compressed else []) + [archive, out],
                           capture_output=True, env=dict(os.environ, LINKHUB_ARCHIVE_PASSWORD=ARABIC_PASSWORD),
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr.decode("utf-8", "replace"))
        entries = {}
        for line in r.stdout.decode("utf-8").splitlines():
            method, name = line.split(" ", 1)
            with open(os.path.join(out, name), "rb") as f:
                entries[name] = (f.read(), int(method))
        return entries

    def listing(self, archive):
        """7-Zip's technical listing of each entry: {name: {field: value}}."""
        r = seven_zip("l", "-slt", "-p" + ARABIC_PASSWORD, archive)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        entries, entry = {}, None
        for line in r.stdout.split("----------", 1)[1].splitlines():
            if line.startswith("Path = "):
                entry = entries.setdefault(line[len("Path = "):], {})
            elif entry is not None and " = " in line:
                key, value = line.split(" = ", 1)
                entry[key] = value
        return entries

    def test_rar_exe_writes_bzip2_entries_that_every_reader_opens_and_the_linux_archiver_writes_alike(self):
        pattern = os.path.join(self.folder, "*.cds")
        linux = os.path.join(self.folder, "linux.r")
        r = subprocess.run([self.linux_pack, "a", "-p" + ARABIC_PASSWORD, linux, pattern],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        linux_compressed = self.read_with_libzip(linux, compressed=True)
        linux_listing = self.listing(linux)

        for what, method in (("by default", []), ("-m bzip2", ["-m", "bzip2"])):
            with self.subTest(what):
                archive = os.path.join(self.folder, "نسخة %d.r" % len(method))
                r = subprocess.run(win("rar.exe") + ["a"] + method + ["-p" + ARABIC_PASSWORD, windows_path(archive),
                                                                      windows_path(pattern)],
                                   capture_output=True, text=True, errors="replace", timeout=180)
                self.assertEqual(r.returncode, 0, r.stderr)

                t = seven_zip("t", "-p" + ARABIC_PASSWORD, archive)
                self.assertEqual(t.returncode, 0, t.stdout + t.stderr)
                self.assertNotEqual(seven_zip("t", "-pwrong", archive).returncode, 0)
                out = tempfile.mkdtemp(dir=self.tmp)
                x = seven_zip("x", "-y", "-p" + ARABIC_PASSWORD, "-o" + out, archive)
                self.assertEqual(x.returncode, 0, x.stdout + x.stderr)
                self.assertEqual(sorted(os.listdir(out)), sorted(self.FILES))
                for name, (data, _) in self.FILES.items():
                    with open(os.path.join(out, name), "rb") as f:
                        self.assertTrue(f.read() == data, "7-Zip: " + name)

                files = self.read_with_libzip(archive, compressed=False)
                self.assertEqual(sorted(files), sorted(self.FILES))
                for name, (data, _) in self.FILES.items():
                    self.assertTrue(files[name][0] == data, "libzip: " + name)

                compressed = self.read_with_libzip(archive, compressed=True)
                listing = self.listing(archive)
                for name, (_, blocks) in self.FILES.items():
                    stream, entry_method = compressed[name]
                    self.assertEqual(entry_method, BZIP2, name)
                    self.assertEqual(listing[name]["Method"], "AES-256 BZip2", name)
                    # The size class the name claims, as the stream shows it.
                    if blocks < 4:
                        self.assertEqual(bzip2_blocks(stream), blocks, name)
                    else:
                        self.assertGreaterEqual(bzip2_blocks(stream), blocks, name)
                    self.assertTrue(stream == linux_compressed[name][0],
                                    "%s: the compressed data differs from the Linux archiver's" % name)
                    # Sizes, CRC, time, attributes: the entry as the Linux archiver describes it.
                    self.assertEqual(listing[name], linux_listing[name], name)


if __name__ == "__main__":
    unittest.main()
