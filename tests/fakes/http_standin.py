#!/usr/bin/env python3
"""A scripted HTTP server that stands in for outside services in tests.

Listens on 127.0.0.1 (a free port unless --port is given), prints the port as the first line
of standard output (and writes it to --port-file when given), answers requests from a script of
replies kept in sequence per method and path, and records every request. The script format and
the control endpoints are described in tests/fakes/README.md.

Standard library only. Stops cleanly on SIGTERM or SIGINT.
"""

import argparse
import base64
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

CONTROL_PREFIX = "/__standin/"

STOP = threading.Event()


def log(*parts):
    print("[standin]", *parts, file=sys.stderr, flush=True)


class ScriptError(ValueError):
    pass


def _check_reply(reply, where):
    if not isinstance(reply, dict):
        raise ScriptError(f"{where}: a reply must be an object")
    status = reply.get("status", 200)
    if not isinstance(status, int) or not 100 <= status <= 999:
        raise ScriptError(f"{where}: status must be an integer from 100 to 999")
    headers = reply.get("headers", [])
    if isinstance(headers, dict):
        headers = list(headers.items())
    if not isinstance(headers, list) or not all(
        isinstance(h, (list, tuple)) and len(h) == 2 and all(isinstance(x, str) for x in h)
        for h in headers
    ):
        raise ScriptError(f"{where}: headers must be a list of [name, value] pairs")
    kinds = ("body", "body_base64", "body_json", "chunks", "embed") + tuple(MODEL_REPLIES)
    bodies = [k for k in kinds if k in reply]
    if len(bodies) > 1:
        raise ScriptError(f"{where}: give only one of {', '.join(kinds)}")
    for name in MODEL_REPLIES:
        if name in reply:
            _check_model_reply(reply[name], f"{where}, {name}")
    embed = reply.get("embed")
    if embed is not None and (not isinstance(embed, dict) or not isinstance(embed.get("dim", 16), int)):
        raise ScriptError(f"{where}: embed must be an object with an integer dim")
    framing = reply.get("framing")
    if framing not in (None, "length", "chunked", "close"):
        raise ScriptError(f"{where}: framing must be length, chunked or close")
    end = reply.get("end", "normal")
    if end not in ("normal", "close", "hang"):
        raise ScriptError(f"{where}: end must be normal, close or hang")
    chunks = reply.get("chunks", [])
    if not isinstance(chunks, list):
        raise ScriptError(f"{where}: chunks must be a list")
    for c in chunks:
        if isinstance(c, str):
            continue
        if not isinstance(c, dict) or not (("data" in c) ^ ("base64" in c)):
            raise ScriptError(f"{where}: a chunk is a string or an object with data or base64")


def _check_script(script):
    if isinstance(script, list):
        script = {"routes": script}
    if not isinstance(script, dict) or not isinstance(script.get("routes", []), list):
        raise ScriptError("the script must be an object with a routes list")
    routes = []
    for i, r in enumerate(script.get("routes", [])):
        where = f"route {i}"
        if not isinstance(r, dict) or not isinstance(r.get("path"), str):
            raise ScriptError(f"{where}: a route needs a path")
        method = r.get("method", "*")
        if not isinstance(method, str):
            raise ScriptError(f"{where}: method must be a string")
        replies = r.get("replies")
        if replies is None and "reply" in r:
            replies = [r["reply"]]
        if not isinstance(replies, list):
            raise ScriptError(f"{where}: a route needs replies (a list) or reply (an object)")
        for j, reply in enumerate(replies):
            _check_reply(reply, f"{where}, reply {j}")
        routes.append(
            {
                "method": method.upper(),
                "path": r["path"],
                "query": r.get("query"),
                "replies": list(replies),
                "repeat": bool(r.get("repeat", False)),
                "served": 0,
            }
        )
    return routes


