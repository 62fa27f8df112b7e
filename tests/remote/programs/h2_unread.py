#!/usr/bin/env python3
"""An HTTP/2 client that asks and never reads: every stream's window is 0 from the start.

  h2_unread.py HOST PORT PATH CONNECTIONS STREAMS SETTLED_FILE UNTIL
  h2_unread.py --http1 HOST PORT PATH DONE_FILE

Opens CONNECTIONS connections (TLS, "h2", the certificate not checked) and sends STREAMS GET
requests of PATH on each, announcing an initial stream window of 0 and never a WINDOW_UPDATE.
Once every stream has its answer's head or a reset, writes one JSON line to SETTLED_FILE. Then
holds: with UNTIL "reset", until every answered stream was reset or its connection closed; with
a number, that many seconds (or until every connection closed). Prints the final JSON line:
  {"answered": streams that got a head, "refused": reset with REFUSED_STREAM before a head,
   "reset": answered streams reset later, "codes": {code: count}, "data": DATA bytes received,
   "closed": connections the server closed}
With --http1, one HTTP/1.1 GET of PATH on one connection, nothing of the answer read, until
DONE_FILE exists (or the time limit passes); prints {}.
H2_TOKEN, when set, is sent as a bearer token; PHONE_SRC, when set, is the source address.
"""
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time

DATA, HEADERS, RST, SETTINGS, PING, GOAWAY, CONTINUATION = 0, 1, 3, 4, 6, 7, 9
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
REFUSED_STREAM = 7
LIMIT_S = 120  # no run outlives this


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_int(n):
    # A 7-bit prefix with the Huffman bit clear.
    if n < 127:
        return bytes([n])
    out = [127]
    n -= 127
    while n >= 128:
        out.append((n & 127) | 128)
        n >>= 7
    out.append(n)
    return bytes(out)


def literal(name, value):
    # Literal header field without indexing, new name, no Huffman coding.
    n, v = name.encode(), value.encode()
    return b"\x00" + hpack_int(len(n)) + n + hpack_int(len(v)) + v


class Tally:
    def __init__(self, expected):
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.expected = expected
        self.answered = set()
        self.refused = set()
        self.reset = set()
        self.codes = {}
        self.data = 0
        self.closed = 0
        self.connections = 0

    def settled(self):
        return len(self.answered) + len(self.refused) >= self.expected

    def unreset(self):
        return len(self.answered) - len(self.reset)

    def summary(self):
        return {"answered": len(self.answered), "refused": len(self.refused), "reset": len(self.reset),
                "codes": self.codes, "data": self.data, "closed": self.closed}


def read_exact(conn, n):
    buf = b""
    while len(buf) < n:
        chunk = conn.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf


def connection(index, host, port, path, streams, tally):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    src = os.environ.get("PHONE_SRC")
    try:
        raw = socket.create_connection((host, int(port)), timeout=LIMIT_S, source_address=(src, 0) if src else None)
        conn = ctx.wrap_socket(raw, server_hostname=host)
    except OSError:
        with tally.lock:
            tally.closed += 1
            tally.expected -= streams
            tally.changed.notify_all()
        return
    # SETTINGS_ENABLE_PUSH 0, SETTINGS_INITIAL_WINDOW_SIZE 0.
    out = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(SETTINGS, 0, 0, struct.pack(">HIHI", 2, 0, 4, 0))
    token = os.environ.get("H2_TOKEN")
    for i in range(streams):
        block = (literal(":method", "GET") + literal(":scheme", "https") + literal(":path", path) +
                 literal(":authority", host))
        if token:
            block += literal("authorization", "Bearer " + token)
        out += frame(HEADERS, END_STREAM | END_HEADERS, 1 + 2 * i, block)
    conn.sendall(out)
    key = lambda sid: (index, sid)
    while True:
        try:
            head = read_exact(conn, 9)
            payload = read_exact(conn, struct.unpack(">I", b"\0" + head[:3])[0]) if head else None
        except OSError:
            payload = None
        if payload is None:
            break
        kind, flags, sid = head[3], head[4], struct.unpack(">I", head[5:9])[0] & 0x7FFFFFFF
        reply = b""
        with tally.lock:
            if kind == SETTINGS and not flags & ACK:
                reply = frame(SETTINGS, ACK, 0)
            elif kind == PING and not flags & ACK:
                reply = frame(PING, ACK, 0, payload)
            elif kind == HEADERS and sid:
                tally.answered.add(key(sid))
            elif kind == DATA:
                tally.data += len(payload)
            elif kind == RST:
                code = struct.unpack(">I", payload[:4])[0]
                tally.codes[str(code)] = tally.codes.get(str(code), 0) + 1
                if key(sid) in tally.answered:
                    tally.reset.add(key(sid))
                else:
                    tally.refused.add(key(sid))
            elif kind == GOAWAY:
                pass
            tally.changed.notify_all()
        if reply:
            try:
                conn.sendall(reply)
            except OSError:
                break
    with tally.lock:
        tally.closed += 1
        tally.changed.notify_all()


def http1(host, port, path, done_file):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["http/1.1"])
    conn = ctx.wrap_socket(socket.create_connection((host, int(port)), timeout=LIMIT_S), server_hostname=host)
    conn.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
    end = time.monotonic() + LIMIT_S
    while not os.path.exists(done_file) and time.monotonic() < end:
        time.sleep(0.05)
    print("{}", flush=True)


def main():
    if sys.argv[1] == "--http1":
        return http1(*sys.argv[2:6])
    host, port, path, conns, streams, settled_file, until = sys.argv[1:8]
    conns, streams = int(conns), int(streams)
    tally = Tally(conns * streams)
    for i in range(conns):
        threading.Thread(target=connection, args=(i, host, port, path, streams, tally), daemon=True).start()
    end = time.monotonic() + LIMIT_S
    with tally.lock:
        while not tally.settled() and tally.closed < conns and time.monotonic() < end:
            tally.changed.wait(1)
        text = json.dumps(tally.summary())
    with open(settled_file + ".part", "w") as f:
        f.write(text + "\n")
    os.rename(settled_file + ".part", settled_file)
    if until != "reset":
        end = min(end, time.monotonic() + float(until))
    with tally.lock:
        while tally.closed < conns and time.monotonic() < end and (until != "reset" or tally.unreset() > 0):
            tally.changed.wait(1)
        print(json.dumps(tally.summary()), flush=True)


if __name__ == "__main__":
    main()
