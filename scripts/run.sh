#!/usr/bin/env bash
# Starts the built engine with stand-in devices (or the PEXON_DEVICES you set, e.g. real) and a
# local storage folder, the way the desktop shell would: a command token, the stdin lifeline, then
# DEVICES_START once the command port is up. The camera extension PexonMacVCam runs beside it, so
# the virtual camera exists for other applications (pexon-vcam-probe shows what they see).
# Ctrl-C (or the end of this script) stops the engine through its lifeline, then the extension.
set -euo pipefail
# shellcheck source=scripts/engine-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/engine-lib.sh"

BUILD_DIR=${BUILD_DIR:-build}
STORAGE=${STORAGE:-$PWD/.pexon-storage}
ENGINE="$BUILD_DIR/src/main/pexon-engine"
EXTENSION="$BUILD_DIR/PexonMacVCam/PexonMacVCam"

mkdir -p "$STORAGE"
STORAGE=$(realpath "$STORAGE")
work=$(mktemp -d)
cleanup() {
  exec 5>&- 2>/dev/null || true
  if [[ -n "${pid:-}" ]]; then wait "$pid" 2>/dev/null || true; fi
  if [[ -n "${ext_pid:-}" ]]; then
    kill -TERM "$ext_pid" 2>/dev/null || true
    wait "$ext_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

if [[ -z "${PEXON_TCP_AUTH_TOKEN:-}" ]]; then
  # A fresh token for this run only; set PEXON_TCP_AUTH_TOKEN yourself to send your own commands.
  PEXON_TCP_AUTH_TOKEN=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  own_token=0
else
  own_token=1
fi
export PEXON_TCP_AUTH_TOKEN PEXON_STORAGE_ROOT="$STORAGE" PEXON_DEVICES="${PEXON_DEVICES:-stand-in}" PEXON_PARENT_LIFELINE=stdin

# The camera extension first, so that the engine finds its camera at start-up; it needs no token.
# Watch the camera as another application would with build/tests/macvcam/pexon-vcam-probe.
env -u PEXON_TCP_AUTH_TOKEN "$EXTENSION" &
ext_pid=$!

mkfifo "$work/lifeline"
# The engine works in its storage folder, so whatever it is told to write to a relative place (a
# recording started without an output folder goes to the working folder) stays out of the checkout.
ENGINE_PATH=$(realpath "$ENGINE")
FONT_DIR=$(realpath "$BUILD_DIR/src/main/fonts")
(cd "$STORAGE" && exec "$ENGINE_PATH" --font-dir "$FONT_DIR") <"$work/lifeline" > >(tee "$work/out") 2>&1 &
pid=$!
exec 5>"$work/lifeline"

port=$(engine_port "$pid" "$work/out" 300)

if [[ -n "$port" ]]; then
  reply=$(engine_command "$port" "{\"action\":\"DEVICES_START\",\"auth_token\":\"$PEXON_TCP_AUTH_TOKEN\"}")
  echo "run: DEVICES_START answered $reply"
  if [[ $own_token == 1 ]]; then
    echo "run: send commands to 127.0.0.1:$port with your PEXON_TCP_AUTH_TOKEN as auth_token"
  else
    echo "run: commands need a token; set PEXON_TCP_AUTH_TOKEN before 'make run' to send your own"
  fi
  echo "run: Ctrl-C stops the engine"
fi

status=0
wait "$pid" || status=$?
pid=""
exit "$status"
