#!/usr/bin/env bash
# Starts the engine as `make run` does (scripts/run.sh, stand-in devices, a scratch storage folder),
# runs the README's demo against it, and checks what the demo says it made: a picture after each
# step that differs from the one before, and a recording with picture and sound.
set -euo pipefail
source_dir=$1
build_dir=$2
work=$(mktemp -d)
run_pid=""
finish() {
  if [[ -n "$run_pid" ]] && kill -0 "$run_pid" 2>/dev/null; then
    kill -TERM "$run_pid" 2>/dev/null || true
    for _ in $(seq 1 300); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$run_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT
fail() { echo "demo test: $*" >&2; echo "--- engine output:" >&2; tail -n 80 "$work/run.out" >&2 || true; exit 1; }

export PEXON_TCP_AUTH_TOKEN="demo-test-token"
export PEXON_VCAM_HOST="pexon.test.demo.$$"
# A small output keeps the test light on a two-core machine; the demo scales its rectangles.
export PEXON_RESOLUTION=640x360
cd "$source_dir"
BUILD_DIR="$build_dir" STORAGE="$work/storage" setsid bash scripts/run.sh >"$work/run.out" 2>&1 &
run_pid=$!

# The engine prints its port, and run.sh says when the devices are started.
port=""
for _ in $(seq 1 1200); do
  port=$(sed -nE 's/^the engine listens on 127\.0\.0\.1:([0-9]+)$/\1/p' "$work/run.out" | head -n 1)
  [[ -n "$port" ]] && grep -q '^run: Ctrl-C stops the engine' "$work/run.out" && break
  kill -0 "$run_pid" 2>/dev/null || fail "the engine ended before it listened"
  sleep 0.1
done
[[ -n "$port" ]] || fail "no port line"

STORAGE="$work/storage" OUT="$work/out" bash scripts/demo-session.sh "$port" >"$work/demo.out" 2>&1 \
  || { cat "$work/demo.out" >&2; fail "the demo failed"; }
cat "$work/demo.out"

python3 - "$work/out" <<'PY' || fail "the pictures are not what the demo says"
import subprocess, sys
out = sys.argv[1]
names = ["01-camera.jpg", "02-slide.jpg", "03-keyed.jpg", "04-ink.jpg"]
frames = []
for name in names:
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", f"{out}/{name}", "-vf", "scale=192:108", "-f", "rawvideo",
                          "-pix_fmt", "rgb24", "-"], check=True, capture_output=True).stdout
    if len(raw) != 192 * 108 * 3:
        sys.exit(f"{name}: not a picture")
    frames.append(raw)
for (a, fa), (b, fb) in zip(zip(names, frames), zip(names[1:], frames[1:])):
    changed = sum(abs(x - y) for x, y in zip(fa, fb)) / len(fa)
    print(f"{a} -> {b}: mean change {changed:.2f}")
    if changed < 0.5:
        sys.exit(f"{b} shows nothing new over {a}")
PY

mp4="$work/out/recording/recording.mp4"
[[ -s "$mp4" ]] || fail "no recording at $mp4"
streams=$(ffprobe -v error -show_entries stream=codec_type -of csv=p=0 "$mp4" | sort | tr '\n' ' ')
[[ "$streams" == "audio video " ]] || fail "the recording has streams '$streams'"
duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$mp4")
python3 -c "import sys; sys.exit(0 if float('$duration') >= 2.5 else 1)" || fail "the recording lasts $duration s"
ffmpeg -v error -i "$mp4" -f null - || fail "the recording does not decode"
echo "demo test: passed"