class Script:
    """The routes and their replies, consumed in order. Shared by all handler threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.routes = []

    def replace(self, script):
        routes = _check_script(script)
        with self.lock:
            self.routes = routes

    def extend(self, script):
        routes = _check_script(script)
        with self.lock:
            for new in routes:
                same = self._find_exact(new["method"], new["path"], new["query"])
                if same is None:
                    self.routes.append(new)
                else:
                    same["replies"].extend(new["replies"])
                    same["repeat"] = new["repeat"] or same["repeat"]

    def _find_exact(self, method, path, query):
        for r in self.routes:
            if r["method"] == method and r["path"] == path and r["query"] == query:
                return r
        return None

    def next_reply(self, method, path, query):
        """The next reply for a request, or None when nothing is scripted (any more)."""
        with self.lock:
            for r in self.routes:
                if r["method"] not in ("*", method) or r["path"] != path:
                    continue
                if r["query"] is not None and r["query"] != query:
                    continue
                if r["served"] < len(r["replies"]):
                    reply = r["replies"][r["served"]]
                    r["served"] += 1
                    return reply
                if r["repeat"] and r["replies"]:
                    r["served"] += 1
                    return r["replies"][-1]
            return None


class Record:
    """Every request received (control requests aside), in arrival order."""

    def __init__(self, path=None):
        self.lock = threading.Lock()
        self.entries = []
        self.file = open(path, "a", encoding="utf-8") if path else None

    def add(self, entry):
        with self.lock:
            entry["seq"] = len(self.entries)
            self.entries.append(entry)
            if self.file:
                self.file.write(json.dumps(entry) + "\n")
                self.file.flush()

    def all(self):
        with self.lock:
            return list(self.entries)

    def clear(self):
        with self.lock:
            self.entries = []


def _body_bytes(reply):
    if "body_base64" in reply:
        return base64.b64decode(reply["body_base64"])
    if "body_json" in reply:
        return json.dumps(reply["body_json"]).encode("utf-8")
    body = reply.get("body", "")
    return body.encode("utf-8") if isinstance(body, str) else bytes(body)


def _word_vector(text, dim):
    """One unit vector per text: each lower-cased word (runs of letters and digits) hashed into
    one of dim slots. The same words give the same vector; a text without words gets slot 0."""
    v = [0.0] * dim
    word = ""
    for ch in text.lower() + " ":
        if ch.isalnum():
            word += ch
            continue
        if len(word) >= 2:
            h = 2166136261
            for b in word.encode("utf-8"):
                h = ((h ^ b) * 16777619) & 0xFFFFFFFF
            v[h % dim] += 1.0
        word = ""
    norm = sum(x * x for x in v) ** 0.5
    if norm == 0:
        v[0] = 1.0
        return v
    return [x / norm for x in v]


def _embed_body(spec, body):
    """The /api/embed reply for a request body: {"embeddings": [...]} with one vector per input.
    The cue "wrong_count" leaves the last vector out, "empty" sends the first one empty."""
    try:
        request = json.loads(body.decode("utf-8"))
    except ValueError:
        request = {}
    inputs = request.get("input", [])
    if isinstance(inputs, str):
        inputs = [inputs]
    dim = int(spec.get("dim", 16))
    vectors = [_word_vector(str(t), dim) for t in inputs]
    cue = spec.get("cue")
    if cue == "wrong_count" and vectors:
        vectors = vectors[:-1]
    elif cue == "empty" and vectors:
        vectors[0] = []
    return json.dumps({"model": request.get("model", ""), "embeddings": vectors}).encode("utf-8")


# ---- model replies: a turn of a model, written in the wire format of the service asked -----------

BLOCK_KINDS = ("text", "thinking", "tool_use")


def _check_model_reply(spec, where):
    if not isinstance(spec, dict):
        raise ScriptError(f"{where}: must be an object")
    blocks = spec.get("blocks", [])
    if not isinstance(blocks, list):
        raise ScriptError(f"{where}: blocks must be a list")
    for i, b in enumerate(blocks):
        kinds = [k for k in BLOCK_KINDS if k in b] if isinstance(b, dict) else []
        if len(kinds) != 1:
            raise ScriptError(f"{where}, block {i}: one of {', '.join(BLOCK_KINDS)}")
        if kinds[0] == "tool_use":
            call = b["tool_use"]
            if not isinstance(call, dict) or not isinstance(call.get("name"), str):
                raise ScriptError(f"{where}, block {i}: tool_use needs a name")
        elif not isinstance(b[kinds[0]], str):
            raise ScriptError(f"{where}, block {i}: {kinds[0]} must be a text")
    for key in ("input_tokens", "output_tokens"):
        if not isinstance(spec.get(key, 0), int):
            raise ScriptError(f"{where}: {key} must be an integer")


def _sse(name, data):
    return f"event: {name}\ndata: {json.dumps(data)}\n\n".encode("utf-8")


def _request_json(body):
    try:
        value = json.loads(body.decode("utf-8"))
    except ValueError:
        return {}
    return value if isinstance(value, dict) else {}


def _halves(text):
    """A text in two streamed pieces (one when it is short)."""
    cut = len(text) // 2
    return [text[:cut], text[cut:]] if cut else [text]


def _anthropic_reply(spec, body, seq):
    """The Messages API's answer (POST /v1/messages): server-sent events message_start, per block
    content_block_start / _delta / _stop, message_delta and message_stop when the request asks to
    stream, else the whole message."""
    request = _request_json(body)
    model = spec.get("model") or request.get("model", "")
    usage_in = {"input_tokens": spec.get("input_tokens", 10), "output_tokens": 1,
                "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0}
    content = []
    for i, b in enumerate(spec.get("blocks", [])):
        if "text" in b:
            content.append({"type": "text", "text": b["text"]})
        elif "thinking" in b:
            content.append({"type": "thinking", "thinking": b["thinking"], "signature": f"sig{seq}_{i}"})
        else:
            call = b["tool_use"]
            content.append({"type": "tool_use", "id": call.get("id") or f"toolu_{seq:02d}_{i}",
                            "name": call["name"], "input": call.get("input", {})})
    stop = "tool_use" if any(c["type"] == "tool_use" for c in content) else "end_turn"
    message = {"id": f"msg_{seq:04d}", "type": "message", "role": "assistant", "model": model}
    out_tokens = spec.get("output_tokens", 5)
    if not request.get("stream"):
        whole = dict(message, content=content, stop_reason=stop, stop_sequence=None,
                     usage=dict(usage_in, output_tokens=out_tokens))
        return "application/json", [json.dumps(whole).encode("utf-8")]
    events = [_sse("message_start", {"type": "message_start", "message": dict(
        message, content=[], stop_reason=None, stop_sequence=None, usage=usage_in)})]
    for i, c in enumerate(content):
        if c["type"] == "text":
            start, deltas = {"type": "text", "text": ""}, [{"type": "text_delta", "text": t} for t in _halves(c["text"])]
        elif c["type"] == "thinking":
            start = {"type": "thinking", "thinking": "", "signature": ""}
            deltas = [{"type": "thinking_delta", "thinking": t} for t in _halves(c["thinking"])]
            deltas.append({"type": "signature_delta", "signature": c["signature"]})
        else:
            start = dict(c, input={})
            deltas = [{"type": "input_json_delta", "partial_json": t} for t in _halves(json.dumps(c["input"]))]
        events.append(_sse("content_block_start", {"type": "content_block_start", "index": i, "content_block": start}))
        if i == 0:
            events.append(_sse("ping", {"type": "ping"}))
        for d in deltas:
            events.append(_sse("content_block_delta", {"type": "content_block_delta", "index": i, "delta": d}))
        events.append(_sse("content_block_stop", {"type": "content_block_stop", "index": i}))
    events.append(_sse("message_delta", {"type": "message_delta", "delta": {"stop_reason": stop, "stop_sequence": None},
                                         "usage": {"output_tokens": out_tokens}}))
    events.append(_sse("message_stop", {"type": "message_stop"}))
    return "text/event-stream", events


def _responses_reply(spec, body, seq):
    """The Responses API's answer (POST /v1/responses): server-sent events response.created,
    per output item response.output_item.added, its deltas and response.output_item.done, then
    response.completed with the usage; the whole response when the request does not stream."""
    request = _request_json(body)
    model = spec.get("model") or request.get("model", "")
    rid = f"resp_{seq:04d}"
    items = []
    for i, b in enumerate(spec.get("blocks", [])):
        if "text" in b:
            items.append({"id": f"msg_{seq}_{i}", "type": "message", "status": "completed", "role": "assistant",
                          "content": [{"type": "output_text", "text": b["text"], "annotations": []}]})
        elif "thinking" in b:
            items.append({"id": f"rs_{seq}_{i}", "type": "reasoning",
                          "summary": [{"type": "summary_text", "text": b["thinking"]}]})
        else:
            call = b["tool_use"]
            items.append({"id": f"fc_{seq}_{i}", "type": "function_call", "status": "completed",
                          "call_id": call.get("id") or f"call_{seq}_{i}", "name": call["name"],
                          "arguments": json.dumps(call.get("input", {}))})
    n_in, n_out = spec.get("input_tokens", 10), spec.get("output_tokens", 5)
    usage = {"input_tokens": n_in, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": n_out,
             "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": n_in + n_out}
    response = {"id": rid, "object": "response", "created_at": int(time.time()), "model": model,
                "status": "completed", "output": items, "usage": usage}
    if not request.get("stream"):
        return "application/json", [json.dumps(response).encode("utf-8")]
    seqno = iter(range(1 << 30))

    def ev(kind, **data):
        return _sse(kind, dict({"type": kind, "sequence_number": next(seqno)}, **data))

    events = [ev("response.created", response=dict(response, status="in_progress", output=[], usage=None)),
              ev("response.in_progress", response=dict(response, status="in_progress", output=[], usage=None))]
    for i, item in enumerate(items):
        if item["type"] == "message":
            text = item["content"][0]["text"]
            events.append(ev("response.output_item.added", output_index=i,
                             item=dict(item, status="in_progress", content=[])))
            part = {"type": "output_text", "text": "", "annotations": []}
            events.append(ev("response.content_part.added", item_id=item["id"], output_index=i, content_index=0,
                             part=part))
            for t in _halves(text):
                events.append(ev("response.output_text.delta", item_id=item["id"], output_index=i, content_index=0,
                                 delta=t))
            events.append(ev("response.output_text.done", item_id=item["id"], output_index=i, content_index=0,
                             text=text))
            events.append(ev("response.content_part.done", item_id=item["id"], output_index=i, content_index=0,
                             part=dict(part, text=text)))
        elif item["type"] == "reasoning":
            text = item["summary"][0]["text"]
            events.append(ev("response.output_item.added", output_index=i, item=dict(item, summary=[])))
            events.append(ev("response.reasoning_summary_part.added", item_id=item["id"], output_index=i,
                             summary_index=0, part={"type": "summary_text", "text": ""}))
            for t in _halves(text):
                events.append(ev("response.reasoning_summary_text.delta", item_id=item["id"], output_index=i,
                                 summary_index=0, delta=t))
            events.append(ev("response.reasoning_summary_text.done", item_id=item["id"], output_index=i,
                             summary_index=0, text=text))
        else:
            events.append(ev("response.output_item.added", output_index=i,
                             item=dict(item, status="in_progress", arguments="")))
            for t in _halves(item["arguments"]):
                events.append(ev("response.function_call_arguments.delta", item_id=item["id"], output_index=i,
                                 delta=t))
            events.append(ev("response.function_call_arguments.done", item_id=item["id"], output_index=i,
                             arguments=item["arguments"]))
        events.append(ev("response.output_item.done", output_index=i, item=item))
    events.append(ev("response.completed", response=response))
    return "text/event-stream", events


MODEL_REPLIES = {"anthropic": _anthropic_reply, "responses": _responses_reply}


def _chunks(reply):
    """[(delay, bytes)] for a reply given as chunks, or None for a whole body."""
    if "chunks" not in reply:
        return None
    default_delay = float(reply.get("chunk_delay", 0))
    out = []
    for c in reply["chunks"]:
        if isinstance(c, str):
            out.append((default_delay, c.encode("utf-8")))
        elif "base64" in c:
            out.append((float(c.get("delay", default_delay)), base64.b64decode(c["base64"])))
        else:
            out.append((float(c.get("delay", default_delay)), c["data"].encode("utf-8")))
    return out


def _sleep(seconds):
    """Sleeps, but returns early (False) when the server is stopping."""
    return not STOP.wait(seconds) if seconds > 0 else not STOP.is_set()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "standin"

    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(30)
            self.request.do_handshake()
            self.request.settimeout(None)
        super().setup()

    def log_message(self, fmt, *args):  # quiet: tests read the record instead
        pass

    # Every method goes through one handler.
    def handle_one_request(self):
        try:
            self.raw_requestline = self.rfile.readline(65537)
            if not self.raw_requestline:
                self.close_connection = True
                return
            if not self.parse_request():
                return
            self._dispatch()
            self.wfile.flush()
        except (ConnectionError, BrokenPipeError, socket.timeout, ssl.SSLError, OSError):
            self.close_connection = True

    def _read_body(self):
        te = self.headers.get("Transfer-Encoding", "")
        if "chunked" in te.lower():
            data = b""
            while True:
                line = self.rfile.readline()
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length > 0 else b""

    def _dispatch(self):
        body = self._read_body()
        split = urlsplit(self.path)
        if split.path.startswith(CONTROL_PREFIX):
            self._control(split.path[len(CONTROL_PREFIX):], body)
            return
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_base64": base64.b64encode(body).decode("ascii"),
            "body": body.decode("latin-1"),
            "client_port": self.client_address[1],
        }
        self.server.record.add(entry)
        reply = self.server.script.next_reply(self.command, split.path, split.query)
        if reply is None:
            text = f"standin: no reply scripted for {self.command} {split.path}\n".encode()
            reply = {"status": 404, "headers": [["Content-Type", "text/plain"]]}
            self._send(reply, text, None)
            return
        for name, make in MODEL_REPLIES.items():
            if name in reply:
                kind, pieces = make(reply[name], body, entry["seq"])
                headers = list(reply.get("headers", [])) or [["Content-Type", kind]]
                chunks = [(float(reply.get("chunk_delay", 0)), p) for p in pieces]
                self._send(dict(reply, headers=headers), None, chunks)
                return
        if "embed" in reply:
            whole = _embed_body(reply["embed"], body)
            headers = list(reply.get("headers", [])) or [["Content-Type", "application/json"]]
            self._send(dict(reply, headers=headers), whole, None)
            return
        self._send(reply, None if "chunks" in reply else _body_bytes(reply), _chunks(reply))

    def _send(self, reply, whole, chunks):
        if reply.get("hang"):
            # No reply at all: hold the connection until the client closes it.
            self._hold()
            return
        if not _sleep(float(reply.get("head_delay", 0))):
            self.close_connection = True
            return
        status = reply.get("status", 200)
        reason = reply.get("reason") or self.responses.get(status, ("Status",))[0]
        headers = reply.get("headers", [])
        if isinstance(headers, dict):
            headers = list(headers.items())
        names = {k.lower() for k, _ in headers}
        framing = reply.get("framing") or ("chunked" if chunks is not None else "length")
        if self.command == "HEAD" or status in (204, 304) or 100 <= status < 200:
            framing = "none"
        pieces = chunks if chunks is not None else [(0.0, whole)]
        extra = []
        if framing == "length" and "content-length" not in names:
            extra.append(("Content-Length", str(sum(len(p) for _, p in pieces))))
        elif framing == "chunked" and "transfer-encoding" not in names:
            extra.append(("Transfer-Encoding", "chunked"))
        elif framing == "close" and "connection" not in names:
            extra.append(("Connection", "close"))
        head = f"HTTP/1.1 {status} {reason}\r\n"
        for k, v in list(headers) + extra:
            head += f"{k}: {v}\r\n"
        head += "\r\n"
        self.wfile.write(head.encode("latin-1"))
        self.wfile.flush()
        if framing == "close" or reply.get("close"):
            self.close_connection = True
        if framing != "none":
            for delay, data in pieces:
                if not _sleep(delay):
                    self.close_connection = True
                    return
                if framing == "chunked":
                    if data:  # an empty piece would end the body early
                        self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
                else:
                    self.wfile.write(data)
                self.wfile.flush()
        end = reply.get("end", "normal")
        if end == "hang":
            self._hold()
            return
        if end == "close":
            # Cut the connection where it stands: no closing chunk, however much was promised.
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if framing == "chunked":
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()

    def _hold(self):
        """Keeps the connection open, sending nothing, until the peer closes it or we stop."""
        self.close_connection = True
        conn = self.connection
        conn.settimeout(0.1)
        while not STOP.is_set():
            try:
                if conn.recv(65536) == b"":
                    return
            except socket.timeout:
                continue
            except OSError:
                return

    def _json_reply(self, status, value):
        data = json.dumps(value).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _control(self, name, body):
        try:
            if name == "requests" and self.command == "GET":
                self._json_reply(200, self.server.record.all())
            elif name == "requests" and self.command == "DELETE":
                self.server.record.clear()
                self._json_reply(200, {"ok": True})
            elif name in ("script", "extend") and self.command == "POST":
                script = json.loads(body.decode("utf-8"))
                if name == "script":
                    self.server.script.replace(script)
                else:
                    self.server.script.extend(script)
                self._json_reply(200, {"ok": True})
            elif name == "health":
                self._json_reply(200, {"ok": True})
            else:
                self._json_reply(404, {"error": f"unknown control endpoint {self.command} {name}"})
        except (ValueError, ScriptError) as e:
            self._json_reply(400, {"error": str(e)})


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, addr, script, record, tls=None):
        self.script = script
        self.record = record
        self.tls = tls
        super().__init__(addr, Handler)

    def get_request(self):
        sock, addr = super().get_request()
        # The head and the body go out as separate writes: without this, Nagle's algorithm holds
        # the body back for the client's delayed acknowledgement (some 40 ms per reply).
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.tls is not None:
            # The handshake runs in the connection's own thread (Handler.setup).
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        # A client that refused our certificate or went away: not worth a trace.
        if isinstance(sys.exc_info()[1], (ssl.SSLError, ConnectionError)):
            return
        super().handle_error(request, client_address)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--script", help="a JSON script file to start with")
    ap.add_argument("--port", type=int, default=0, help="port to listen on (default: a free one)")
    ap.add_argument("--port-file", help="also write the port to this file")
    ap.add_argument("--record", help="append every request as one JSON line to this file")
    ap.add_argument("--cert", help="serve HTTPS with this certificate chain (PEM)")
    ap.add_argument("--key", help="the private key of --cert (PEM)")
    args = ap.parse_args()

    script = Script()
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            try:
                script.replace(json.load(f))
            except (ValueError, ScriptError) as e:
                log(f"bad script {args.script}: {e}")
                return 2

    tls = None
    if args.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)

    record = Record(args.record)
    server = Server(("127.0.0.1", args.port), script, record, tls)
    port = server.server_address[1]
    servers = [server]
    if tls is not None:
        # Plain HTTP beside HTTPS, on a port of its own, for the control endpoints (and any
        # test that wants both); it shares the script and the record.
        servers.append(Server(("127.0.0.1", 0), script, record, None))
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(f"{port}\n")
        os.replace(tmp, args.port_file)
    print(port, flush=True)
    if tls is not None:
        print(servers[1].server_address[1], flush=True)

    def stop(_sig, _frame):
        STOP.set()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    threads = [
        threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.05}) for s in servers
    ]
    for t in threads:
        t.start()
    # A test that dies without stopping its stand-in (a sanitizer's report ends it at once) must
    # not leave it running: ctest waits for the output pipe it holds.
    parent = os.getppid()
    while not STOP.wait(0.1):
        if os.getppid() != parent:
            break
    for s in servers:
        s.shutdown()
    for t in threads:
        t.join()
    for s in servers:
        s.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
