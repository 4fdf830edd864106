#!/usr/bin/env python3
"""Control messages behind data, over raw pipes, and what the daemon holds.

- Behind a stream of short calls: N velmora_library_list calls (limit 0)
  written in one stream with a ping after every N/100 of them, by a writer
  that writes each stretch as the client's end takes it, while a reader
  drains the daemon's output in whole chunks (so the client is never the
  bottleneck). A ping's time runs from when its bytes are written to when its
  answer is read. Over a 64 KiB pipe (as Python's subprocess makes it) and a
  socket pair (as Node's child_process makes it) the goals are p99 at most
  20 ms behind 20,000 calls and 50 ms behind 100,000; over a pipe the client
  enlarged to 1 MiB the ping waits for that much to be read first, which is
  context (beside the line server's floor when --floor names it). Every call
  answered exactly once.
- Behind one large call held by the worker: a velmora_author_claim whose
  text is S MiB (the stand-in ML worker holds its index sync), then, 1.5 s
  later, a ping and a notifications/cancelled for the call. Goal: the ping
  answered within 20 ms of being written, and the call not answered (the
  cancel acted on).
- 200 calls of 4 MiB in one stream (only when named: they write 800 MiB):
  held200, velmora_retrieve held by the worker; held200task, task-mode
  claim_to_citations held by the worker; compose200task, task-mode
  velmora_compose, whose outcomes echo the query. The daemon's peak while
  they are held and in all, and what it keeps once they have ended.
- Behind one large line (only when named): a 60 MiB tools/call whose
  arguments hold one of the shapes of LINE_SHAPES, then a ping; the ping's
  time runs from when the line's last byte is written to when its answer is
  read, which is the loop's quick look of the line (context, no goal). The
  call itself runs on the pool once read, and is answered or refused there.
- Each shape on a daemon of its own, whose VmHWM (peak resident memory, from
  /proc/<pid>/status) is read before it exits, beside the daemon's VmHWM when
  idle.

    control_behind.py <velmora-daemon> [--floor=<line server>] [shape ...]

Shapes: idle, stream20k, stream100k, each of those two with :socket or
:pipe1m, claim12, claim60 (all those by default), held200, held200task,
compose200task, line60:<kind> for each kind of LINE_SHAPES. Prints one
"@bench" JSON line per figure (see bench/run.sh).
"""
import fcntl
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from raw_pipes import daemon_env, percentile, print_bench_lines, write_all

WAIT = 120.0
STREAM_GOAL_US = {20000: 20000.0, 100000: 50000.0}
CLAIM_GOAL_US = 20000.0
# How the client's end is made: a pipe as Python's subprocess makes it (64
# KiB), one the client enlarged to 1 MiB, a socket pair as Node makes it.
CHANNELS = {"pipe": "a 64 KiB pipe", "pipe1m": "a 1 MiB pipe", "socket": "a socket pair"}
# The goals hold for the ends clients make; behind a pipe enlarged to 1 MiB a
# ping waits for that much to be read first, which is context.
GOAL_CHANNELS = ("pipe", "socket")
DEFAULT_SHAPES = ["idle", "stream20k", "stream100k", "stream20k:socket", "stream100k:socket", "stream20k:pipe1m",
                  "stream100k:pipe1m", "claim12", "claim60"]
