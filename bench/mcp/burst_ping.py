#!/usr/bin/env python3
"""Answers behind bursts, through raw pipes.

- A client writes K slow tool calls (velmora_retrieve while the stand-in ML
  worker holds every request) and a ping in one write; the figure is the
  time from that write to the ping's answer (goal: p99 at most 5 ms), and,
  as context, against a lone ping's round trip on the same connection and
  against the same ping behind K notifications, which the daemon only reads.
- A fast call (velmora_library_list, limit 0) written between slow calls:
  its answer's time against a lone fast call's round trip plus 1 ms (goal:
  p99 within it).
- 20,000 short calls (the same fast call) in one write, then pings one
  after the other while the calls run: goal p99 at most 20 ms. As context,
  a ping in the calls' own write, which waits for their lines to be read,
  against reading as many notifications (scaled from the 1,000 above).
- Idle: the daemon's CPU time and wake-ups (context switches of all its
  threads) over a few seconds with nothing in flight (goal: none), and per
  second while 64 slow calls are held (goal: fewer than 100, far from one per
  millisecond).

Before the figures it checks, as a client that splits its lines would, that
an answer never waits for the next line: one write holds a ping and the
first part of a large request, and the ping's answer must come before the
rest of that request is sent.

    burst_ping.py <velmora-daemon> [rounds]

Prints a table and one "@bench" JSON line per figure (see bench/run.sh).
Exits 1 when the check fails.
"""
import collections
import fcntl
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from raw_pipes import daemon_env, percentile, print_bench_lines, write_all

BURSTS = (64, 1000)
PING_GOAL_US = 5000.0  # ping p99 behind a burst of slow calls
FAST_MARGIN_US = 1000.0  # a fast call's answer among slow ones, past its lone round trip
SHORT_CALLS = 20000
SHORT_GOAL_US = 20000.0  # ping p99 behind that many short calls
IDLE_SECONDS = 3.0
BUSY_WAKEUP_GOAL = 100.0  # wake-ups per second while calls are held
WAIT = 30.0  # the most any answer may take before the run is called hung


