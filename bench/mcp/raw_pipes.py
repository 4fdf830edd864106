"""What the MCP benches over raw pipes share: a daemon root with the stand-in
ML worker, writing a whole buffer, percentiles and the "@bench" lines."""
import json
import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN_UV = os.path.join(HERE, "..", "..", "scripts", "ml-worker-standin", "uv")


def daemon_env(root):
    """The environment of a daemon kept inside `root`: its own state, library
    and home, auto-update off, and the stand-in worker first on PATH, holding
    requests while `root`/hold exists. Returns (env, hold file)."""
    for d in ("bin", "library", "home"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    uv = os.path.join(root, "bin", "uv")
    shutil.copy(STANDIN_UV, uv)
    os.chmod(uv, 0o755)
    hold_file = os.path.join(root, "hold")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VELMORA_", "ZOTERO_"))}
    env.update(VELMORA_ROOT=os.path.join(root, "state"), VELMORA_LIBRARY=os.path.join(root, "library"),
               VELMORA_ML_WORKER_CRATE=root, VELMORA_AUTO_UPDATE="off", HOME=os.path.join(root, "home"),
               NO_COLOR="1", FAKE_UV_HOLD=hold_file,
               PATH=os.path.join(root, "bin") + os.pathsep + os.environ.get("PATH", ""))
    return env, hold_file


def write_all(fd, data):
    view = memoryview(data)
    while view:
        n = os.write(fd, view)
        view = view[n:]


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(p * (len(s) - 1)))]


def print_bench_lines(lines):
    print("")
    for line in lines:
        print("@bench " + json.dumps(line, ensure_ascii=False))
