#!/usr/bin/env python3
"""Walks a binary dataset packet on its own (stdlib only) and prints the JSON
dump, so that the C++ writer is checked by code that shares nothing with it."""
import base64
import datetime
import json
import struct
import sys


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("truncated at offset %d" % self.pos)
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def uint(self, size):
        return int.from_bytes(self.take(size), "little", signed=False)

    def sint(self, size):
        return int.from_bytes(self.take(size), "little", signed=True)


def read_typed(r, word, codepage):
    """A property value: scalar or array of integers, or text."""
    size = word & 0xFFFF
    base = (word >> 16) & 0x3F
    if word & 0x00800000:
        count = r.u32()
        return [read_scalar(r, base, size) for _ in range(count)]
    if word & 0x00400000:
        raw = r.take(r.uint(size))
        return raw.split(b"\0", 1)[0].decode(codepage)
    return read_scalar(r, base, size)


def read_scalar(r, base, size):
    if base == 1:
        return r.sint(size)
    if base == 2:
        return r.uint(size)
    raise ValueError("property of base type %d" % base)


def bcd_text(raw, decimals):
    precision = raw[0]
    negative = bool(raw[1] & 0x80)
    places = raw[1] & 0x3F
    digits = []
    for i in range(precision):
        byte = raw[2 + i // 2]
        digits.append((byte >> 4) if i % 2 == 0 else (byte & 0x0F))
    intpart = digits[:precision - places]
    frac = digits[precision - places:]
    frac = (frac + [0] * decimals)[:decimals]
    text = "".join(str(d) for d in intpart).lstrip("0") or "0"
    if decimals:
        text += "." + "".join(str(d) for d in frac)
    if negative and any(intpart + frac):
        text = "-" + text
    return text


def day_text(day):
    return datetime.date.fromordinal(day).isoformat()


def ms_text(ms):
    return "%02d:%02d:%02d.%03d" % (ms // 3600000, ms // 60000 % 60, ms // 1000 % 60, ms % 1000)


def main():
    args = sys.argv[1:]
    codepage = "cp1256"
    if len(args) == 3 and args[0] == "--codepage":
        codepage = args[1]
        args = args[2:]
    if len(args) != 1:
        sys.exit("usage: independent_reader.py [--codepage NAME] FILE")
    data = open(args[0], "rb").read()
    r = Reader(data)
    if r.u32() != 0xBDE01996:
        sys.exit("bad magic")
    r.u16(), r.u16()
    header_size = r.u32()
    columns = r.u16()
    rows = r.u32()
    r.u32()
    data_offset = r.u16()
    r.pos = header_size

    fields = []
    for _ in range(columns):
        name = r.take(r.u8()).decode(codepage)
        word = r.u32()
        attrs = r.u16()
        props = {}
        for _ in range(r.u16()):
            pname = r.take(r.u8()).decode("ascii")
            props[pname] = read_typed(r, r.u32(), codepage)
        fields.append((name, word, attrs, props))
    params = {}
    for _ in range(r.u16()):
        pname = r.take(r.u8()).decode("ascii")
        params[pname] = read_typed(r, r.u32(), codepage)
    if r.pos != data_offset:
        sys.exit("metadata ends at %d, header says %d" % (r.pos, data_offset))

    out_fields = []
    kinds = []
    for name, word, attrs, props in fields:
        size = word & 0xFFFF
        base = (word >> 16) & 0x3F
        varying = bool(word & 0x00400000)
        subtype = props.get("SUBTYPE")
        width = props.get("WIDTH", 0)
        entry = {"name": name}
        if base == 1:
            kind = "autoinc" if subtype == "Autoinc" else "int%d" % (size * 8)
            entry.update(type=kind, size=size)
        elif base == 2:
            entry.update(type="uint%d" % (size * 8), size=size)
        elif base == 3:
            entry.update(type="boolean", size=size)
        elif base == 4:
            kind = "currency" if subtype == "Money" else ("extended" if size == 10 else "float")
            entry.update(type=kind, size=size)
        elif base == 27:
            entry.update(type="single", size=size)
        elif base in (5, 18):
            entry.update(type="bcd" if base == 5 else "fmtbcd", size=width,
                         decimals=props.get("DECIMALS", 0))
        elif base == 6:
            entry.update(type="date", size=size)
        elif base == 7:
            entry.update(type="time", size=size)
        elif base == 8:
            entry.update(type="datetime", size=size)
        elif base == 17:
            entry.update(type="sqltimestamp", size=size)
        elif base == 9:
            entry.update(type="string" if varying else "fixedchar", size=width if varying else size)
        elif base == 10:
            entry.update(type="widestring", size=width)
        elif base == 11:
            names = {"Text": "memo", "WideText": "widememo", "Binary": "blob",
                     "Graphics": "graphic", "TypedBinary": "typedbinary"}
            if subtype is not None:
                kind = names.get(subtype, "blob:" + subtype)
            else:
                kind = "varbytes" if varying else "bytes"
            entry.update(type=kind, size=width if varying else size)
        else:
            sys.exit("unknown base type %d" % base)
        for flag, label in ((1, "hidden"), (2, "readonly"), (4, "required"), (8, "linkfield")):
            if attrs & flag and not (label == "readonly" and entry["type"] == "autoinc"):
                entry[label] = True
        out_fields.append(entry)
        kinds.append((entry["type"], base, size, varying, props.get("DECIMALS", 0)))

    out_rows = []
    states = []
    for _ in range(rows):
        states.append(r.u8())
        bitmap = r.take((len(kinds) + 3) // 4)
        row = []
        for k, (kind, base, size, varying, decimals) in enumerate(kinds):
            bits = (bitmap[k // 4] >> ((k % 4) * 2)) & 3
            if bits == 1:
                row.append(None)
                continue
            if bits == 2:
                row.append({"unchanged": True})
                continue
            if base == 1:
                row.append(r.sint(size))
            elif base == 2:
                row.append(r.uint(size))
            elif base == 3:
                row.append(r.uint(size) != 0)
            elif base == 4:
                row.append(struct.unpack("<d", r.take(8))[0])
            elif base == 27:
                row.append(struct.unpack("<f", r.take(4))[0])
            elif base in (5, 18):
                row.append(bcd_text(r.take(18), decimals))
            elif base == 6:
                row.append(day_text(r.sint(4)))
            elif base == 7:
                row.append(ms_text(r.sint(4)))
            elif base == 8:
                ms = int(struct.unpack("<d", r.take(8))[0])
                row.append(day_text(ms // 86400000) + "T" + ms_text(ms % 86400000))
            elif base == 17:
                y, mo, d, h, mi, s, frac = struct.unpack("<hHHHHHI", r.take(16))
                row.append("%04d-%02d-%02dT%02d:%02d:%02d.%03d" % (y, mo, d, h, mi, s, frac))
            elif base == 9:
                raw = r.take(r.uint(size)) if varying else r.take(size)
                row.append(raw.split(b"\0", 1)[0].decode(codepage))
            elif base == 10:
                row.append(r.take(r.uint(size)).decode("utf-16-le"))
            elif base == 11:
                raw = r.take(r.uint(size)) if varying else r.take(size)
                if kind == "memo":
                    row.append(raw.decode(codepage))
                elif kind == "widememo":
                    row.append(raw.decode("utf-16-le"))
                else:
                    row.append(base64.b64encode(raw).decode("ascii"))
        out_rows.append(row)
    if r.pos != len(data):
        sys.exit("%d bytes after the last record" % (len(data) - r.pos))

    result = {"fields": out_fields, "rows": out_rows, "params": params}
    if any(states):
        result["rowstates"] = states
    json.dump(result, sys.stdout, ensure_ascii=False, indent=1)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