class Daemon:
    def __init__(self, binary, root):
        self.root = root
        env, self.hold_file = daemon_env(root)
        self.proc = subprocess.Popen([binary, "--mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env, bufsize=0)
        self.out = self.proc.stdout.fileno()
        self.inp = self.proc.stdin.fileno()
        self.buffer = b""  # the start of a line not yet whole
        self.lines = collections.deque()  # whole lines not yet taken
        self.next_id = 0

    def write(self, data):
        write_all(self.inp, data)

    def line(self, deadline):
        """The next answer line, or None once the deadline has passed. A
        chunk is cut into its lines once, so taking a line never copies the
        rest of a large read."""
        while not self.lines:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.out], [], [], left)[0]:
                return None
            chunk = os.read(self.out, 1 << 20)
            if not chunk:
                raise RuntimeError("the daemon closed its output")
            *whole, self.buffer = (self.buffer + chunk).split(b"\n")
            self.lines.extend(whole)
        return json.loads(self.lines.popleft())

    def until(self, wanted_id, wait=WAIT):
        """Reads answers until the one with `wanted_id`; the others it read."""
        deadline = time.monotonic() + wait
        seen = []
        while True:
            m = self.line(deadline)
            if m is None:
                return None, seen
            if m.get("id") == wanted_id:
                return m, seen
            seen.append(m)

    def request(self, method, params=None):
        self.next_id += 1
        m = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            m["params"] = params
        return self.next_id, (json.dumps(m, separators=(",", ":")) + "\n").encode()

    def handshake(self):
        i, init = self.request("initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                                              "clientInfo": {"name": "burst-ping", "version": "0"}})
        self.write(init)
        if self.until(i)[0] is None:
            raise RuntimeError("no answer to initialize")
        self.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def lone(d, n, method="ping", params=None):
    """Round trips of n requests one at a time."""
    micros = []
    for _ in range(n):
        i, line = d.request(method, params)
        t0 = time.perf_counter()
        d.write(line)
        if d.until(i)[0] is None:
            raise RuntimeError(f"a lone {method} was not answered")
        micros.append((time.perf_counter() - t0) * 1e6)
    return micros


def behind(d, k, rounds, slow):
    """Ping latency behind k lines in one write, per round: held slow calls
    (`slow`), or notifications."""
    micros = []
    for _ in range(rounds):
        if slow:
            open(d.hold_file, "w").close()
        ids, data = [], b""
        for _ in range(k):
            if slow:
                i, line = d.request("tools/call", {"name": "velmora_retrieve", "arguments": {"query": "burst"}})
                ids.append(i)
            else:
                line = b'{"jsonrpc":"2.0","method":"notifications/roots/list_changed"}\n'
            data += line
        p, ping = d.request("ping")
        data += ping
        t0 = time.perf_counter()
        d.write(data)
        answer, early = d.until(p)
        if answer is None:
            raise RuntimeError(f"the ping behind {k} lines was not answered")
        micros.append((time.perf_counter() - t0) * 1e6)
        if slow:
            release_slow(d, ids, early)
    return micros


FAST_CALL = ("tools/call", {"name": "velmora_library_list", "arguments": {"limit": 0}})
SLOW_CALL = ("tools/call", {"name": "velmora_retrieve", "arguments": {"query": "burst"}})


def release_slow(d, ids, seen):
    """Lets the held calls go and reads until every one is answered."""
    os.unlink(d.hold_file)
    pending = set(ids) - {m.get("id") for m in seen}
    deadline = time.monotonic() + WAIT * 4
    while pending:
        m = d.line(deadline)
        if m is None:
            raise RuntimeError(f"{len(pending)} slow calls never ended")
        pending.discard(m.get("id"))


def fast_among_slow(d, rounds, slow_each_side=8):
    """A fast call written between slow ones in one write: the time to its answer."""
    micros = []
    for _ in range(rounds):
        open(d.hold_file, "w").close()
        ids, data = [], b""
        for _ in range(slow_each_side):
            i, line = d.request(*SLOW_CALL)
            ids.append(i)
            data += line
        f, line = d.request(*FAST_CALL)
        data += line
        for _ in range(slow_each_side):
            i, line = d.request(*SLOW_CALL)
            ids.append(i)
            data += line
        t0 = time.perf_counter()
        d.write(data)
        answer, early = d.until(f)
        if answer is None:
            raise RuntimeError("the fast call among slow ones was not answered")
        micros.append((time.perf_counter() - t0) * 1e6)
        release_slow(d, ids, early)
    return micros


def behind_short_calls(d, rounds, k=SHORT_CALLS):
    """k short calls in one write, then pings one after the other while their
    answers come: each ping's round trip (the queue of calls ahead of it still
    running), and, as context, a ping in the same write as the calls, which
    waits for their lines to be read."""
    queued, same_write = [], []
    for _ in range(rounds):
        ids, parts = set(), []
        for _ in range(k):
            i, line = d.request(*FAST_CALL)
            ids.add(i)
            parts.append(line)
        p, ping = d.request("ping")
        parts.append(ping)
        data = b"".join(parts)
        t0 = time.perf_counter()
        writer = threading.Thread(target=d.write, args=(data,))
        writer.start()
        # Read the answers as they come, so the daemon's output never fills.
        deadline = time.monotonic() + WAIT * 4
        first_ping = None
        while first_ping is None or writer.is_alive():
            m = d.line(deadline)
            if m is None:
                raise RuntimeError(f"{len(ids)} short calls never ended")
            if m.get("id") == p:
                first_ping = (time.perf_counter() - t0) * 1e6
            ids.discard(m.get("id"))
        writer.join()
        same_write.append(first_ping)
        # The calls' write is done: pings now wait only for what is queued
        # (at least one, however fast the queue went).
        while True:
            was_left = bool(ids)
            q, ping = d.request("ping")
            t1 = time.perf_counter()
            d.write(ping)
            while True:
                m = d.line(deadline)
                if m is None:
                    raise RuntimeError("a ping behind queued short calls was not answered")
                if m.get("id") == q:
                    queued.append((time.perf_counter() - t1) * 1e6)
                    break
                ids.discard(m.get("id"))
            if not was_left:
                break
    return queued, same_write


def usage(pid):
    """CPU seconds and context switches of every thread of the process."""
    cpu, switches = 0, 0
    tick = os.sysconf("SC_CLK_TCK")
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            cpu += (int(fields[11]) + int(fields[12])) / tick
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for row in f:
                    if row.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(row.split()[1])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return cpu, switches


def idle_usage(d, seconds):
    """CPU ms and wake-ups per second with nothing in flight, once idle threads have ended."""
    time.sleep(2.5)  # pool threads idle for 2 s end
    c0, s0 = usage(d.proc.pid)
    time.sleep(seconds)
    c1, s1 = usage(d.proc.pid)
    return (c1 - c0) * 1000 / seconds, (s1 - s0) / seconds


def busy_wakeups(d, seconds, k=64):
    """Wake-ups per second while k slow calls are held."""
    open(d.hold_file, "w").close()
    ids, data = [], b""
    for _ in range(k):
        i, line = d.request(*SLOW_CALL)
        ids.append(i)
        data += line
    d.write(data)
    time.sleep(0.5)  # the calls have reached the worker and wait there
    c0, s0 = usage(d.proc.pid)
    time.sleep(seconds)
    c1, s1 = usage(d.proc.pid)
    release_slow(d, ids, [])
    return (s1 - s0) / seconds


def split_line_check(d):
    """A ping and the first 100 KB of a request in one write: the ping's
    answer must come while the request is still unfinished."""
    i, ping = d.request("ping")
    j, _ = d.request("ping")
    head = ('{"jsonrpc":"2.0","id":%d,"method":"ping","params":{"pad":"' % j).encode() + b"x" * 100_000
    try:  # room for all of it, so the daemon's first read leaves bytes in the pipe
        fcntl.fcntl(d.inp, fcntl.F_SETPIPE_SZ, 1 << 20)
    except OSError:
        pass
    d.write(ping + head)
    first, _ = d.until(i, wait=3.0)
    d.write(b'"}}\n')
    second, _ = d.until(j)
    return first is not None and second is not None


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    binary = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    root = tempfile.mkdtemp(prefix="velmora-bench-burst-")
    failed = False
    try:
        d = Daemon(binary, root)
        d.handshake()
        if not split_line_check(d):
            print("a held answer waited for the next line to be finished")
            failed = True
        lone(d, 200)  # warm up
        lone_ping = lone(d, rounds * 5)
        slow = {k: behind(d, k, rounds, True) for k in BURSTS}
        read_only = {k: behind(d, k, rounds, False) for k in BURSTS}
        lone(d, 200, *FAST_CALL)  # warm up
        lone_fast = lone(d, rounds * 5, *FAST_CALL)
        fast = fast_among_slow(d, rounds)
        short, short_same_write = behind_short_calls(d, max(5, rounds // 5))
        idle_cpu_ms, idle_wakeups = idle_usage(d, IDLE_SECONDS)
        busy = busy_wakeups(d, IDLE_SECONDS)
        d.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)

    def p(values, q):
        return percentile(values, q)

    print(f"ping latency over raw pipes, {rounds} rounds (µs): lone, and in the same write behind K held slow calls")
    print("or behind K notifications (only read)")
    print(f"{'':28}{'p50':>10}{'p99':>10}{'p99 / lone':>12}")
    print(f"{'lone ping':28}{p(lone_ping, 0.5):10.0f}{p(lone_ping, 0.99):10.0f}{1.0:12.2f}")
    for k in BURSTS:
        for name, values in ((f"behind {k} slow calls", slow[k]), (f"behind {k} notifications", read_only[k])):
            print(f"{name:28}{p(values, 0.5):10.0f}{p(values, 0.99):10.0f}{p(values, 0.99) / p(lone_ping, 0.99):12.2f}")
    print(f"{'fast call, lone':28}{p(lone_fast, 0.5):10.0f}{p(lone_fast, 0.99):10.0f}")
    print(f"{'fast call among slow ones':28}{p(fast, 0.5):10.0f}{p(fast, 0.99):10.0f}")
    print(f"{f'ping behind {SHORT_CALLS} queued':28}{p(short, 0.5):10.0f}{p(short, 0.99):10.0f}  ({len(short)} pings)")
    print(f"{f'ping in their write':28}{p(short_same_write, 0.5):10.0f}{p(short_same_write, 0.99):10.0f}")
    print(f"idle: {idle_cpu_ms:.2f} ms CPU and {idle_wakeups:.1f} wake-ups per second; "
          f"{busy:.1f} wake-ups per second with 64 calls held")
    lines = []
    goal_5ms = f"goal ({PING_GOAL_US / 1000:g} ms)"
    for k in BURSTS:
        lines.append({"bench": "mcp", "metric": f"MCP ping behind {k} slow calls in one write, p99 (µs)",
                      "ours": p(slow[k], 0.99), "peer": PING_GOAL_US, "peer_name": goal_5ms, "better": "lower",
                      "goal": 1})
        for stat, q in (("p50", 0.5), ("p99", 0.99)):
            lines.append({"bench": "mcp", "metric": f"MCP ping behind {k} slow calls in one write, {stat}, context (µs)",
                          "ours": p(slow[k], q), "peer": p(lone_ping, q), "peer_name": "a lone ping", "better": "lower"})
        lines.append({"bench": "mcp", "metric": f"MCP ping behind {k} slow calls in one write, p99, against reading alone, context (µs)",
                      "ours": p(slow[k], 0.99), "peer": p(read_only[k], 0.99),
                      "peer_name": f"behind {k} notifications", "better": "lower"})
    lines.append({"bench": "mcp", "metric": "MCP fast call among slow ones in one write, p99 (µs)",
                  "ours": p(fast, 0.99), "peer": p(lone_fast, 0.99) + FAST_MARGIN_US,
                  "peer_name": "a lone fast call's p99 + 1 ms", "better": "lower", "goal": 1})
    lines.append({"bench": "mcp", "metric": f"MCP ping behind a queue of {SHORT_CALLS} short calls, p99 (µs)",
                  "ours": p(short, 0.99), "peer": SHORT_GOAL_US, "peer_name": f"goal ({SHORT_GOAL_US / 1000:g} ms)",
                  "better": "lower", "goal": 1})
    lines.append({"bench": "mcp", "metric": f"MCP ping in one write behind {SHORT_CALLS} short calls, p99, context (µs)",
                  "ours": p(short_same_write, 0.99), "peer": p(read_only[BURSTS[-1]], 0.99) * SHORT_CALLS / BURSTS[-1],
                  "peer_name": "reading as many notifications", "better": "lower"})
    lines.append({"bench": "mcp", "metric": "MCP idle CPU, nothing in flight (ms per s)",
                  "ours": idle_cpu_ms, "peer": 0.0, "peer_name": "goal (none)", "better": "lower"})
    lines.append({"bench": "mcp", "metric": "MCP idle wake-ups, nothing in flight (per s)",
                  "ours": idle_wakeups, "peer": 0.0, "peer_name": "goal (none)", "better": "lower"})
    lines.append({"bench": "mcp", "metric": "MCP wake-ups with 64 calls held (per s)",
                  "ours": busy, "peer": BUSY_WAKEUP_GOAL, "peer_name": f"goal ({BUSY_WAKEUP_GOAL:g})",
                  "better": "lower", "goal": 1})
    print_bench_lines(lines)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
