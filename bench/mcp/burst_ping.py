#!/usr/bin/env python3
"""Control messages behind bursts, through raw pipes.

A client writes K slow tool calls (velmora_retrieve while the stand-in ML
worker holds every request) and a ping in one write; the figure is the time
from that write to the ping's answer, against a lone ping's round trip on
the same connection (goal: p99 at most 5x). For context, the same ping
behind K notifications, which the daemon only reads: what reading the lines
costs by itself. Before the figures it checks, as a client that splits its
lines would, that an answer never waits for the next line: one write holds
a ping and the first part of a large request, and the ping's answer must
come before the rest of that request is sent.

    burst_ping.py <velmora-daemon> [rounds]

Prints a table and one "@bench" JSON line per figure (see bench/run.sh).
Exits 1 when the check fails.
"""
import fcntl
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN_UV = os.path.join(HERE, "..", "..", "scripts", "ml-worker-standin", "uv")
BURSTS = (64, 1000)
GOAL = 5.0  # ping p99 behind a burst, at most this many lone-ping p99s
WAIT = 30.0  # the most any answer may take before the run is called hung


class Daemon:
    def __init__(self, binary, root):
        self.root = root
        for d in ("bin", "library", "home"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        uv = os.path.join(root, "bin", "uv")
        shutil.copy(STANDIN_UV, uv)
        os.chmod(uv, 0o755)
        self.hold_file = os.path.join(root, "hold")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("VELMORA_", "ZOTERO_"))}
        env.update(
            VELMORA_ROOT=os.path.join(root, "state"),
            VELMORA_LIBRARY=os.path.join(root, "library"),
            VELMORA_ML_WORKER_CRATE=root,
            VELMORA_AUTO_UPDATE="off",
            HOME=os.path.join(root, "home"),
            NO_COLOR="1",
            FAKE_UV_HOLD=self.hold_file,
            PATH=os.path.join(root, "bin") + os.pathsep + os.environ.get("PATH", ""),
        )
        self.proc = subprocess.Popen([binary, "--mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env, bufsize=0)
        self.out = self.proc.stdout.fileno()
        self.inp = self.proc.stdin.fileno()
        self.buffer = b""
        self.next_id = 0

    def write(self, data):
        view = memoryview(data)
        while view:
            n = os.write(self.inp, view)
            view = view[n:]

    def line(self, deadline):
        """The next answer line, or None once the deadline has passed."""
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.out], [], [], left)[0]:
                return None
            chunk = os.read(self.out, 1 << 20)
            if not chunk:
                raise RuntimeError("the daemon closed its output")
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        return json.loads(line)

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


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(p * (len(s) - 1)))]


def lone_pings(d, n):
    micros = []
    for _ in range(n):
        i, ping = d.request("ping")
        t0 = time.perf_counter()
        d.write(ping)
        if d.until(i)[0] is None:
            raise RuntimeError("a lone ping was not answered")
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
        if not slow:
            continue
        os.unlink(d.hold_file)
        pending = set(ids) - {m.get("id") for m in early}
        deadline = time.monotonic() + WAIT * 4
        while pending:
            m = d.line(deadline)
            if m is None:
                raise RuntimeError(f"{len(pending)} slow calls never ended")
            pending.discard(m.get("id"))
    return micros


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
        lone_pings(d, 200)  # warm up
        lone = lone_pings(d, rounds * 5)
        slow = {k: behind(d, k, rounds, True) for k in BURSTS}
        read_only = {k: behind(d, k, rounds, False) for k in BURSTS}
        d.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)

    def p(values, q):
        return percentile(values, q)

    print(f"ping latency over raw pipes, {rounds} rounds (µs): lone, and in the same write behind K held slow calls")
    print("or behind K notifications (only read)")
    print(f"{'':28}{'p50':>10}{'p99':>10}{'p99 / lone':>12}")
    print(f"{'lone ping':28}{p(lone, 0.5):10.0f}{p(lone, 0.99):10.0f}{1.0:12.2f}")
    for k in BURSTS:
        for name, values in ((f"behind {k} slow calls", slow[k]), (f"behind {k} notifications", read_only[k])):
            print(f"{name:28}{p(values, 0.5):10.0f}{p(values, 0.99):10.0f}{p(values, 0.99) / p(lone, 0.99):12.2f}")
    lines = []
    for k in BURSTS:
        for stat, q in (("p50", 0.5), ("p99", 0.99)):
            line = {"bench": "mcp", "metric": f"MCP ping behind {k} slow calls in one write, {stat} (µs)",
                    "ours": p(slow[k], q), "peer": p(lone, q), "peer_name": "a lone ping", "better": "lower"}
            if stat == "p99":
                line["goal"] = GOAL
            lines.append(line)
        lines.append({"bench": "mcp", "metric": f"MCP ping behind {k} slow calls in one write, p99, against reading alone (µs)",
                      "ours": p(slow[k], 0.99), "peer": p(read_only[k], 0.99),
                      "peer_name": f"behind {k} notifications", "better": "lower"})
    print("")
    for line in lines:
        print("@bench " + json.dumps(line, ensure_ascii=False))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
