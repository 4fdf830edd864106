"""Three daemons authoring on one root, stopped three ways while they write:
A by SIGKILL, B by SIGTSTP (Ctrl-Z) and SIGCONT three seconds later, C by
SIGTERM. Each authors claims one after the other, the next sent as soon as
the last is answered, so a call is in flight at every signal. Then a new
daemon D starts over the root and asks for every claim that was answered:
its dense-only velmora_rag_query for the claim's own text must give that
claim first, and D's start must embed none of them (only a claim stored
by a call a signal cut, which was never answered).

    python3 bench/two_daemons/signals_kept.py <velmora-daemon> <dir of the
        stand-in uv> <root>

The root is one a bench made (bench_claims_seen's <build>/bench-data/
claims-seen-300000); the stand-in runs with BENCH_UV_TEXT_VECTORS=1, so a
text is its own vector's nearest. Prints "@bench" lines; exits 1 when a
daemon answers wrongly or cannot run."""
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mcp"))
from raw_pipes import print_bench_lines  # noqa: E402


class Daemon:
    def __init__(self, daemon, uv_dir, root, name):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("VELMORA_", "ZOTERO_", "BENCH_"))}
        env.update(VELMORA_ROOT=root, VELMORA_LIBRARY=os.path.join(root, "library"),
                   VELMORA_ML_WORKER_CRATE=root, VELMORA_AUTO_UPDATE="off", HOME=os.path.join(root, "home"),
                   NO_COLOR="1", BENCH_UV_TEXT_VECTORS="1",
                   PATH=uv_dir + os.pathsep + os.environ.get("PATH", ""))
        self.log = os.path.join(root, f"signals-{name}.log")
        self.proc = subprocess.Popen([daemon, "--mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(self.log, "wb"), env=env)
        self.next_id = 1
        self.call_raw("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                     "clientInfo": {"name": "bench", "version": "0"}})
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def send(self, msg):
        self.proc.stdin.write((json.dumps(msg) + "\n").encode())
        self.proc.stdin.flush()

    def call_raw(self, method, params):
        """The answer to one request, or None when the daemon is gone."""
        rid = self.next_id
        self.next_id += 1
        try:
            self.send({"jsonrpc": "2.0", "id": rid, "method": method, "params": params})
            while True:
                line = self.proc.stdout.readline()
                if not line:
                    return None
                msg = json.loads(line)
                if msg.get("id") == rid:
                    return msg
        except (BrokenPipeError, OSError):
            return None

    def tool(self, name, arguments):
        msg = self.call_raw("tools/call", {"name": name, "arguments": arguments})
        if msg is None:
            return None
        result = msg.get("result")
        if not result or result.get("isError"):
            raise SystemExit(f"{name} failed: {json.dumps(msg)[:400]}")
        return json.loads(result["content"][0]["text"])

    def end(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        return self.proc.wait(timeout=120)


def author_loop(d, name, nonce, acked, in_flight, stop):
    i = 0
    while not stop.is_set():
        text = f"Signals {nonce} {name}-{i}: what daemon {name} found about sample {i} of the shared folder"
        in_flight[name] = text
        try:
            reply = d.tool("velmora_author_claim", {"text": text, "evidence": []})
        except SystemExit as e:
            print(f"{name}: {e}", file=sys.stderr)
            return
        if reply is None:
            return
        acked.append((text, reply["claim_id"]))
        del in_flight[name]
        i += 1


def main():
    daemon, uv_dir, root = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    nonce = str(int(time.time()))
    names = ["A", "B", "C"]
    daemons = {n: Daemon(daemon, uv_dir, root, n) for n in names}
    acked = {n: [] for n in names}
    stops = {n: threading.Event() for n in names}
    in_flight = {}  # the claim a daemon was asked for and did not answer
    threads = {n: threading.Thread(target=author_loop, args=(daemons[n], n, nonce, acked[n], in_flight, stops[n]))
               for n in names}
    for t in threads.values():
        t.start()
    time.sleep(4)
    os.kill(daemons["A"].proc.pid, signal.SIGKILL)
    os.kill(daemons["B"].proc.pid, signal.SIGTSTP)
    time.sleep(3)
    os.kill(daemons["C"].proc.pid, signal.SIGTERM)
    os.kill(daemons["B"].proc.pid, signal.SIGCONT)
    time.sleep(2)
    stops["B"].set()
    for t in threads.values():
        t.join(timeout=120)
    status = {n: daemons[n].end() for n in names}
    print("exit status: " + ", ".join(f"{n} {s}" for n, s in status.items()))
    print("claims answered: " + ", ".join(f"{n} {len(acked[n])}" for n in names))
    if status["B"] != 0 or status["C"] != 0:
        raise SystemExit(f"B and C must exit 0: {status}")

    t0 = time.monotonic()
    d = Daemon(daemon, uv_dir, root, "D")
    start = time.monotonic() - t0
    with open(d.log) as f:
        m = re.search(r"re-indexed workspace.*?embedded=(\d+)", f.read())
    embedded = int(m.group(1)) if m else -1
    found = {n: 0 for n in names}
    for n in names:
        for text, claim in acked[n]:
            hits = d.tool("velmora_rag_query", {"text": text, "k": 5, "hybrid": False})
            if hits and hits[0].get("native_id") == claim:
                found[n] += 1
            else:
                print(f"{n}: {claim} not first for its text: {hits[:2] if hits else hits}")
    # A claim whose call a signal cut may have been stored without its
    # unit (a SIGKILL between the two): the start embeds it, and only it.
    stored_unanswered = 0
    for n, text in in_flight.items():
        hits = d.tool("velmora_rag_query", {"text": text, "k": 1, "hybrid": False})
        if hits and hits[0].get("excerpt", "") == text[:280]:
            stored_unanswered += 1
            print(f"{n}: the claim in flight at the signal was stored")
    if d.end() != 0:
        raise SystemExit("D did not exit 0")
    print(f"new daemon: start {start:.2f} s, embedded={embedded}; found first: " +
          ", ".join(f"{n} {found[n]} of {len(acked[n])}" for n in names))
    lines = []
    for n, how in (("A", "SIGKILL"), ("B", "SIGTSTP and SIGCONT"), ("C", "SIGTERM")):
        lines.append({"bench": "signals_kept", "metric": f"claims daemon {n} answered before and after {how}, "
                      "the top hit of a new daemon's dense-only velmora_rag_query",
                      "ours": found[n], "peer": len(acked[n]), "peer_name": "the claims answered",
                      "better": "higher", "goal": 1})
    lines.append({"bench": "signals_kept", "metric": "units the new daemon's start embedded",
                  "ours": embedded, "peer": stored_unanswered,
                  "peer_name": "the claims in flight at a signal that were stored", "better": "lower", "goal": 1})
    print_bench_lines(lines)


if __name__ == "__main__":
    main()
