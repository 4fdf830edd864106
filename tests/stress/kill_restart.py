#!/usr/bin/env python3
"""Crash test: a client authors claims over stdio while the daemon is killed
with SIGKILL at a random moment; after each restart every claim the daemon
acknowledged (its answer reached the pipe) must be there, and every SQLite
store under the root must open and pass its integrity check.

    kill_restart.py --daemon build/velmora-daemon [--rounds 20] [--seed N] [--keep]

The ML worker is the stand-in script, answering as `uv` from the front of PATH.
"""
import argparse
import json
import os
import queue
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

PROTOCOL = "2025-11-25"

# The ML worker stand-in the end-to-end tests and users run as `uv`.
STANDIN_UV = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                          "ml-worker-standin", "uv")


class Daemon:
    def __init__(self, exe, root, log_path):
        env = dict(os.environ)
        for k in ("VELMORA_API_KEY", "VELMORA_LIBRARY", "VELMORA_CONFIG"):
            env.pop(k, None)
        bin_dir = os.path.join(root, "bin")
        env.update({"VELMORA_ROOT": root, "VELMORA_ML_WORKER_CRATE": root, "NO_COLOR": "1",
                    "VELMORA_AUTO_UPDATE": "off", "PATH": bin_dir + os.pathsep + env.get("PATH", "")})
        self.log = open(log_path, "ab")
        self.proc = subprocess.Popen([exe, "--mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log, env=env)
        self.answers = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.next_id = 0
        self.lock = threading.Lock()

    def _read(self):
        for line in self.proc.stdout:
            try:
                self.answers.put(json.loads(line))
            except ValueError:
                self.answers.put({"unreadable": line.decode(errors="replace")})
        self.answers.put(None)

    def send(self, method, params=None, notify=False):
        msg = {"jsonrpc": "2.0", "method": method}
        if params is not None:
            msg["params"] = params
        with self.lock:
            if not notify:
                self.next_id += 1
                msg["id"] = self.next_id
            self.proc.stdin.write((json.dumps(msg) + "\n").encode())
            self.proc.stdin.flush()
        return msg.get("id")

    def wait_for(self, want_id, timeout=120):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError(f"no answer to request {want_id} within {timeout} s")
            m = self.answers.get(timeout=left)
            if m is None:
                raise RuntimeError(f"daemon exited (code {self.proc.poll()}) before answering {want_id}")
            if m.get("id") == want_id:
                return m

    def handshake(self):
        i = self.send("initialize", {"protocolVersion": PROTOCOL, "capabilities": {},
                                     "clientInfo": {"name": "velmora-stress", "version": "0"}})
        m = self.wait_for(i)
        if "result" not in m:
            raise RuntimeError(f"initialize failed: {m}")
        self.send("notifications/initialized", notify=True)

    def call(self, name, arguments):
        return self.wait_for(self.send("tools/call", {"name": name, "arguments": arguments}))

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.reader.join(timeout=10)

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.kill()
        self.log.close()


def tool_json(answer):
    """The tool's JSON answer, or None when the call failed."""
    r = answer.get("result")
    if not r or r.get("isError"):
        return None
    try:
        return json.loads(r["content"][0]["text"])
    except (KeyError, IndexError, ValueError):
        return None


def check_stores(root):
    faults = []
    for base, _, files in os.walk(root):
        if os.path.basename(base).startswith("velmora-stress-check-"):
            continue
        for f in files:
            if not f.endswith((".sqlite", ".sqlite3", ".db")):
                continue
            p = os.path.join(base, f)
            # A copy (with its WAL) is checked, so the daemon's own recovery
            # of the original on restart is what the next round exercises.
            scratch = tempfile.mkdtemp(prefix="velmora-stress-check-")
            copy = os.path.join(scratch, f)
            for suffix in ("", "-wal", "-shm", "-journal"):
                if os.path.exists(p + suffix):
                    shutil.copyfile(p + suffix, copy + suffix)
            try:
                db = sqlite3.connect(copy)
                (res,) = db.execute("PRAGMA integrity_check").fetchone()
                db.close()
                if res != "ok":
                    faults.append(f"{p}: integrity_check says {res}")
            except sqlite3.Error as e:
                faults.append(f"{p}: {e}")
            finally:
                shutil.rmtree(scratch, ignore_errors=True)
    return faults


def author_until_killed(d, rng, round_no, acknowledged):
    """Authors claims with a few in flight until the random kill moment."""
    kill_at = time.monotonic() + rng.uniform(0.05, 2.0)
    texts = {}
    n = 0
    in_flight = 0
    while time.monotonic() < kill_at:
        while in_flight < 4:
            text = f"stress claim {round_no}.{n} {rng.getrandbits(48):012x}"
            texts[d.send("tools/call", {"name": "velmora_author_claim", "arguments": {"text": text, "evidence": []}})] = text
            n += 1
            in_flight += 1
        try:
            m = d.answers.get(timeout=max(0.0, kill_at - time.monotonic()))
        except queue.Empty:
            break
        if m is None:
            raise RuntimeError("daemon exited while claims were being authored")
        if m.get("id") in texts:
            in_flight -= 1
            got = tool_json(m)
            if got is None:
                raise RuntimeError(f"author_claim failed: {m}")
            acknowledged[got["claim_id"]] = texts[m["id"]]
    d.kill()
    # Answers already in the pipe were acknowledged before the kill too.
    while True:
        m = d.answers.get()
        if m is None:
            break
        got = tool_json(m) if m.get("id") in texts else None
        if got is not None:
            acknowledged[got["claim_id"]] = texts[m["id"]]
    d.log.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--daemon", required=True)
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--keep", action="store_true", help="keep the root directory")
    a = ap.parse_args()
    seed = a.seed if a.seed is not None else random.randrange(1 << 32)
    rng = random.Random(seed)
    root = tempfile.mkdtemp(prefix="velmora-stress-")
    log = os.path.join(root, "daemon.log")
    os.makedirs(os.path.join(root, "bin"))
    uv = os.path.join(root, "bin", "uv")
    shutil.copy(STANDIN_UV, uv)
    os.chmod(uv, 0o755)
    print(f"stress: root {root}, seed {seed}, {a.rounds} rounds")
    acknowledged = {}
    ok = False
    try:
        for r in range(a.rounds):
            d = Daemon(a.daemon, root, log)
            d.handshake()
            before = len(acknowledged)
            author_until_killed(d, rng, r, acknowledged)
            faults = check_stores(root)
            if faults:
                raise RuntimeError("a store does not open after the kill:\n  " + "\n  ".join(faults))
            print(f"round {r + 1}: {len(acknowledged) - before} claims acknowledged before the kill")

        d = Daemon(a.daemon, root, log)
        d.handshake()
        missing = []
        for claim_id in acknowledged:
            got = tool_json(d.call("velmora_get_provenance", {"claim_id": claim_id}))
            if got is None or claim_id not in json.dumps(got):
                missing.append(claim_id)
        d.close()
        faults = check_stores(root)
        if missing:
            raise RuntimeError(f"{len(missing)} of {len(acknowledged)} acknowledged claims are gone: {missing[:5]}")
        if faults:
            raise RuntimeError("a store fails its check:\n  " + "\n  ".join(faults))
        print(f"stress: all {len(acknowledged)} acknowledged claims found after {a.rounds} kills; every store opens")
        ok = True
    except (RuntimeError, OSError) as e:
        print(f"stress FAILED (seed {seed}): {e}\n  daemon log: {log}", file=sys.stderr)
    finally:
        if ok and not a.keep:
            shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
