#!/usr/bin/env python3
"""A stdio tool server for the odd cases: JSON-RPC 2.0, one message per line.

    python3 tests/fakes/mcp_standin.py [--record FILE] [--ping-flood BYTES] [--pages N]
        [--string-ids] [--exit-on-call CODE] [--no-init-reply] [--stderr TEXT] [--ask-roots]
        [--ignore-stdin-end] [--pid-file FILE] [--init-delay SECONDS] [--exit-on-list CODE]
        [--keep-output-open]

Tools: "echo" (text: the `message` argument), "env" (text: the value of the `name` argument's
environment variable, or "<unset>"), "sleep" (answers after `seconds`), "big" (one text part of
`size` characters per character of `chars`, marked as an error with `is_error`), "odd" (a reply
that breaks a limit, chosen by `kind`: "long" a line of `size` bytes with the id first,
"long_id_last" the same with the id last, "deep" a result nested `depth` levels deep,
"deep_id_last" the same with the id after it, "bad_utf8" a text holding the bytes FF FE,
"stderr" a standard-error line of `size` bytes and then an ordinary reply).
--record FILE      every line read from stdin is appended to FILE
--ping-flood B     before reading anything, writes B bytes of "ping" requests
--pages N          tools/list hands out N pages of one tool each (tool-1 ... tool-N), every page
                   with a nextCursor (so the client decides when to stop)
--string-ids       replies carry the id as a string ("+7"), each after ignored lines with the
                   ids -1, 7.5, "x" and null
--exit-on-call C   a tools/call makes the server exit with status C without answering
--no-init-reply    initialize is never answered
--stderr TEXT      writes TEXT to stderr at start
--ask-roots        after initialized, sends a roots/list request and a notification
--ignore-stdin-end keeps running when stdin ends
--pid-file FILE    writes the server's pid to FILE at start
--init-delay S     answers initialize only after S seconds (other lines are read meanwhile)
--exit-on-list C   a tools/list makes the server exit with status C without answering
--keep-output-open before such an exit, starts a child (in the server's group) that holds the
                   server's standard output open for a minute, as a helper a server started
                   would
"""
import argparse
import json
import os
import subprocess
import sys
import threading
import time

ap = argparse.ArgumentParser()
ap.add_argument("--record")
ap.add_argument("--ping-flood", type=int, default=0)
ap.add_argument("--pages", type=int, default=0)
ap.add_argument("--string-ids", action="store_true")
ap.add_argument("--exit-on-call", type=int)
ap.add_argument("--no-init-reply", action="store_true")
ap.add_argument("--stderr")
ap.add_argument("--ask-roots", action="store_true")
ap.add_argument("--ignore-stdin-end", action="store_true")
ap.add_argument("--pid-file")
ap.add_argument("--init-delay", type=float, default=0)
ap.add_argument("--exit-on-list", type=int)
ap.add_argument("--keep-output-open", action="store_true")
args = ap.parse_args()

out_lock = threading.Lock()


def send(obj):
    with out_lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


def reply(req_id, result=None, error=None):
    if args.string_ids:
        for bogus in (-1, 7.5, "x", None):
            send({"jsonrpc": "2.0", "id": bogus, "result": {"bogus": True}})
        req_id = "+" + str(req_id)
    msg = {"jsonrpc": "2.0", "id": req_id}
    if error is not None:
        msg["error"] = error
    else:
        msg["result"] = result
    send(msg)


def send_raw(data):
    with out_lock:
        sys.stdout.flush()
        sys.stdout.buffer.write(data + b"\n")
        sys.stdout.buffer.flush()


def odd(req_id, a):
    kind = a.get("kind")
    size = int(a.get("size", 17 << 20))
    depth = int(a.get("depth", 50000))
    head = b'{"jsonrpc":"2.0","id":%d,' % req_id
    if kind == "long":
        send_raw(head + b'"result":{"content":[{"type":"text","text":"' + b"a" * size + b'"}]}}')
    elif kind == "long_id_last":
        send_raw(b'{"result":{"content":[{"type":"text","text":"' + b"a" * size + b'"}]},"id":%d}' % req_id)
    elif kind == "deep":
        send_raw(head + b'"result":{"content":[],"x":' + b"[" * depth + b"]" * depth + b"}}")
    elif kind == "deep_id_last":
        send_raw(b'{"result":{"x":' + b"[" * depth + b"]" * depth + b'},"id":%d}' % req_id)
    elif kind == "bad_utf8":
        send_raw(head + b'"result":{"content":[{"type":"text","text":"ok \xff\xfe ok"}]}}')
    elif kind == "stderr":
        sys.stderr.buffer.write(b"e" * size + b"\n")
        sys.stderr.buffer.flush()
        reply(req_id, text("after the long line"))


