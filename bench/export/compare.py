#!/usr/bin/env python3
"""Compares a dataset file, as the independent reader of the format dumps it,
with the server's own text of the same query (mariadb --batch --skip-column-names):
every row, every value; DECIMALs digit for digit.

usage: compare.py READER.py FILE.cds SERVER.txt"""
import json
import subprocess
import sys


def unescape(text):
    if text == "NULL":
        return None
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            nxt = text[i + 1]
            out.append({"t": "\t", "n": "\n", "0": "\0", "\\": "\\"}.get(nxt, nxt))
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def as_server_text(kind, value):
    if value is None:
        return None
    if kind == "datetime":
        day, time = value.split("T")
        time = time[:-4] if time.endswith(".000") else time
        return day + " " + time
    if kind in ("float", "boolean"):
        raise SystemExit("compare.py does not compare %s fields" % kind)
    return str(value)


def main():
    reader, cds, server = sys.argv[1:4]
    dump = json.loads(subprocess.run([sys.executable, reader, cds], check=True, capture_output=True).stdout)
    kinds = [f["type"] for f in dump["fields"]]
    rows = dump["rows"]
    n = 0
    with open(server, encoding="utf-8") as f:
        for line in f:
            cells = [unescape(c) for c in line.rstrip("\n").split("\t")]
            if n >= len(rows):
                raise SystemExit("the file has %d rows, the server more" % len(rows))
            got = [as_server_text(k, v) for k, v in zip(kinds, rows[n])]
            if got != cells:
                raise SystemExit("row %d differs:\n  file   %r\n  server %r" % (n + 1, got, cells))
            n += 1
    if n != len(rows):
        raise SystemExit("the file has %d rows, the server %d" % (len(rows), n))
    print("  %d rows, %d columns (%s): every value equal to the server's" % (n, len(kinds), ", ".join(sorted(set(kinds)))))


if __name__ == "__main__":
    main()
