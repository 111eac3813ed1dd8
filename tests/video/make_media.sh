#!/usr/bin/env bash
# Makes the media files of the video tests with the ffmpeg CLI into the given folder.
set -euo pipefail
out="$1"
mkdir -p "$out"
cd "$out"
ff() { ffmpeg -hide_banner -loglevel error -y "$@"; }
video=(-f lavfi -i "testsrc2=size=1280x720:rate=25:duration=10")
h264=(-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25)

# H.264 with AAC encoded directly: a 5-byte config with the SBR-off sync extension.
[ -s av48.mp4 ] || ff "${video[@]}" -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=10" \
  "${h264[@]}" -c:a aac -b:a 96k -ac 2 -t 10 av48.mp4
# The same picture with AAC muxed from an ADTS stream (a 2-byte config), at 48 kHz and 22 050 Hz;
# the sound ends just before the picture so the file lasts as long as the picture.
for rate in 48000 22050; do
  [ -s adts$rate.mp4 ] && continue
  ff -f lavfi -i "sine=frequency=440:sample_rate=$rate:duration=9.85" -c:a aac -b:a 64k -ac 2 -f adts adts$rate.aac
  ff -i av48.mp4 -i adts$rate.aac -map 0:v -map 1:a -c copy -bsf:a aac_adtstoasc -t 10 adts$rate.mp4
  rm -f adts$rate.aac
done
[ -s silent.mp4 ] || ff -i av48.mp4 -an -c copy silent.mp4
[ -s vp9.webm ] || ff -f lavfi -i "testsrc2=size=320x240:rate=25:duration=1" -c:v libvpx-vp9 -deadline realtime \
  -cpu-used 8 vp9.webm
[ -s short.mp4 ] || ff -f lavfi -i "testsrc2=size=320x240:rate=25:duration=0.2" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=0.2" "${h264[@]}" -c:a aac -ac 2 -t 0.2 short.mp4
[ -s hd1080.mp4 ] || ff -f lavfi -i "testsrc2=size=1920x1080:rate=25:duration=10" "${h264[@]}" hd1080.mp4
# A ".mp4" that is a concatenation list naming another file.
printf "ffconcat version 1.0\nfile 'silent.mp4'\n" > playlist.mp4