def text(t):
    return {"content": [{"type": "text", "text": t}]}


def exit_now(code):
    sys.stdout.flush()
    if args.keep_output_open:
        subprocess.Popen(["sleep", "60"], stdin=subprocess.DEVNULL)
    os._exit(code)


if args.pid_file:
    with open(args.pid_file + ".tmp", "w") as f:
        f.write(str(os.getpid()))
    os.replace(args.pid_file + ".tmp", args.pid_file)

if args.stderr:
    sys.stderr.write(args.stderr + "\n")
    sys.stderr.flush()

if args.ping_flood:
    sent = 0
    n = 0
    while sent < args.ping_flood:
        line = json.dumps({"jsonrpc": "2.0", "id": "p%d" % n, "method": "ping"}) + "\n"
        sys.stdout.write(line)
        sent += len(line)
        n += 1
    sys.stdout.flush()

record = open(args.record, "a", buffering=1) if args.record else None


def handle(msg):
    method = msg.get("method")
    req_id = msg.get("id")
    if method is None or req_id is None:
        if method == "notifications/initialized" and args.ask_roots:
            send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info"}})
            send({"jsonrpc": "2.0", "id": "r1", "method": "roots/list"})
        return
    params = msg.get("params") or {}
    if method == "initialize":
        if args.no_init_reply:
            return
        answer = {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
                  "serverInfo": {"name": "standin", "version": "1.0"}}
        if args.init_delay:
            def later():
                time.sleep(args.init_delay)
                reply(req_id, answer)
            threading.Thread(target=later, daemon=True).start()
        else:
            reply(req_id, answer)
    elif method == "tools/list":
        if args.exit_on_list is not None:
            exit_now(args.exit_on_list)
        if args.pages:
            page = int(params.get("cursor", "0"))
            reply(req_id, {"tools": [{"name": "tool-%d" % (page + 1)}], "nextCursor": str(page + 1)})
        else:
            reply(req_id, {"tools": [
                {"name": "echo", "description": "Echoes", "inputSchema": {
                    "type": "object", "properties": {"message": {"type": "string"}}, "required": ["message"]}},
                {"name": "env", "inputSchema": {"type": "object", "properties": {"name": {"type": "string"}}}},
                {"name": "sleep"},
                {"name": 5},
            ]})
    elif method == "tools/call":
        if args.exit_on_call is not None:
            exit_now(args.exit_on_call)
        name = params.get("name")
        a = params.get("arguments") or {}
        if name == "echo":
            reply(req_id, text(str(a.get("message", ""))))
        elif name == "env":
            reply(req_id, text(os.environ.get(str(a.get("name")), "<unset>")))
        elif name == "big":
            size = int(a.get("size", 1 << 21))
            parts = [{"type": "text", "text": ch * size} for ch in a.get("chars", "a")]
            result = {"content": parts}
            if a.get("is_error"):
                result["isError"] = True
            reply(req_id, result)
        elif name == "odd":
            odd(req_id, a)
        elif name == "sleep":
            def later():
                time.sleep(float(a.get("seconds", 1)))
                reply(req_id, text("slept"))
            threading.Thread(target=later, daemon=True).start()
        else:
            reply(req_id, {"content": [{"type": "text", "text": "no such tool"}], "isError": True})
    else:
        reply(req_id, error={"code": -32601, "message": "unknown method " + str(method)})


for line in sys.stdin:
    if record:
        record.write(line if line.endswith("\n") else line + "\n")
    try:
        msg = json.loads(line)
    except ValueError:
        continue
    if isinstance(msg, dict):
        handle(msg)

if args.ignore_stdin_end:
    while True:
        time.sleep(1)
