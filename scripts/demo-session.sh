#!/usr/bin/env bash
# A first presentation, step by step, against a running engine (the one `make run` starts):
#
#   PEXON_TCP_AUTH_TOKEN=my-token make run                          # terminal 1
#   PEXON_TCP_AUTH_TOKEN=my-token scripts/demo-session.sh PORT      # terminal 2
#
# PORT is the one the engine prints ("the engine listens on 127.0.0.1:PORT"). STORAGE names the
# engine's storage folder when it is not make run's default (.pexon-storage in the checkout); OUT
# the folder that receives the pictures taken after each step and the recording (default
# demo-out/ in the current folder). Every command and the start of its reply are printed.
set -euo pipefail

if [[ $# -lt 1 || -z "${PEXON_TCP_AUTH_TOKEN:-}" ]]; then
  echo "usage: PEXON_TCP_AUTH_TOKEN=TOKEN $0 PORT   (STORAGE=... OUT=... optional)" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")/.." && pwd)
export DEMO_PORT=$1
export DEMO_STORAGE=$(realpath -m "${STORAGE:-$here/.pexon-storage}")
export DEMO_OUT=$(realpath -m "${OUT:-demo-out}")
mkdir -p "$DEMO_OUT"

exec python3 - <<'PY'
import base64, hashlib, json, os, socket, subprocess, sys, time

PORT = int(os.environ["DEMO_PORT"])
TOKEN = os.environ["PEXON_TCP_AUTH_TOKEN"]
STORAGE = os.environ["DEMO_STORAGE"]
OUT = os.environ["DEMO_OUT"]


def send(request, quiet=False):
    """One command per connection: a JSON line out, the engine's reply back once it closes."""
    request = dict(request, auth_token=TOKEN)
    shown = {k: v for k, v in request.items() if k != "auth_token"}
    if not quiet:
        print("->", json.dumps(shown)[:160], flush=True)
    with socket.create_connection(("127.0.0.1", PORT), timeout=60) as s:
        s.sendall((json.dumps(request) + "\n").encode())
        data = b""
        while True:
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            data += chunk
    reply = json.loads(data.decode()) if data.strip() else {}
    text = json.dumps({k: v for k, v in reply.items() if k != "image_data"})
    if not quiet:
        print("<-", text[:200], flush=True)
    return reply


def must(reply, what):
    if not reply.get("success", False):
        sys.exit(f"demo: {what} failed: {json.dumps(reply)[:300]}")
    return reply


def picture(name):
    """The composed frame, as the next frame the engine makes, saved as a JPEG. A busy machine may
    miss a snapshot now and then: it is asked again."""
    for attempt in range(5):
        reply = send({"action": "CAPTURE_COMPOSITE_JPEG"})
        if reply.get("success"):
            break
    must(reply, "CAPTURE_COMPOSITE_JPEG")
    path = os.path.join(OUT, name)
    with open(path, "wb") as f:
        f.write(base64.b64decode(reply["image_data"]))
    print(f"   saved {path}", flush=True)
    return reply["width"], reply["height"]


def wait_for(condition, what, seconds=60):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.2)
    sys.exit(f"demo: {what} did not happen within {seconds} s")


def place_resource(source, ext):
    """Puts a file where the engine finds it: Resources/<hash>/content.<ext> in its storage."""
    with open(source, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    folder = os.path.join(STORAGE, "Resources", digest)
    os.makedirs(folder, exist_ok=True)
    with open(source, "rb") as f, open(os.path.join(folder, "content." + ext), "wb") as g:
        g.write(f.read())
    return digest


print("== 1. The engine answers, and the camera alone", flush=True)
if send({"action": "PING"}).get("status") != "ok":
    sys.exit("demo: the engine does not answer PING")
width, height = picture("01-camera.jpg")
# Rectangles are in output pixels; the ones below are for 1920x1080 and scaled to the engine's size.
def px(value, full=1920):
    return round(value * width / full)

print("== 2. A presentation with one slide of the template 'Slide and Camera'", flush=True)
pid = must(send({"action": "CREATE_PRESENTATION", "title": "First talk"}), "CREATE_PRESENTATION")["presentation"]["id"]
slide = must(send({"action": "ADD_SLIDE", "pid": pid, "template": "template2"}), "ADD_SLIDE")["slide"]
sid = slide["id"]

print("== 3. A picture in the slot 'main'", flush=True)
source = os.path.join(OUT, "demo-picture.png")
subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720", "-frames:v", "1", source],
               check=True)
