#!/usr/bin/env bash
# Sets our keying and composing CPU beside the ffmpeg CLI's on the same work.
#
# Makes the inputs with ffmpeg (1920x1080 BGRA): a camera picture (green colour source with a
# presenter box and noise), a slide (testsrc2), a lower third and an ink layer, and a 10 s
# 1920x1080 H.264 video (testsrc2 with sound, libx264). Then, for 300 frames with CPU time from
# `ffmpeg -benchmark`:
#   keying       colorkey on the camera picture, BGRA out
#   frame        colorkey + three overlays (camera over the slide, the lower third, the ink), BGRA out
#   video slide  the looping video decoded, scaled to 1200x675 and laid over the slide at (80,135),
#                the keyed camera over that, BGRA out
# and ours in the same run: the keyer on the same camera picture (chroma_bench, process CPU per
# frame), the running engine's keyed frame with a slide and with the video slide on the same file
# (engine_cpu_bench, CPU per composed frame). Prints each pair and the ratio ours / ffmpeg, and
# what our video layer costs beyond the decoder's own work (the video slide less the keyed frame
# less a plain libavcodec decode of the file per frame, measured in the same run).
#
#   bench/peer/ffmpeg_compare.sh [build dir]     (default: build)
# Pin it like the engine would run: taskset -c 0,1 bench/peer/ffmpeg_compare.sh
set -euo pipefail

BUILD=${1:-build}
FRAMES=300
W=1920
H=1080
command -v ffmpeg >/dev/null || { echo "ffmpeg is missing (scripts/setup.sh installs it)" >&2; exit 1; }
for b in "$BUILD/bench/chroma/chroma_bench" "$BUILD/bench/engine/engine_cpu_bench"; do
  [ -x "$b" ] || { echo "$b is missing: build the benchmarks first" >&2; exit 1; }
done

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

still() {  # still <lavfi graph> <file>: one BGRA picture from a lavfi graph
  ffmpeg -hide_banner -loglevel error -f lavfi -i "$1" -frames:v 1 -pix_fmt bgra -f rawvideo -y "$2"
}
still "color=c=0x00FF00:s=${W}x${H},drawbox=x=600:y=200:w=700:h=880:c=0xC89678:t=fill,noise=alls=20:allf=t,format=bgra" "$WORK/camera.bgra"
still "testsrc2=s=${W}x${H},format=bgra" "$WORK/slide.bgra"
still "color=c=black@0:s=${W}x${H},format=bgra,drawbox=x=80:y=860:w=900:h=140:c=0x202080@0.85:t=fill" "$WORK/lower.bgra"
still "color=c=black@0:s=${W}x${H},format=bgra,drawbox=x=1300:y=150:w=400:h=12:c=0xE02020:t=fill,drawbox=x=1300:y=150:w=12:h=300:c=0xE02020:t=fill" "$WORK/ink.bgra"

ffmpeg -hide_banner -loglevel error -f lavfi -i "testsrc2=size=${W}x${H}:rate=30" -f lavfi \
  -i "sine=frequency=440:sample_rate=48000" -t 10 -c:v libx264 -pix_fmt yuv420p -c:a aac -y "$WORK/video.mp4"

raw() { echo "-f rawvideo -pix_fmt bgra -s ${W}x${H} -framerate 30 -stream_loop -1 -i $1"; }

# CPU milliseconds per frame from `ffmpeg -benchmark` (utime + stime over the frames).
ffmpeg_cpu_ms() {
  local line
  line=$(ffmpeg -hide_banner -nostats -benchmark "$@" -frames:v "$FRAMES" -f null - 2>&1 | grep 'bench: utime=' | tail -1)
  echo "$line" | sed -E 's/.*utime=([0-9.]+)s stime=([0-9.]+)s.*/\1 \2/' |
    awk -v n="$FRAMES" '{ printf "%.2f", ($1 + $2) * 1000 / n }'
}

# shellcheck disable=SC2046
FF_KEY=$(ffmpeg_cpu_ms $(raw "$WORK/camera.bgra") \
  -filter_complex "[0]colorkey=0x00FF00:0.3:0.1,format=bgra")
# shellcheck disable=SC2046
FF_FRAME=$(ffmpeg_cpu_ms $(raw "$WORK/slide.bgra") $(raw "$WORK/camera.bgra") $(raw "$WORK/lower.bgra") $(raw "$WORK/ink.bgra") \
  -filter_complex "[1]colorkey=0x00FF00:0.3:0.1[k];[0][k]overlay=format=auto[a];[a][2]overlay=format=auto[b];[b][3]overlay=format=auto,format=bgra")

# shellcheck disable=SC2046
FF_VIDEO=$(ffmpeg_cpu_ms $(raw "$WORK/slide.bgra") -stream_loop -1 -i "$WORK/video.mp4" $(raw "$WORK/camera.bgra") \
  -filter_complex "[1:v]scale=1200:675[v];[0][v]overlay=80:135:format=auto[s];[2]colorkey=0x00FF00:0.3:0.1[k];[s][k]overlay=format=auto,format=bgra" -an)

# Ours: the keyer on the same picture, and the running engine's keyed frame with a slide.
OURS_KEY=$(PEXON_BENCH_CAMERA="$WORK/camera.bgra" "$BUILD/bench/chroma/chroma_bench" \
  --benchmark_filter='^BM_KeyTexture/' --benchmark_min_time=2 --benchmark_format=json 2>/dev/null |
  python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print("%.2f" % b["cpu_ms"])')
OURS_FRAME=$("$BUILD/bench/engine/engine_cpu_bench" --benchmark_filter='^BM_StartedEngineWithSlidePerFrame/' \
  --benchmark_format=json 2>/dev/null |
  python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print("%.2f" % b.get("cpu_ms_per_frame", 0))')

VIDEO_JSON=$(PEXON_BENCH_VIDEO="$WORK/video.mp4" "$BUILD/bench/engine/engine_cpu_bench" \
  --benchmark_filter='^BM_StartedEngineWithVideoSlidePerFrame/' --benchmark_format=json 2>/dev/null)
OURS_VIDEO=$(echo "$VIDEO_JSON" | python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print("%.2f" % b.get("cpu_ms_per_frame", 0))')
DECODER=$(echo "$VIDEO_JSON" | python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print("%.2f" % b.get("decoder_cpu_ms_per_frame", 0))')

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
echo "CPUs allowed: $(nproc)   load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s %10s %10s %8s\n' "CPU ms per 1080p frame" "ours" "ffmpeg" "ratio"
printf '%-34s %10s %10s %8s\n' "keying (colorkey)" "$OURS_KEY" "$FF_KEY" "$(ratio "$OURS_KEY" "$FF_KEY")"
printf '%-34s %10s %10s %8s\n' "keyed frame with a slide" "$OURS_FRAME" "$FF_FRAME" "$(ratio "$OURS_FRAME" "$FF_FRAME")"
printf '%-34s %10s %10s %8s\n' "keyed frame with a video slide" "$OURS_VIDEO" "$FF_VIDEO" "$(ratio "$OURS_VIDEO" "$FF_VIDEO")"
printf '%-34s %10s\n' "decoder alone (libavcodec loop)" "$DECODER"
printf '%-34s %10s\n' "our video layer beyond the decoder" \
  "$(awk -v v="$OURS_VIDEO" -v f="$OURS_FRAME" -v d="$DECODER" 'BEGIN { printf "%.2f", v - f - d }')"
