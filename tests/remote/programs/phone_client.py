#!/usr/bin/env python3
"""A phone on the tailnet, for the phone server's tests. Run inside the phone's namespace.

  phone_client.py pair   CA HOST PORT SECRET NAME      -> the reply's status and body
  phone_client.py get    CA HOST PORT PATH [TOKEN]     -> status and body
  phone_client.py big    CA HOST PORT                  -> the status of a POST whose head declares
                                                          262,145 bytes, none of them sent
  phone_client.py silent ADDR PORT                     -> seconds until the server closed
  phone_client.py slow   CA ADDR PORT COUNT            -> opens COUNT connections that each send
                                                          a request head one byte a second;
                                                          prints how many were closed and when
                                                          the last one was
  phone_client.py renew  CA HOST PORT FLAGFILE         -> one connection: GET /api/nope, waits
                                                          for FLAGFILE, GET again on it; prints
                                                          both statuses
Output is one JSON line. PHONE_SRC, when set, is the source address of every connection.
"""
import json
import os
import socket
import ssl
import sys
import threading
import time

NAME = "mv-test.tail1234.ts.net"


def context(ca):
    ctx = ssl.create_default_context(cafile=ca)
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


def source():
    src = os.environ.get("PHONE_SRC")
    return (src, 0) if src else None


def connect(ca, host, port):
    raw = socket.create_connection((host, int(port)), timeout=20, source_address=source())
    return context(ca).wrap_socket(raw, server_hostname=NAME)


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def request(conn, method, path, body=b"", headers=None):
    lines = [f"{method} {path} HTTP/1.1", f"Host: {NAME}"]
    for k, v in (headers or {}).items():
        lines.append(f"{k}: {v}")
    lines.append(f"Content-Length: {len(body)}")
    conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
    head, _, rest = read_head(conn).partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1])
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v.strip())
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        rest += chunk
    return status, rest[:length].decode("utf-8", "replace")


def main():
    cmd = sys.argv[1]
    if cmd == "pair":
        ca, host, port, secret, name = sys.argv[2:7]
        conn = connect(ca, host, port)
        body = json.dumps({"secret": secret, "name": name}).encode()
        status, text = request(conn, "POST", "/api/pair", body, {"Content-Type": "application/json"})
        print(json.dumps({"status": status, "body": text}))
    elif cmd == "get":
        ca, host, port, path = sys.argv[2:6]
        headers = {}
        if len(sys.argv) > 6:
            headers["Authorization"] = "Bearer " + sys.argv[6]
        conn = connect(ca, host, port)
        status, text = request(conn, "GET", path, b"", headers)
        print(json.dumps({"status": status, "body": text}))
    elif cmd == "big":
        # Declares a body over the limit and sends only the head: the answer must come unread.
        ca, host, port = sys.argv[2:5]
        conn = connect(ca, host, port)
        conn.sendall(("POST /api/pair HTTP/1.1\r\nHost: " + NAME + "\r\nContent-Type: application/json\r\n"
                      "Content-Length: 262145\r\n\r\n").encode())
        data = read_head(conn)
        print(json.dumps({"status": int(data.split(b" ")[1]) if data else 0, "reply": data.decode("utf-8", "replace")}))
    elif cmd == "silent":
        addr, port = sys.argv[2:4]
        s = socket.create_connection((addr, int(port)), timeout=60, source_address=source())
        start = time.monotonic()
        try:
            while s.recv(1024):
                pass
        except OSError:
            pass
        print(json.dumps({"closed_after": time.monotonic() - start}))
    elif cmd == "slow":
        ca, addr, port, count = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
        start = time.monotonic()
        ends = []
        lock = threading.Lock()

        def drip():
            try:
                s = connect(ca, addr, port)
                for b in b"GET / HTTP/1.1\r\nHost: " + NAME.encode() + b"\r\nX-Slow: " + b"a" * 100:
                    s.sendall(bytes([b]))
                    time.sleep(1)
            except OSError:
                pass
            with lock:
                ends.append(time.monotonic() - start)

        threads = [threading.Thread(target=drip) for _ in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        print(json.dumps({"closed": len(ends), "last": max(ends) if ends else None}))
    elif cmd == "renew":
        ca, host, port, flag = sys.argv[2:6]
        conn = connect(ca, host, port)
        first, _ = request(conn, "GET", "/api/nope")
        print(json.dumps({"first": first}), flush=True)
        while not os.path.exists(flag):
            time.sleep(0.05)
        second, _ = request(conn, "GET", "/api/nope")
        print(json.dumps({"second": second}))
    else:
        sys.exit(2)


main()