digest = place_resource(source, "png")
must(send({"action": "SET_LAYER", "pid": pid, "sid": sid, "layer_id": "main",
           "layer": {"file_type": "image", "file_name": "demo-picture.png", "resource_hash": digest,
                     "resource_ext": "png"}}), "SET_LAYER")
# A slot shows nothing until it has a rectangle and a fit; the shell places it once it knows the
# picture's size (and again after every SET_LAYER that replaces the slot's content).
must(send({"action": "SET_SCENE_PLACEMENT", "pid": pid, "sid": sid,
           "slots": [{"layer_id": "main", "x": px(80), "y": px(135), "width": px(1200), "height": px(675),
                      "fit": "contain"}],
           "webcam": {"x": px(1320), "y": px(300), "width": px(560), "height": px(480)}}), "SET_SCENE_PLACEMENT")

print("== 4. The slide on screen", flush=True)
shown = must(send({"action": "SLIDE", "presentation_id": pid, "slide_id": sid, "await_outcome": True}), "SLIDE")
if shown.get("outcome") != "applied":
    sys.exit(f"demo: the slide was not applied: {shown}")
picture("02-slide.jpg")

print("== 5. The camera keyed", flush=True)
fit = send({"action": "SET_UP_KEY"})
key = {"green_screen": "kit"}
if fit.get("result") == "fit":
    key.update(key_color=fit["key_color"], similarity=fit["similarity"], smoothness=fit["smoothness"])
else:
    # No green screen found: key a green of our own (colours are red, green, blue from 0 to 1).
    key.update(key_color=[0.0, 0.75, 0.0], similarity=0.25, smoothness=0.1)
must(send({"action": "CHROMA_UPDATE", "chroma_key": key}), "CHROMA_UPDATE")
picture("03-keyed.jpg")

print("== 6. Ink over the slide", flush=True)
with socket.create_connection(("127.0.0.1", PORT), timeout=30) as ink:
    ink.sendall((json.dumps({"action": "INK_STREAM", "auth_token": TOKEN}) + "\n").encode())
    opened = b""
    while not opened.endswith(b"\n"):
        chunk = ink.recv(1024)
        if not chunk:
            break
        opened += chunk
    first_line = opened.split(b"\n", 1)[0]
    if json.loads(first_line or b"{}").get("success") is not True:
        sys.exit(f"demo: INK_STREAM was refused: {opened!r}")
    on_slide = {"presentation": pid, "scene": sid}
    for message in (dict(type="begin", tool="pen", id="s1", color="#ff2020", width=0.008, x=0.1, y=0.2, **on_slide),
                    dict(type="extend", id="s1", points=[0.3, 0.35, 0.5, 0.2, 0.7, 0.35]),
                    dict(type="end", id="s1")):
        ink.sendall((json.dumps(message) + "\n").encode())
    time.sleep(0.5)  # the frame loop draws what the stream queued on its next ticks
picture("04-ink.jpg")

print("== 7. A short recording", flush=True)
folder = os.path.join(OUT, "recording")
started = must(send({"action": "START_RECORDING", "output_dir": folder}), "START_RECORDING")
wait_for(lambda: send({"action": "RECORDING_STATUS"}, quiet=True).get("duration_ms", 0) >= 3000,
         "three seconds of recording")
picture("05-recording.jpg")
must(send({"action": "STOP_RECORDING"}), "STOP_RECORDING")
status = {}
def finished():
    global status
    status = send({"action": "RECORDING_STATUS"}, quiet=True)
    return not status.get("is_recording", True) and not status.get("is_finalizing", True)
wait_for(finished, "the recording's finalize")
if status.get("error"):
    sys.exit(f"demo: the recording failed: {status['error']}")
print("<-", json.dumps({k: status.get(k) for k in ("duration_ms", "frames_written", "stop_reason", "error")}))
print(f"== Done: pictures in {OUT}, the recording is {os.path.join(folder, 'recording.mp4')}", flush=True)
PY
