#!/usr/bin/env bash
# Prints how long the engine takes from exec to its command port, step by step: the time of every
# line it writes before "the engine listens on 127.0.0.1:<port>", in milliseconds after exec,
# with the gap since the line before. Runs the built engine with stand-in devices in a fresh home
# and storage folder, RUNS times (default 5), pinned to the CPUs in CPUS (default 0,1), and ends
# with the median exec-to-port time beside the median time to exec a trivial program on the same
# CPUs (the floor: what any process start costs there).
#
#   scripts/startup-times.sh [build dir]          RUNS=5 CPUS=0,1 by default
set -euo pipefail

BUILD=${1:-build}
ENGINE=$(realpath "$BUILD/src/main/pexon-engine")
[ -x "$ENGINE" ] || { echo "$ENGINE is missing: build first" >&2; exit 1; }
FONTS=$(realpath "$BUILD/src/main/fonts" 2>/dev/null || true)

exec python3 - "$ENGINE" "$FONTS" "${RUNS:-5}" "${CPUS:-0,1}" <<'EOF'
import os, select, shutil, signal, statistics, subprocess, sys, tempfile, time

engine, fonts, runs, cpus = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
PORT_LINE = "the engine listens on 127.0.0.1:"

def start(argv, env, cwd):
    return subprocess.Popen(["taskset", "-c", cpus] + argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, env=env, cwd=cwd)

def one_run(show):
    home = tempfile.mkdtemp(prefix="pexon-startup-")
    storage = os.path.join(home, "storage")
    os.makedirs(storage)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "PEXON_STORAGE_ROOT": storage,
           "PEXON_DEVICES": "stand-in", "PEXON_TCP_AUTH_TOKEN": "startup-times", "PEXON_PARENT_LIFELINE": "stdin"}
    argv = [engine] + (["--font-dir", fonts] if fonts else [])
    began = time.monotonic()
    proc = start(argv, env, storage)
    lines, pending, port_ms = [], b"", None
    deadline = began + 60
    try:
        while port_ms is None and time.monotonic() < deadline:
            ready, _, _ = select.select([proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                break
            chunk = os.read(proc.stdout.fileno(), 65536)
            now = (time.monotonic() - began) * 1e3
            if not chunk:
                break
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                text = line.decode("utf-8", "replace")
                lines.append((now, text))
                if text.startswith(PORT_LINE):
                    port_ms = now
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(home, ignore_errors=True)
    if show:
        previous = 0.0
        for at, text in lines:
            print("%8.1f ms %+8.1f  %s" % (at, at - previous, text[:150]))
            previous = at
    return port_ms

def floor():
    times = []
    for _ in range(max(runs, 5)):
        began = time.monotonic()
        subprocess.run(["taskset", "-c", cpus, "true"], check=True)
        times.append((time.monotonic() - began) * 1e3)
    return statistics.median(times)

results = []
for i in range(runs):
    if i == 0:
        print("Run 1, each line's time after exec and the gap since the line before:")
    results.append(one_run(i == 0))
ok = [r for r in results if r is not None]
print()
print("CPUs %s   load average: %s" % (cpus, " ".join(open("/proc/loadavg").read().split()[:3])))
print("exec to port line, ms: %s" % " ".join("%.1f" % r if r is not None else "none" for r in results))
if ok:
    base = floor()
    print("median %.1f ms   floor (exec of 'true' on the same CPUs) %.1f ms   ratio %.1f"
          % (statistics.median(ok), base, statistics.median(ok) / base if base > 0 else 0))
sys.exit(0 if len(ok) == len(results) else 1)
EOF
