"""What the benchmarks that measure the program from outside share: a bridge client on a kept-alive
loopback connection, the page's event stream, the program's CPU time and memory from /proc, and
rounds taken in turn with their medians.

A figure from outside is timed here, in a separate process, from the request to the last byte
read, against its peer in the same run. Standard library only; import it from a script in
bench/ (`sys.path` holds the script's folder).
"""

import http.client
import json
import os
import socket
import statistics
import time


def _proc_stat_ticks(pid):
    # Fields 14 and 15 of /proc/PID/stat (user and system time of every thread), counted after the
    # command's name, which may hold blanks or parentheses.
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def cpu_ms(pid):
    """User and system CPU time of every thread of PID so far, in milliseconds (0 without a pid)."""
    if not pid:
        return 0.0
    return _proc_stat_ticks(pid) * 1000.0 / os.sysconf("SC_CLK_TCK")


def rss_mib(pid):
    """PID's resident memory now, in MiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def load():
    """The machine's load averages, as /proc/loadavg gives them."""
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Bridge:
    """One kept-alive connection to a browser-mode program's bridge, as the page holds it."""

    def __init__(self, port, token, page="bench", timeout=600):
        self.port, self.token, self.page = port, token, page
        self.headers = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        self.conn.connect()
        self.conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.last_bytes = 0

    def send(self, cmd, args):
        """POSTs one call without waiting for its answer (`answer()` reads it), so that calls on
        several connections can be in flight at once."""
        body = json.dumps({"cmd": cmd, "args": args, "page": self.page}).encode()
        self.conn.request("POST", "/bridge/invoke", body=body, headers=self.headers)

    def answer(self):
        """The answer to the call sent last, read to its last byte."""
        answer = self.conn.getresponse().read()
        self.last_bytes = len(answer)
        return answer

    def raw(self, cmd, args):
        """POSTs one call and reads its answer to the last byte; returns the answer's bytes."""
        self.send(cmd, args)
        return self.answer()

    def call(self, cmd, args):
        """One call's value; exits with the answer when the call failed."""
        answer = json.loads(self.raw(cmd, args))
        if not answer.get("ok"):
            raise SystemExit("%s: %r" % (cmd, answer))
        return answer.get("value")

    def timed(self, cmd, args, check=None):
        """Seconds from the request to the last byte of the answer; CHECK(bytes) may refuse it."""
        t0 = time.perf_counter()
        answer = self.raw(cmd, args)
        t = time.perf_counter() - t0
        if not answer.startswith(b'{"ok":true') or (check and not check(answer)):
            raise SystemExit("%s: unexpected answer %r" % (cmd, answer[:300]))
        return t

    def close(self):
        self.conn.close()


class Events:
    """The page's event stream (`GET /bridge/events`), read by this process as it arrives.

    `until(pred)` reads whole events (each `data: ...` block ends with a blank line) and returns
    the time the first one PRED accepts was read, with that event's text; PRED gets the event's
    bytes, not a parsed tree, so a benchmark pays for the parsing it asks for.
    """

    def __init__(self, port, token, page="bench"):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.sendall(("GET /bridge/events?page=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n"
                           "Accept: text/event-stream\r\n\r\n" % (page, port, token)).encode())
        self.pending = b""
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise SystemExit("the page's event stream closed before its head")
            head += chunk
        if not head.startswith(b"HTTP/1.1 200"):
            raise SystemExit("the page's event stream was refused: %r" % head[:200])
        self.pending = head.split(b"\r\n\r\n", 1)[1]

    def until(self, pred, timeout=600):
        self.sock.settimeout(timeout)
        start = 0
        while True:
            while True:
                end = self.pending.find(b"\n\n", start)
                if end < 0:
                    break
                event = self.pending[start:end]
                start = end + 2
                if pred(event):
                    now = time.perf_counter()
                    self.pending = self.pending[start:]
                    return now, event
            self.pending = self.pending[start:]
            start = 0
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise SystemExit("the page's event stream ended early")
            self.pending += chunk

    def close(self):
        self.sock.close()


