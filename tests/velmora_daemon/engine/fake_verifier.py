#!/usr/bin/python3
# Stands in for the command-line claim verifier. The claim id (argv[6])
# picks what it does; argv[8] (the workspace) carries a FIFO path for "hang".
import json
import os
import subprocess
import sys

args = sys.argv[1:]
mode = args[5].split(":", 1)[0] if len(args) > 5 else ""
out = sys.stdout

if mode == "echo":
    json.dump({"argv": args, "cwd": os.getcwd(), "stdin": sys.stdin.read()}, out)
elif mode == "pretty":
    out.write('\n  {\n    "zeta": {"b": 2, "a": [1, {"y": null, "x": true}]},\n'
              '    "claim_id": "c1",\n    "outcomes": ["clean", "drifted"]\n  }\n\n')
elif mode == "empty":
    sys.stderr.write("verifier: nothing to report\n")
elif mode == "two":
    out.write('{"a": 1}\n{"b": 2}\n')
elif mode == "trailing":
    out.write('{"a": 1} done\n')
elif mode == "badstderr":
    sys.stderr.buffer.write(b"bad \xff\xfe bytes \xe2\x82 end")
elif mode == "exit3":
    out.write('{"status": "failed"}')
    out.flush()
    sys.stderr.write("verification failed\n")
    sys.exit(3)
elif mode == "big":
    # More than a pipe holds on both streams at once.
    sys.stderr.write("e" * 300000)
    json.dump({"blob": "x" * 300000}, out)
elif mode == "hang":
    child = subprocess.Popen(["sleep", "600"])
    with open(args[7], "w") as fifo:
        fifo.write(f"{os.getpid()} {child.pid}\n")
    child.wait()
else:
    sys.stderr.write(f"unknown mode {mode!r}\n")
    sys.exit(2)
