#!/usr/bin/env bash
# CPU use of an idle engine: starts the built engine the way scripts/run.sh does (the camera
# extension beside it, a command token, the stdin lifeline, DEVICES_START), with the devices off
# unless PEXON_DEVICES says otherwise and nothing on screen, lets it settle, then reads its user
# and system CPU time from /proc over a window (30 s unless IDLE_SECONDS says otherwise) and prints
# the share of one core it used, with the threads that used the most. Beside it, as a floor, the
# same for a process that only wakes at the frame rate (30 times a second) and sleeps again.
#   scripts/idle-cpu.sh            # devices off
#   PEXON_DEVICES=stand-in scripts/idle-cpu.sh
#   IDLE_WATCH='perf record -g -o /tmp/idle.data -p $ENGINE_PID -- sleep 30' scripts/idle-cpu.sh
# IDLE_WATCH, when set, is run (with ENGINE_PID set) in place of the sleep over the window.
set -euo pipefail
# shellcheck source=scripts/engine-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/engine-lib.sh"

BUILD_DIR=${BUILD_DIR:-build}
SECONDS_WINDOW=${IDLE_SECONDS:-30}
SETTLE=${IDLE_SETTLE:-3}
ENGINE=$(realpath "$BUILD_DIR/src/main/pexon-engine")
EXTENSION="$BUILD_DIR/PexonMacVCam/PexonMacVCam"
FONT_DIR=$(realpath "$BUILD_DIR/src/main/fonts")
TICKS=$(getconf CLK_TCK)

work=$(mktemp -d)
cleanup() {
  exec 5>&- 2>/dev/null || true
  if [[ -n "${floor_pid:-}" ]]; then kill "$floor_pid" 2>/dev/null || true; fi
  for p in ${pid:-} ${floor_pid:-}; do wait "$p" 2>/dev/null || true; done
  if [[ -n "${ext_pid:-}" ]]; then
    kill -TERM "$ext_pid" 2>/dev/null || true
    wait "$ext_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# User plus system clock ticks of a process (or of one thread, given its task folder).
ticks_of() { sed -E 's/^.*\) //' "$1/stat" | awk '{print $12 + $13}'; }

# The threads of a process with their ticks, one "tid ticks name" a line, read at one moment.
threads_of() {
  awk '{
    from = index($0, "("); to = index($0, ") ")
    name = substr($0, from + 1, to - from - 1); gsub(/ /, "_", name)
    split(substr($0, to + 2), f, " ")
    print $1, f[12] + f[13], name
  }' /proc/"$1"/task/*/stat 2>/dev/null
}

export PEXON_TCP_AUTH_TOKEN=${PEXON_TCP_AUTH_TOKEN:-$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')}
export PEXON_STORAGE_ROOT="$work/storage" PEXON_DEVICES="${PEXON_DEVICES:-off}" PEXON_PARENT_LIFELINE=stdin
mkdir -p "$PEXON_STORAGE_ROOT"

if [[ -x $EXTENSION ]]; then
  env -u PEXON_TCP_AUTH_TOKEN "$EXTENSION" >"$work/extension.log" 2>&1 &
  ext_pid=$!
fi

mkfifo "$work/lifeline"
(cd "$PEXON_STORAGE_ROOT" && exec "$ENGINE" --font-dir "$FONT_DIR") <"$work/lifeline" >"$work/out" 2>&1 &
pid=$!
exec 5>"$work/lifeline"

port=$(engine_port "$pid" "$work/out" 600)
if [[ -z "$port" ]]; then
  echo "idle-cpu: the engine did not come up:" >&2
  cat "$work/out" >&2
  exit 1
fi
engine_command "$port" "{\"action\":\"DEVICES_START\",\"auth_token\":\"$PEXON_TCP_AUTH_TOKEN\"}" >/dev/null

# The floor: a process that wakes 30 times a second and does nothing else.
python3 -c 'import time
while True: time.sleep(1/30)' &
floor_pid=$!

sleep "$SETTLE"
threads_of "$pid" >"$work/threads.before"
before=$(ticks_of /proc/"$pid")
floor_before=$(ticks_of /proc/"$floor_pid")
if [[ -n "${IDLE_WATCH:-}" ]]; then
  ENGINE_PID=$pid bash -c "$IDLE_WATCH" >"$work/watch.log" 2>&1 || true
else
  sleep "$SECONDS_WINDOW"
fi
after=$(ticks_of /proc/"$pid")
floor_after=$(ticks_of /proc/"$floor_pid")
threads_of "$pid" >"$work/threads.after"
kill "$floor_pid" 2>/dev/null || true

percent() { awk -v t="$1" -v hz="$TICKS" -v s="$SECONDS_WINDOW" 'BEGIN {printf "%.2f", t / hz / s * 100}'; }
used=$((after - before))
floor_used=$((floor_after - floor_before))
echo "idle-cpu: devices $PEXON_DEVICES, ${SECONDS_WINDOW} s: engine $(awk -v t=$used -v hz=$TICKS 'BEGIN {printf "%.2f", t / hz}') CPU s = $(percent $used) % of a core; floor (a 30 Hz sleeper) $(percent $floor_used) %"
echo "idle-cpu: threads that used CPU in the window (% of a core):"
join <(sort "$work/threads.before") <(sort "$work/threads.after") |
  awk -v hz="$TICKS" -v s="$SECONDS_WINDOW" '{d = $4 - $2; if (d > 0) printf "  %6.2f  %s (%s)\n", d / hz / s * 100, $3, $1}' |
  sort -rn
if [[ -s $work/watch.log ]]; then
  echo "idle-cpu: what IDLE_WATCH printed:"
  cat "$work/watch.log"
fi
