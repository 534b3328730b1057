# Sourced by the benchmark scripts: Postfix's smtp-sink on loopback, pinned like the clients.
# Needs `python` and `pin` set; sets `work` (a scratch folder, removed on exit) and `sink` (the
# sink's process id).

# A scratch folder in `work`, removed on exit with the sink still running (the sink's exit
# status must not stop the cleanup under set -e).
work=$(mktemp -d)
sink=""
cleanup() {
  [ -z "$sink" ] || { kill "$sink" 2>/dev/null && wait "$sink" 2>/dev/null; } || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { "$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# start_sink PORT OUTPUT [OPTIONS...]: counters (-c) on OUTPUT; returns once the sink listens.
start_sink() {
  local port=$1 out=$2
  shift 2
  local user=()
  [ "$(id -u)" = 0 ] && user=(-u nobody)   # smtp-sink will not run as root
  "${pin[@]}" smtp-sink -c "$@" "${user[@]}" 127.0.0.1:"$port" 1024 >"$out" 2>&1 &
  sink=$!
  for _ in $(seq 50); do
    "$python" -c "import socket; socket.create_connection(('127.0.0.1',$port),0.2)" 2>/dev/null && return
    sleep 0.1
  done
  echo "smtp-sink did not start on port $port" >&2
  exit 1
}

# The sink's count of messages so far, from its counters in OUTPUT.
delivered_in() { tr '\r' '\n' <"$1" | sed -n 's/.*mesg=\([0-9]*\).*/\1/p' | tail -n 1; }
