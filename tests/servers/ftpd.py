#!/usr/bin/python3
"""An FTP server for tests: pyftpdlib on 127.0.0.1, plus faults a test switches on.

The first line on standard output is the port the server listens on (ask for
port 0 to get a free one). Every fault applies to every session until the
server is stopped; a test that wants the fault once restarts the server
without it on the same root directory.

    ftpd.py --user U --password P --root DIR [--port 0] [--home /home/u]
            [--reply CMD=CODE]... [--stall CMD]... [--garble CMD]...
            [--drop-after N] [--stall-data-after N]
            [--abort-after N --abort-code 426|552] [--no-final-reply]
            [--pasv-address 127.0.0.2] [--list-missing 450] [--max-logins N]
            [--listing long-line|endless|drip] [--list-line TEXT]... [--endless-reply CMD]...
            [--record FILE] [--rename ignore|truncate] [--max-rate BYTES] [--max-send-rate BYTES]
"""
import argparse
import ipaddress
import logging
import os
import socket
import struct
import sys
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.ioloop import RetryError
from pyftpdlib.servers import FTPServer


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--root", required=True, help="directory the user sees as /")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--home", help="directory (inside root) the session starts in, as an unchrooted server reports it")
    p.add_argument("--reply", action="append", default=[], metavar="CMD=CODE",
                   help="answer CMD with CODE instead of running it (421 also closes the session)")
    p.add_argument("--stall", action="append", default=[], metavar="CMD", help="never answer CMD")
    p.add_argument("--garble", action="append", default=[], metavar="CMD", help="answer CMD with a line that is no reply")
    p.add_argument("--drop-after", type=int, help="cut data and control connection after N bytes of an upload")
    p.add_argument("--stall-data-after", type=int, help="stop reading an upload after N bytes, and never answer")
    p.add_argument("--abort-after", type=int, help="after N bytes of an upload close the data connection and reply --abort-code")
    p.add_argument("--abort-code", type=int, default=426)
    p.add_argument("--no-final-reply", action="store_true", help="take the whole upload but never send its 226")
    p.add_argument("--pasv-address", help="address named in 227 replies (loopback only)")
    p.add_argument("--list-missing", type=int, metavar="CODE",
                   help="answer LIST of a missing path with 150, then CODE once the data connection is closed (proftpd: 450)")
    p.add_argument("--max-logins", type=int, metavar="N", help="refuse every login after the first N with 530")
    p.add_argument("--listing", choices=["long-line", "endless", "drip"],
                   help="every listing: first a line of 50,000 bytes / never ends / never ends, sent two bytes every half second")
    p.add_argument("--list-line", action="append", default=[], metavar="TEXT",
                   help="a line added to every listing (e.g. one naming ../sales.r)")
    p.add_argument("--endless-reply", action="append", default=[], metavar="CMD",
                   help="answer CMD with a multi-line reply that never ends")
    p.add_argument("--record", metavar="FILE",
                   help="append every command received to FILE, one a line, as sent (PASS masked)")
    p.add_argument("--rename", choices=["ignore", "truncate"],
                   help="answer RNTO with 250 but leave the file where it is / rename it and keep half of its bytes")
    p.add_argument("--max-rate", type=int, default=0, metavar="BYTES",
                   help="take uploads at no more than BYTES a second")
    p.add_argument("--max-send-rate", type=int, default=0, metavar="BYTES",
                   help="send each download at no more than BYTES a second (pyftpdlib's pacing: bursts within each second)")
    p.add_argument("--verbose", action="store_true")
    args = p.parse_args()
    if args.pasv_address and not ipaddress.ip_address(args.pasv_address).is_loopback:
        p.error("--pasv-address must be a loopback address")
    return args


ARGS = parse_args()
REPLIES = {}
for item in ARGS.reply:
    cmd, _, code = item.partition("=")
    REPLIES[cmd.upper()] = int(code)
STALLS = {c.upper() for c in ARGS.stall}
GARBLES = {c.upper() for c in ARGS.garble}
ENDLESS_REPLIES = {c.upper() for c in ARGS.endless_reply}


class Producer:
    """asynchat producer over an iterator of byte strings; b"" ends it."""

    def __init__(self, chunks):
        self.chunks = iter(chunks)

    def more(self):
        return next(self.chunks, b"")


def endless(chunk):
    while True:
        yield chunk


def hostile_listing(real_lines):
    extra = [line.encode("utf-8") + b"\r\n" for line in ARGS.list_line]
    if ARGS.listing == "long-line":
        # Blanks all along: the worst case for a backtracking matcher.
        yield b"-rw-r--r--   1 " + b"x " * 25000 + b"\r\n"
    lines = list(real_lines) + extra
    if ARGS.listing == "drip":
        # Never done, never quite stalled.
        data = b"".join(lines)
        i = 0
        while True:
            time.sleep(0.5)  # the whole server waits: it serves this one client
            yield data[i:i + 2] if i < len(data) else b"x\r\n"[(i - len(data)) % 3:][:1]
            i += 2
    for line in lines:
        yield line
    if ARGS.listing == "endless":
        filler = b"".join(b"-rw-r--r--   1 owner group 1 Dec 13 00:51 filler%05d.r\r\n" % i for i in range(1000))
        yield from endless(filler)


