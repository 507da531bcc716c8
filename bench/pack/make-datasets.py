#!/usr/bin/env python3
"""Writes two files shaped like the agent's table exports (binary dataset
packets: a header, field descriptors, then rows of little-endian numbers,
dates and Windows-1256 text) for the archiver benchmark.

usage: make-datasets.py DIR [TOTAL_MB]   (default 200 MB: gnledger.cds 70 %, items.cds 30 %)
"""
import random
import struct
import sys
from pathlib import Path

WORDS = ("قيد", "يومية", "مبيعات", "مشتريات", "نقدية", "صندوق", "بنك", "عميل", "مورد", "خصم",
         "ضريبة", "فاتورة", "مرتجع", "تسوية", "رصيد", "افتتاحي", "شيك", "تحويل", "مصروفات", "رواتب",
         "إيجار", "كهرباء", "صيانة", "نقل", "عمولة", "فرع", "الرياض", "جدة", "الدمام", "مكة")
ITEMS = ("أرز", "سكر", "زيت", "شاي", "قهوة", "حليب", "دقيق", "ملح", "عدس", "فول", "معكرونة", "صابون",
         "منظف", "مناديل", "علبة", "كيس", "كرتون", "حبة", "لتر", "كيلو")
UNITS = ("حبة", "كرتون", "كيلو", "لتر", "علبة")


def cp1256(text):
    return text.encode("cp1256")


def header(fields, rows):
    desc = b""
    for name, type_word in fields:
        desc += bytes([len(name)]) + name + struct.pack("<IHH", type_word, 0, 0)
    props = struct.pack("<H", 0)
    data_offset = 24 + len(desc) + len(props)
    return (b"\x96\x19\xe0\xbd" + struct.pack("<HHIHIIH", 1, 0, 24, len(fields), rows, 3, data_offset & 0xFFFF)
            + desc + props)


def text(value):
    b = cp1256(value)[:120]
    return bytes([len(b)]) + b


def ledger_row(rng, act_no):
    words = " ".join(rng.choice(WORDS) for _ in range(rng.randint(2, 6)))
    return (b"\x00\x00\x00\x00"  # status, null bits
            + struct.pack("<iiidd", act_no, rng.randint(1, 40), 738000 + rng.randint(0, 1500),
                          round(rng.uniform(-50000, 50000), 2), round(rng.uniform(0, 1000), 2))
            + text("%04d-%03d" % (rng.randint(1000, 1300), rng.randint(1, 400)))
            + text(words)
            + struct.pack("<h", rng.randint(1, 12)))


def item_row(rng, mt_no):
    name = " ".join(rng.choice(ITEMS) for _ in range(rng.randint(1, 4)))
    return (b"\x00\x00\x00"
            + struct.pack("<i", mt_no)
            + text("%07d" % rng.randint(0, 9999999))
            + text(name) + text(rng.choice(UNITS))
            + struct.pack("<ddi", round(rng.uniform(1, 900), 2), round(rng.uniform(1, 700), 2), rng.randint(0, 5000)))


def write(path, fields, make_row, size):
    rng = random.Random(path.name)
    rows = []
    total = 0
    n = 0
    while total < size:
        n += 1
        r = make_row(rng, n)
        rows.append(r)
        total += len(r)
    with open(path, "wb") as f:
        f.write(header(fields, n))
        f.write(b"".join(rows))


def main():
    out = Path(sys.argv[1])
    total_mb = float(sys.argv[2]) if len(sys.argv) > 2 else 200
    out.mkdir(parents=True, exist_ok=True)
    size = int(total_mb * 1024 * 1024)
    write(out / "gnledger.cds",
          [(b"act_no", 0x00010004), (b"branch", 0x00010004), (b"act_date", 0x00040004),
           (b"amount", 0x00080008), (b"vat", 0x00080008), (b"ref", 0x00490001), (b"notes", 0x00490001),
           (b"period", 0x00010002)],
          ledger_row, int(size * 0.7))
    write(out / "items.cds",
          [(b"mt_no", 0x00010004), (b"barcode", 0x00490001), (b"mt_name", 0x00490001), (b"unit", 0x00490001),
           (b"price", 0x00080008), (b"cost", 0x00080008), (b"qty", 0x00010004)],
          item_row, int(size * 0.3))


if __name__ == "__main__":
    main()
