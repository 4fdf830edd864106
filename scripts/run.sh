#!/usr/bin/env bash
# `make run`: builds what the daemon needs and then becomes `velmora-daemon
# --mcp`, in the same process, so a client's signals and its closing of stdin
# reach the daemon itself.
#
#   run.sh <build-dir> <jobs>
#
# An MCP client starts this as its server command, and MCP allows nothing on
# stdout but its messages: every line of the set-up and the build goes to
# stderr. A first build takes minutes, and a client may give up meanwhile, so
# the build ends with the client: on SIGTERM, SIGINT or SIGHUP, when the
# process that started this one dies (make starts it under setpriv's parent
# death signal), and when the client's end of stdout closes.
#
# Debian packages are installed from a terminal, or under a client when that
# needs no password (root, or sudo without one); otherwise the missing ones are
# named and the script ends, since sudo would have nobody to ask.
set -euo pipefail
build=${1:-build}
jobs=${2:-$(nproc)}
cd "$(dirname "$0")/.."

# fd 3 keeps the client's stdout for the daemon; everything else writes to
# stderr until then.
exec 3>&1 1>&2

step_pid=
watch_pid=
end_steps() {
  [ -n "$watch_pid" ] && kill "$watch_pid" 2>/dev/null
  [ -n "$step_pid" ] && kill -TERM -- "-$step_pid" 2>/dev/null
  return 0
}
trap 'end_steps' EXIT
trap 'end_steps; trap - EXIT; exit 143' TERM
trap 'end_steps; trap - EXIT; exit 130' INT
trap 'end_steps; trap - EXIT; exit 129' HUP

# step CMD...: runs CMD in a process group of its own, away from the client's
# stdin and stdout, so that ending the group ends everything it started. A
# trap interrupts the wait at once.
step() {
  set -m
  setpriv --pdeathsig TERM "$@" </dev/null 3>&- &
  step_pid=$!
  set +m
  local rc=0
  wait "$step_pid" || rc=$?
  step_pid=
  return $rc
}

# Sends this script SIGTERM once the client's end of stdout is closed (poll
# reports POLLERR on a pipe with no reader); it ends when this script does.
watch_client() {
  command -v python3 >/dev/null || return 0
  python3 - "$$" </dev/null <<'PY' &
import ctypes, os, select, signal, sys
signal.signal(signal.SIGINT, signal.SIG_IGN)  # a terminal's Ctrl-C is the script's to handle
ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
if os.getppid() != int(sys.argv[1]):
    sys.exit(0)
poll = select.poll()
poll.register(3, 0)  # no events asked: only POLLERR, POLLHUP and POLLNVAL come back
poll.poll()
os.kill(int(sys.argv[1]), signal.SIGTERM)
PY
  watch_pid=$!
}

if [ -t 0 ]; then
  # In the foreground, where sudo can ask for a password and Ctrl-C reaches apt.
  bash scripts/setup.sh --daemon 3>&-
elif [ "$(id -u)" -eq 0 ] || sudo -n true 2>/dev/null; then
  # Under a client, installing needs no password. apt runs in the foreground,
  # where a client's SIGTERM waits for it to end instead of cutting dpkg short.
  bash scripts/setup.sh --daemon </dev/null 3>&-
else
  step bash scripts/setup.sh --daemon --no-install || {
    echo "make run: run \`make run\` once in a terminal: it installs them and builds the daemon" >&2
    exit 1
  }
fi

watch_client
# A configured tree regenerates itself when a CMake file changes, so cmake
# runs only for a tree it has not configured yet.
if [ ! -f "$build/build.ninja" ]; then
  # CMAKE_FLAGS holds several options, split on spaces.
  step cmake -S . -B "$build" -G Ninja ${CMAKE_FLAGS:-}
fi
step ninja -C "$build" -j "$jobs" velmora-daemon

end_steps
trap - EXIT TERM INT HUP
exec 1>&3 3>&-
exec "$build/velmora-daemon" --mcp
