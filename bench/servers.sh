# bench/servers.sh: what the whole-program benches that run a test server share. Sourced from the
# repository root: sets python, a scratch folder `work` removed at exit with the server, and
# start_server/stop_server.
python=/usr/bin/python3
work=$(mktemp -d)
server=""
cleanup() {
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# start_server FOLDER SCRIPT ARGS...: runs tests/servers/SCRIPT until its standard input closes
# (a FIFO in FOLDER held open on descriptor 3) and sets `port` to the port it prints; exits with
# its output when it prints none.
start_server() {
  local folder=$1 script=$2
  shift 2
  mkfifo "$folder/hold"
  "$python" "tests/servers/$script" "$@" <"$folder/hold" >"$folder/port" 2>"$folder/server.err" &
  server=$!
  exec 3>"$folder/hold"
  for _ in $(seq 1 600); do grep -q "^PORT\|^ERROR" "$folder/port" 2>/dev/null && break; sleep 0.1; done
  port=$(sed -n 's/^PORT //p' "$folder/port")
  [ -n "$port" ] || { cat "$folder/port" "$folder/server.err" >&2; exit 1; }
}

# stop_server: closes the server's standard input and waits for it to end.
stop_server() {
  exec 3>&-
  wait "$server" 2>/dev/null || true
  server=""
}