class FaultyDTP(ThrottledDTPHandler):
    """Data channel that misbehaves part-way through an upload (unthrottled without --max-rate)."""

    stalled = False
    read_limit = ARGS.max_rate
    write_limit = ARGS.max_send_rate

    def _limit(self):
        for limit in (ARGS.drop_after, ARGS.stall_data_after, ARGS.abort_after):
            if limit is not None:
                return limit
        return None

    def handle_read(self):
        limit = self._limit()
        if limit is None:
            return super().handle_read()
        try:
            chunk = self.recv(self.ac_in_buffer_size)
        except RetryError:
            return
        except socket.error:
            self.handle_error()
            return
        if not chunk:
            self.transfer_finished = True
            return
        room = limit - self.tot_bytes_received
        if room > len(chunk):
            self.tot_bytes_received += len(chunk)
            self.file_obj.write(chunk)
            return
        self.file_obj.write(chunk[:max(room, 0)])
        self.tot_bytes_received += max(room, 0)
        self.file_obj.flush()
        if ARGS.drop_after is not None:
            # No reply at all: both connections are reset, as when a network
            # path dies or the server is killed.
            self._resp = ()
            for channel in (self, self.cmd_channel):
                try:
                    channel.socket.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                except OSError:
                    pass
            cmd = self.cmd_channel
            self.close()
            cmd.close()
        elif ARGS.stall_data_after is not None:
            self.stalled = True
        else:
            self._resp = ("%d Injected failure after %d bytes." % (ARGS.abort_code, limit), logging.warning)
            self.close()

    handle_read_event = handle_read

    def readable(self):
        if self.stalled:
            return False
        return super().readable()

    def handle_timeout(self):
        if self.stalled:
            return  # stay silent: the client must give up on its own
        super().handle_timeout()

    def close(self):
        if ARGS.no_final_reply and self.receive and self._resp and self._resp[0].startswith("226"):
            self._resp = ()
        super().close()


class FaultyHandler(FTPHandler):
    dtp_handler = FaultyDTP
    banner = "linkhub test server ready."

    logins = 0

    def pre_process_command(self, line, cmd, arg):
        if ARGS.record:
            with open(ARGS.record, "a", encoding="utf-8", errors="replace") as record:
                record.write(("PASS ****" if cmd == "PASS" else line) + "\n")
        if cmd == "PASS" and ARGS.max_logins is not None:
            FaultyHandler.logins += 1
            if FaultyHandler.logins > ARGS.max_logins:
                self.respond("530 Injected: no more than %d logins." % ARGS.max_logins)
                return
        if cmd in STALLS:
            self.logline("<- %s (stalled)" % cmd)
            return
        if cmd in REPLIES:
            code = REPLIES[cmd]
            self.respond("%d Injected reply to %s." % (code, cmd))
            if code == 421:
                self.close_when_done()
            return
        if cmd in ENDLESS_REPLIES:
            line = ("%d-Injected endless reply to %s.\r\n" % (257 if cmd == "PWD" else 213, cmd)).encode()
            self.push_with_producer(Producer(endless(line * 1000)))
            return
        if cmd in GARBLES:
            self.push("this is no FTP reply\r\n")
            return
        super().pre_process_command(line, cmd, arg)

    def ftp_LIST(self, path):
        if (ARGS.listing or ARGS.list_line) and self.fs.lexists(path):
            if self.fs.isdir(path):
                real = self.fs.format_list(path, sorted(self.fs.listdir(path)))
            else:
                real = self.fs.format_list(os.path.dirname(path), [os.path.basename(path)])
            self.push_dtp_data(Producer(hostile_listing(real)), isproducer=True, cmd="LIST")
            return path
        if ARGS.list_missing is None or self.fs.lexists(path):
            return super().ftp_LIST(path)
        # proftpd's order: the listing starts, its data connection closes empty,
        # and only the final reply says that the name is not there.
        self.respond("150 Opening ASCII mode data connection for file list")
        self._shutdown_connecting_dtp()
        if self.data_channel is not None:
            self.data_channel._resp = ()
            self.data_channel.close()
        self.respond("%d %s: No such file or directory" % (ARGS.list_missing, self.fs.fs2ftp(path)))
        return None

    def ftp_RNTO(self, path):
        if ARGS.rename == "ignore" and self._rnfr:
            self._rnfr = None
            self.respond("250 Renaming ok.")
            return None
        renamed = super().ftp_RNTO(path)
        if renamed and ARGS.rename == "truncate" and os.path.isfile(path):
            os.truncate(path, os.path.getsize(path) // 2)
        return renamed

    def on_login(self, username):
        if ARGS.home:
            self.fs.cwd = ARGS.home


def main():
    logging.basicConfig(level=logging.DEBUG if ARGS.verbose else logging.WARNING, stream=sys.stderr)
    authorizer = DummyAuthorizer()
    authorizer.add_user(ARGS.user, ARGS.password, ARGS.root, perm="elradfmwMT")
    FaultyHandler.authorizer = authorizer
    if ARGS.pasv_address:
        FaultyHandler.masquerade_address = ARGS.pasv_address
    server = FTPServer(("127.0.0.1", ARGS.port), FaultyHandler)
    print(server.socket.getsockname()[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