INIT = (b'{"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2025-11-25",'
        b'"capabilities":{},"clientInfo":{"name":"control-behind","version":"0"}}}\n'
        b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')


class Daemon:
    def __init__(self, binary, root, hold=False, channel="pipe"):
        env, self.hold_file = daemon_env(root)
        if hold:
            open(self.hold_file, "w").close()
        if channel == "socket":
            # As Node's child_process makes them (about 200 KB in flight each way).
            ours_in, theirs_in = socket.socketpair()
            ours_out, theirs_out = socket.socketpair()
            self.proc = subprocess.Popen([binary, "--mcp"], stdin=theirs_in.fileno(), stdout=theirs_out.fileno(),
                                         stderr=subprocess.DEVNULL, env=env)
            theirs_in.close()
            theirs_out.close()
            self.sockets = (ours_in, ours_out)
            self.inp, self.out = ours_in.fileno(), ours_out.fileno()
        else:
            self.proc = subprocess.Popen([binary, "--mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.DEVNULL, env=env, bufsize=0)
            self.sockets = None
            self.inp = self.proc.stdin.fileno()
            self.out = self.proc.stdout.fileno()
            if channel == "pipe1m":
                # A pipe as large as a client may make it, so a ping can wait
                # in it behind many calls.
                fcntl.fcntl(self.inp, fcntl.F_SETPIPE_SZ, 1 << 20)
        self.buffer = b""
        self.write(INIT)
        if self.until(b'"init"') is None:
            raise RuntimeError("no answer to initialize")

    def write(self, data):
        write_all(self.inp, data)

    def lines(self, deadline):
        """The answer lines read by the deadline (at least one, unless it passed)."""
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.out], [], [], left)[0]:
                return []
            chunk = os.read(self.out, 1 << 20)
            if not chunk:
                raise RuntimeError("the daemon closed its output")
            self.buffer += chunk
        *whole, self.buffer = self.buffer.split(b"\n")
        return whole

    def until(self, id_text, wait=WAIT):
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            for line in self.lines(deadline):
                if id_of(line) == id_text:
                    return line
        return None

    def status_kib(self, key):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for row in f:
                if row.startswith(key + ":"):
                    return int(row.split()[1])
        return 0

    def hwm_kib(self):
        return self.status_kib("VmHWM")

    def close(self):
        try:
            if self.sockets:
                self.sockets[0].shutdown(socket.SHUT_WR)
            else:
                self.proc.stdin.close()
            self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


PING_ID = re.compile(rb'"id":"p(\d+)"')
CALL_ID = re.compile(rb'"id":(\d+)[,}]')


def id_of(line):
    """The raw text of an answer's id (its first "id" member)."""
    at = line.find(b'"id":') + 5
    end = line.index(b'"', at + 1) + 1 if line[at:at + 1] == b'"' else line.index(b",", at)
    return line[at:end]


def stream(binary, root, n, channel):
    """Pings interleaved in a stream of n short calls: their times, and the answers per call."""
    d = Daemon(binary, root, channel=channel)
    every = max(1, n // 100)
    pieces, ping_ids = [], []
    part = []
    for i in range(n):
        part.append(b'{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"velmora_library_list",'
                    b'"arguments":{"limit":0}}}\n' % i)
        if (i + 1) % every == 0:
            pid = len(ping_ids)
            part.append(b'{"jsonrpc":"2.0","id":"p%d","method":"ping"}\n' % pid)
            ping_ids.append(pid)
            pieces.append(b"".join(part))
            part = []
    written = {}
    answered = {}

    def writer():
        for pid, piece in zip(ping_ids, pieces):
            d.write(piece)
            written[pid] = time.perf_counter()

    # The reader takes whole chunks and finds the ids in them with regular
    # expressions, so it keeps up with any server; the writer's time stamp
    # does not wait long for the reader's turn.
    sys.setswitchinterval(0.0001)
    t = threading.Thread(target=writer)
    t.start()
    deadline = time.monotonic() + WAIT
    left = n + len(ping_ids)
    ids = []
    buffer = b""
    while left and time.monotonic() < deadline:
        if not select.select([d.out], [], [], deadline - time.monotonic())[0]:
            break
        chunk = os.read(d.out, 1 << 20)
        now = time.perf_counter()
        if not chunk:
            break
        buffer += chunk
        cut = buffer.rfind(b"\n") + 1
        if not cut:
            continue
        whole, buffer = buffer[:cut], buffer[cut:]
        for pid in PING_ID.findall(whole):
            answered[int(pid)] = now
            left -= 1
        got = CALL_ID.findall(whole)
        ids.append(got)
        left -= len(got)
    t.join()
    sys.setswitchinterval(0.005)
    hwm = d.hwm_kib()
    d.close()
    times = [(answered[p] - written[p]) * 1e6 for p in ping_ids if p in answered and p in written]
    calls = [0] * n
    for got in ids:
        for i in got:
            calls[int(i)] += 1
    once = sum(1 for c in calls if c == 1)
    return times, once, len(ping_ids) - len(answered), hwm


def claim(binary, root, mib):
    """A claim of `mib` MiB held by the worker, then a ping and a cancel."""
    d = Daemon(binary, root, hold=True)
    text = "c" * (mib << 20)
    d.write(('{"jsonrpc":"2.0","id":"big","method":"tools/call","params":{"name":"velmora_author_claim",'
             '"arguments":{"text":"%s","evidence":[]}}}\n' % text).encode())
    del text
    time.sleep(1.5)
    t0 = time.perf_counter()
    d.write(b'{"jsonrpc":"2.0","id":"p","method":"ping"}\n'
            b'{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"big"}}\n')
    # An answer to the call that comes before the ping's counts too.
    deadline = time.monotonic() + WAIT
    ping, big_answered = None, False
    while ping is None and time.monotonic() < deadline:
        for line in d.lines(deadline):
            big_answered |= id_of(line) == b'"big"'
            if id_of(line) == b'"p"':
                ping = line
    ping_us = (time.perf_counter() - t0) * 1e6 if ping else None
    # The worker lets go; a cancelled call is not answered, so a later ping
    # comes back first and alone.
    os.unlink(d.hold_file)
    time.sleep(1.0)
    d.write(b'{"jsonrpc":"2.0","id":"q","method":"ping"}\n')
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        lines = d.lines(deadline)
        if any(id_of(l) == b'"big"' for l in lines):
            big_answered = True
        if any(id_of(l) == b'"q"' for l in lines):
            break
    hwm = d.hwm_kib()
    d.close()
    return ping_us, big_answered, hwm


# The calls of the "many" shapes: 200 of 4 MiB each, the tool's text member
# filling them; whether the stand-in worker holds them; whether they are
# task-mode.
MANY = {
    "held200": ("velmora_retrieve", "query", True, False),
    "held200task": ("claim_to_citations", "claim_text", True, True),
    "compose200task": ("velmora_compose", "query", False, True),
}


def many(binary, root, shape, count=200, mib=4):
    """`count` calls of `mib` MiB written in one stream: the daemon's peak
    while they are held or run, and what it keeps once every one has ended."""
    tool, member, hold, task = MANY[shape]
    d = Daemon(binary, root, hold=hold)
    big = b"m" * (mib << 20)
    tail = b'"}' + (b',"task":{"ttl":3600000}' if task else b"") + b"}}\n"

    def writer():
        for i in range(count):
            d.write(b'{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"%s","arguments":{"%s":"'
                    % (i, tool.encode(), member.encode()))
            d.write(big)
            d.write(tail)

    t = threading.Thread(target=writer)
    t.start()
    answered = 0
    # The calls held: read what comes until the writing stalls or ends.
    if hold:
        time.sleep(5.0)
        read_while_held = len(d.lines(time.monotonic() + 0.1))
        held_hwm = d.hwm_kib()
        os.unlink(d.hold_file)
        answered += read_while_held
    else:
        held_hwm = None
    deadline = time.monotonic() + WAIT * 5
    while answered < count and time.monotonic() < deadline:
        answered += len(d.lines(deadline))
    t.join()
    if task:
        # Every task's work ends; what stays is what they keep until taken.
        time.sleep(5.0)
    rss = d.status_kib("VmRSS")
    hwm = d.hwm_kib()
    d.close()
    return held_hwm, hwm, rss, answered


# The bulk of a large line: what fills the arguments, item by item, and
# what it is. Each item is written as given, joined by commas inside an
# array, or as the value of the one "pad" member for "string".
LINE_SHAPES = {
    "string": "one long string",
    "idents": "identifiers of 26 characters",
    "objects": "small objects of two members",
    "numbers": "two-digit numbers",
    "members": "short members of one object",
    "bom": "one long string after a byte-order mark, which the quick look does not take",
}


def large_line(kind, size):
    """A tools/call line of about `size` bytes whose arguments hold `kind`."""
    head = b'{"jsonrpc":"2.0","id":"big","method":"tools/call","params":{"name":"velmora_library_list","arguments":{"pad":'
    tail = b'}}}\n'
    if kind in ("string", "bom"):
        body = b'"' + b"s" * size + b'"'
        return (b"\xef\xbb\xbf" if kind == "bom" else b"") + head + body + tail
    item, wrap = {
        "idents": (lambda i: b'"%026d"' % i, b"[]"),
        "objects": (lambda i: b'{"key":"value-%07d","n":%d}' % (i, i % 1000), b"[]"),
        "numbers": (lambda i: b"%d" % (10 + i % 90), b"[]"),
        "members": (lambda i: b'"m%07d":1' % i, b"{}"),
    }[kind]
    parts, n = [], 0
    i = 0
    while n < size:
        part = item(i)
        parts.append(part)
        n += len(part) + 1
        i += 1
    return head + wrap[:1] + b",".join(parts) + wrap[1:] + tail, i


def behind_line(binary, root, kind, mib=60):
    """A ping written right behind one large line: from the line's last byte to the ping's answer."""
    made = large_line(kind, mib << 20)
    line, items = (made, 1) if isinstance(made, bytes) else made
    d = Daemon(binary, root)
    d.write(line)
    t0 = time.perf_counter()
    d.write(b'{"jsonrpc":"2.0","id":"p","method":"ping"}\n')
    ping = d.until(b'"p"')
    ping_us = (time.perf_counter() - t0) * 1e6 if ping else None
    d.until(b'"big"')
    hwm = d.hwm_kib()
    d.close()
    return ping_us, items, len(line), hwm


def idle(binary, root):
    d = Daemon(binary, root)
    d.write(b'{"jsonrpc":"2.0","id":"p","method":"ping"}\n')
    d.until(b'"p"')
    hwm = d.hwm_kib()
    d.close()
    return hwm


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    binary = sys.argv[1]
    args = sys.argv[2:]
    floor = next((a[len("--floor="):] for a in args if a.startswith("--floor=")), None)
    shapes = [a for a in args if not a.startswith("--floor=")] or DEFAULT_SHAPES
    if floor and not os.access(floor, os.X_OK):
        print(f"no line server at {floor}; the floor rows are left out")
        floor = None
    lines = []
    failed = False
    for shape in shapes:
        root = tempfile.mkdtemp(prefix="velmora-bench-control-")
        try:
            if shape == "idle":
                hwm = idle(binary, root)
                print(f"idle: VmHWM {hwm / 1024:.0f} MiB")
                lines.append({"bench": "mcp", "metric": "MCP VmHWM idle, context (MiB)", "ours": hwm / 1024,
                              "peer": None, "peer_name": "-", "better": "lower"})
            elif shape.startswith("stream"):
                count, _, channel = shape[len("stream"):].partition(":")
                channel = channel or "pipe"
                if channel not in CHANNELS:
                    print(f"unknown channel {channel}")
                    return 2
                n = 1000 * int(count[:-1])
                times, once, lost, hwm = stream(binary, root, n, channel)
                p50, p99 = percentile(times, 0.5), percentile(times, 0.99)
                where = CHANNELS[channel]
                print(f"{n} short calls over {where}, pings interleaved: ping p50 {p50 / 1000:.1f} ms, "
                      f"p99 {p99 / 1000:.1f} ms, {once}/{n} calls answered once, {lost} pings unanswered, "
                      f"VmHWM {hwm / 1024:.0f} MiB")
                failed |= once != n or lost != 0
                metric = f"MCP ping among {n} short calls in one stream over {where}"
                if floor:
                    # The same stream against the line server: what the pipe and this client cost.
                    floor_root = tempfile.mkdtemp(prefix="velmora-bench-control-")
                    try:
                        floor_times = stream(floor, floor_root, n, channel)[0]
                    finally:
                        shutil.rmtree(floor_root, ignore_errors=True)
                    floor_p99 = percentile(floor_times, 0.99)
                    print(f"  the line-server floor: ping p50 {percentile(floor_times, 0.5) / 1000:.1f} ms, "
                          f"p99 {floor_p99 / 1000:.1f} ms")
                if channel in GOAL_CHANNELS:
                    lines.append({"bench": "mcp", "metric": f"{metric}, p99 (µs)", "ours": p99,
                                  "peer": STREAM_GOAL_US[n], "peer_name": f"goal ({STREAM_GOAL_US[n] / 1000:g} ms)",
                                  "better": "lower", "goal": 1})
                else:
                    lines.append({"bench": "mcp", "metric": f"{metric}, p99, context (µs)", "ours": p99,
                                  "peer": floor_p99 if floor else None, "peer_name": "line-server floor" if floor else "-",
                                  "better": "lower"})
                lines.append({"bench": "mcp", "metric": f"{metric}, p50, context (µs)",
                              "ours": p50, "peer": None, "peer_name": "-", "better": "lower"})
                if floor and channel in GOAL_CHANNELS:
                    lines.append({"bench": "mcp", "metric": f"{metric}, p99 against the line-server floor, context (µs)",
                                  "ours": p99, "peer": floor_p99, "peer_name": "line-server floor", "better": "lower"})
                lines.append({"bench": "mcp", "metric": f"MCP VmHWM, {n} short calls in one stream over {where}, context (MiB)",
                              "ours": hwm / 1024, "peer": None, "peer_name": "-", "better": "lower"})
            elif shape.startswith("claim"):
                mib = int(shape[len("claim"):])
                ping_us, big_answered, hwm = claim(binary, root, mib)
                shown = f"{ping_us / 1000:.1f} ms" if ping_us is not None else "never"
                print(f"a {mib} MiB claim held by the worker: the ping behind it answered in {shown}; the cancelled "
                      f"call {'was answered' if big_answered else 'was not answered'}; VmHWM {hwm / 1024:.0f} MiB")
                failed |= ping_us is None or big_answered
                lines.append({"bench": "mcp", "metric": f"MCP ping behind a {mib} MiB call held by the worker (µs)",
                              "ours": ping_us if ping_us is not None else WAIT * 1e6, "peer": CLAIM_GOAL_US,
                              "peer_name": f"goal ({CLAIM_GOAL_US / 1000:g} ms)", "better": "lower", "goal": 1})
                lines.append({"bench": "mcp", "metric": f"MCP VmHWM, a {mib} MiB call held, context (MiB)",
                              "ours": hwm / 1024, "peer": None, "peer_name": "-", "better": "lower"})
            elif shape.startswith("line60:"):
                kind = shape[len("line60:"):]
                if kind not in LINE_SHAPES:
                    print(f"unknown line shape {kind}")
                    return 2
                ping_us, items, size, hwm = behind_line(binary, root, kind)
                shown = f"{ping_us / 1000:.0f} ms" if ping_us is not None else "never"
                print(f"a ping behind a {size / (1 << 20):.0f} MiB tools/call of {LINE_SHAPES[kind]} ({items} of them): "
                      f"answered {shown} after the line's last byte; VmHWM {hwm / 1024:.0f} MiB")
                failed |= ping_us is None
                lines.append({"bench": "mcp", "metric": f"MCP ping behind a 60 MiB line of {LINE_SHAPES[kind]}, context (µs)",
                              "ours": ping_us if ping_us is not None else WAIT * 1e6, "peer": None, "peer_name": "-",
                              "better": "lower"})
            elif shape in MANY:
                held_hwm, hwm, rss, answered = many(binary, root, shape)
                tool, _, hold, task = MANY[shape]
                what = f"200 {'task-mode ' if task else ''}{tool} calls of 4 MiB{' held by the worker' if hold else ''}"
                held = f"VmHWM {held_hwm / 1024:.0f} MiB while held, " if held_hwm is not None else ""
                print(f"{what}: {held}VmHWM {hwm / 1024:.0f} MiB in all, VmRSS {rss / 1024:.0f} MiB once they "
                      f"ended; {answered} answers")
                failed |= answered != 200
                if held_hwm is not None:
                    lines.append({"bench": "mcp", "metric": f"MCP VmHWM, {what}, while held, context (MiB)",
                                  "ours": held_hwm / 1024, "peer": None, "peer_name": "-", "better": "lower"})
                lines.append({"bench": "mcp", "metric": f"MCP VmRSS once {what} ended, context (MiB)",
                              "ours": rss / 1024, "peer": None, "peer_name": "-", "better": "lower"})
            else:
                print(f"unknown shape {shape}")
                return 2
        finally:
            shutil.rmtree(root, ignore_errors=True)
    print_bench_lines(lines)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
