# Shell functions for the scripts that start the engine the way the desktop shell does; sourced.

# Prints the engine's command port once its output (file `$2`) has the port line; prints nothing
# when the engine (pid `$1`) ends first or `$3` tenths of a second pass.
engine_port() {
  local pid=$1 out=$2 tries=$3 port=""
  for _ in $(seq 1 "$tries"); do
    port=$(sed -nE 's/^the engine listens on 127\.0\.0\.1:([0-9]+)$/\1/p' "$out" | head -n 1)
    [[ -n "$port" ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$port"
}

# Sends one command (a JSON line, `$2`) to the engine's port `$1` and prints the reply.
engine_command() {
  exec 3<>"/dev/tcp/127.0.0.1/$1"
  printf '%s\n' "$2" >&3
  cat <&3 || true
  exec 3<&-
}
