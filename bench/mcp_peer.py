#!/usr/bin/env python3
"""The peer of the tool-server benchmarks: a bare JSON-lines client in Python.

    mcp_peer.py echo-seq N PROGRAM [ARGS...]     N echo calls, one at a time
    mcp_peer.py echo-par N K PROGRAM [ARGS...]   N echo calls, K in flight
    mcp_peer.py connect PROGRAM [ARGS...]        start, initialize, tools/list
    mcp_peer.py read PATH PROGRAM [ARGS...]      one read_text_file of PATH

Prints the seconds the measured part took (the server's start is outside it, except for
connect, which measures exactly that).
"""
import json
import os
import subprocess
import sys
import time


def start(argv):
    return subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            cwd=os.environ.get("HOME", "/"))


def send(p, obj):
    p.stdin.write((json.dumps(obj, separators=(",", ":")) + "\n").encode())


def reply(p):
    while True:
        line = p.stdout.readline()
        if not line:
            raise SystemExit("server ended")
        msg = json.loads(line)
        if "method" in msg:
            if "id" in msg and msg["id"] is not None:
                send(p, {"jsonrpc": "2.0", "id": msg["id"], "result": {}})
                p.stdin.flush()
            continue
        return msg


def initialize(p):
    send(p, {"jsonrpc": "2.0", "id": 0, "method": "initialize",
             "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                        "clientInfo": {"name": "peer", "version": "1"}}})
    p.stdin.flush()
    reply(p)
    send(p, {"jsonrpc": "2.0", "method": "notifications/initialized"})
    p.stdin.flush()


def call(i, name, args):
    return {"jsonrpc": "2.0", "id": i, "method": "tools/call", "params": {"name": name, "arguments": args}}


def main():
    mode = sys.argv[1]
    if mode == "connect":
        t = time.perf_counter()
        p = start(sys.argv[2:])
        initialize(p)
        send(p, {"jsonrpc": "2.0", "id": 1, "method": "tools/list", "params": {}})
        p.stdin.flush()
        reply(p)
        print(time.perf_counter() - t)
    elif mode == "echo-seq":
        n = int(sys.argv[2])
        p = start(sys.argv[3:])
        initialize(p)
        t = time.perf_counter()
        for i in range(1, n + 1):
            send(p, call(i, "echo", {"message": "hi"}))
            p.stdin.flush()
            reply(p)
        print(time.perf_counter() - t)
    elif mode == "echo-par":
        n, k = int(sys.argv[2]), int(sys.argv[3])
        p = start(sys.argv[4:])
        initialize(p)
        t = time.perf_counter()
        sent = 0
        for _ in range(min(k, n)):
            sent += 1
            send(p, call(sent, "echo", {"message": "hi"}))
        p.stdin.flush()
        done = 0
        while done < n:
            reply(p)
            done += 1
            if sent < n:
                sent += 1
                send(p, call(sent, "echo", {"message": "hi"}))
                p.stdin.flush()
        print(time.perf_counter() - t)
    elif mode == "read":
        path = sys.argv[2]
        p = start(sys.argv[3:])
        initialize(p)
        t = time.perf_counter()
        send(p, call(1, "read_text_file", {"path": path}))
        p.stdin.flush()
        r = reply(p)
        text = "\n".join(c.get("text", "") for c in r["result"]["content"])
        print(time.perf_counter() - t)
        if len(text) < 1000:
            raise SystemExit("short read")
    p.kill()
    p.wait()


if __name__ == "__main__":
    main()