def interleave(rounds, ours, peer, warm=True):
    """Runs OURS and PEER ROUNDS times each, taking turns (each first every other round), after one
    untimed call of each when WARM. Each returns its own seconds. Returns the two lists."""
    if warm:
        ours(), peer()
    a, b = [], []
    for r in range(rounds):
        if r % 2 == 0:
            a.append(ours()), b.append(peer())
        else:
            b.append(peer()), a.append(ours())
    return a, b


def ms(values):
    """'median ms (min-max)' of a list of seconds."""
    return "%.2f ms (%.2f-%.2f)" % (statistics.median(values) * 1000, min(values) * 1000, max(values) * 1000)


def report(name, a, peer_name, b, extra=""):
    """One line: both medians with their ranges, ours over the peer's, the load."""
    ratio = statistics.median(a) / statistics.median(b)
    print("%s %s, %s %s, ratio %.2f%s; load %s" % (name, ms(a), peer_name, ms(b), ratio,
                                                    "; " + extra if extra else "", load()))
    return ratio


# Children: the peers run to their exit, and the stand-ins the program is pointed at.
import atexit  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402


def timed_run(argv, stdin=None, timeout=600, env=None):
    """Runs ARGV as the leader of its own process group; returns the seconds from its start to the
    last byte of its output read and its exit, and that output. Exits when it fails."""
    t0 = time.perf_counter()
    done = subprocess.run(argv, input=stdin, stdout=subprocess.PIPE, timeout=timeout, env=env,
                          start_new_session=True)
    t = time.perf_counter() - t0
    if done.returncode != 0:
        raise SystemExit("%s exited with %d" % (argv[0], done.returncode))
    return t, done.stdout


class Standin:
    """The tests' scripted HTTP stand-in (tests/fakes/http_standin.py) on loopback, in a process
    group of its own: `url(path)` reaches it; it ends with `close()` or this process."""

    def __init__(self, script):
        here = os.path.dirname(os.path.abspath(__file__))
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(here, "..", "tests", "fakes", "http_standin.py"), "--script", "/dev/stdin"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, start_new_session=True)
        self.proc.stdin.write(json.dumps(script).encode())
        self.proc.stdin.close()
        line = self.proc.stdout.readline()
        if not line.strip().isdigit():
            self.close()
            raise SystemExit("the stand-in did not start")
        self.port = int(line)
        atexit.register(self.close)

    def url(self, path=""):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


def scan(events, marker=b"", ends=(), seconds=None, timeout=600):
    """Reads the page's event stream EVENTS as it arrives without cutting it into events, for a
    stream too fast for a reader in Python to take apart: counts MARKER's appearances until one of
    ENDS is read, or SECONDS pass. Returns (the time that end was read or the time ran out, the
    count, the end found or None)."""
    keep = max([len(marker)] + [len(e) for e in ends]) - 1
    stop = time.perf_counter() + seconds if seconds else None
    count, seen = 0, events.pending
    events.pending = b""
    while True:
        count += seen.count(marker) if marker else 0
        for e in ends:
            if e in seen:
                return time.perf_counter(), count, e
        if stop and time.perf_counter() >= stop:
            return time.perf_counter(), count, None
        # What is kept holds a marker or an end cut by the read; a marker whole in it was counted
        # already and is taken off again.
        tail = seen[-keep:] if keep > 0 else b""
        events.sock.settimeout(max(0.01, stop - time.perf_counter()) if stop else timeout)
        try:
            chunk = events.sock.recv(1 << 20)
        except socket.timeout:
            if stop:
                continue
            raise
        if not chunk:
            raise SystemExit("the page's event stream ended early")
        count -= tail.count(marker) if marker else 0
        seen = tail + chunk
