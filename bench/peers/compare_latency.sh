#!/usr/bin/env bash
# Throughput across a round trip: RECIPIENTS personalized copies (W1 of make_workloads.py: a 2 KiB
# body, one recipient each) sent through a proxy of our own (delay_proxy.py) that delays each
# direction DELAY_MS milliseconds (5: a 10 ms round trip), to a sink that authenticates as a
# provider's submission server does (auth_sink.py: quillet pipelines only on a session that
# authenticated after EHLO, and smtp-sink takes no login), in one run:
#   quillet with "Connections" 1 and 5, each to a sink that lists PIPELINING and to one that does
#   not, so with and without pipelining;
#   smtp-source with 1 and 5 parallel sessions (-s), and nodemailer with a pool of 1 and of 5
#   connections, to the sink without PIPELINING (neither pipelines a message's commands).
# Every client runs ROUNDS times, interleaved in a rotating order; the table holds the medians of
# copies per second (messages over the wall time of the whole process) and each rate against
# quillet's over one lock-step connection. Each run's delivered count is checked at the sink.
# AUTH=none makes both sinks relays that take mail without a login (auth_sink.py --no-auth), as a
# local relay does: quillet, with no user name, then authenticates nowhere either.
#
#   bench/peers/compare_latency.sh [BUILD_DIR]     (default: build/default; builds the quillet target)
#   QUILLET=path/to/quillet ROUNDS=5 RECIPIENTS=500 DELAY_MS=20 AUTH=none bench/peers/compare_latency.sh
#
# Installs what is missing as compare.sh does; traffic stays on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
peers=$root/bench/peers
build=${1:-build/default}
rounds=${ROUNDS:-3}
recipients=${RECIPIENTS:-200}
delay=${DELAY_MS:-5}
limit=${RUN_LIMIT_SECONDS:-600}
sinkAuth=()
case ${AUTH:-login} in
  login) ;;
  none) sinkAuth=(--no-auth) ;;
  *) echo "AUTH is login or none" >&2; exit 2 ;;
esac
python=/usr/bin/python3

scripts/install-packages postfix time
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || scripts/install-packages nodejs npm
[ -d "$peers/node_modules/nodemailer" ] || (cd "$peers" && npm ci --no-audit --no-fund --loglevel=error)

if [ -z "${QUILLET:-}" ]; then
  made="built from $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo 'a tree outside git')"
  [ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target quillet -- -j2 >/dev/null
  QUILLET=$build/app/quillet
fi
quillet=$(realpath "$QUILLET")
made=${made:-"given as $quillet"}

work=$(mktemp -d)
children=()
cleanup() {
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { "$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 50); do
    "$python" -c "import socket; socket.create_connection(('127.0.0.1',$1),0.2)" 2>/dev/null && return
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  exit 1
}
# start_sink OUTPUT [OPTIONS...]: a sink behind a delaying proxy; prints the proxy's port.
start_sink() {
  local out=$1 port proxy
  shift
  port=$(free_port)
  "$python" "$peers/auth_sink.py" "$port" "${sinkAuth[@]}" "$@" >"$out" 2>&1 &
  children+=($!)
  wait_port "$port"
  proxy=$(free_port)
  "$python" "$peers/delay_proxy.py" "$proxy" "$port" --delay-ms "$delay" >/dev/null &
  children+=($!)
  wait_port "$proxy"
  echo "$proxy"
}
lockstepPort=$(start_sink "$work/sink.out")
pipelinedPort=$(start_sink "$work/sink-pipelined.out" --pipelining)
delivered() { sed -n 's/^mesg=\([0-9]*\)$/\1/p' "$1" | tail -n 1 | grep . || echo 0; }

"$python" "$peers/make_workloads.py" "$work" "$lockstepPort" --recipients "$recipients" --copies 1 \
  --attachment-mib 1 >/dev/null
sed "s/127\.0\.0\.1:$lockstepPort/127.0.0.1:$pipelinedPort/" "$work/w1.lst" >"$work/w1p.lst"
for n in 1 5; do
  mkdir -p "$work/config$n/Tavrix Software Inc."
  printf '[Settings]\nConnections=%s\n' "$n" >"$work/config$n/Tavrix Software Inc./Quillet.conf"
done

# run_client CLIENT: one timed run; appends "client seconds" to the results.
run_client() {
  local client=$1 sinkOut=$work/sink.out before after start end cmd
  case $client in
    quillet-1 | quillet-5)
      cmd=(env -i PATH="$PATH" HOME="$work" XDG_CONFIG_HOME="$work/config${client#quillet-}" "$quillet" w1.lst ./w1.csv w1.msg) ;;
    quillet-1-pipelined | quillet-5-pipelined)
      local n=${client#quillet-}
      n=${n%-pipelined}
      sinkOut=$work/sink-pipelined.out
      cmd=(env -i PATH="$PATH" HOME="$work" XDG_CONFIG_HOME="$work/config$n" "$quillet" w1p.lst ./w1.csv w1.msg) ;;
    smtp-source-1 | smtp-source-5)
      cmd=(smtp-source -d -s "${client#smtp-source-}" -m "$recipients" -r 1 -F source-w1.eml -f sender@bench.test
           -t user@sink.bench.test 127.0.0.1:"$lockstepPort") ;;
    nodemailer-1 | nodemailer-5)
      cmd=(node "$peers/nodemailer_driver.mjs" w1 127.0.0.1 "$lockstepPort" "$work" --pool "${client#nodemailer-}") ;;
  esac
  before=$(delivered "$sinkOut")
  start=$(date +%s.%N)
  if ! (cd "$work" && timeout "$limit" "${cmd[@]}" >"$work/client.log" 2>&1); then
    echo "$client failed:" >&2
    cat "$work/client.log" >&2
    exit 1
  fi
  end=$(date +%s.%N)
  after=$(delivered "$sinkOut")
  if [ $((after - before)) != "$recipients" ]; then
    echo "$client delivered $((after - before)) of $recipients messages" >&2
    exit 1
  fi
  echo "$client $("$python" -c "print($end - $start)")" | tee -a "$work/results.txt" >&2
}

clients=(quillet-1 quillet-1-pipelined quillet-5 quillet-5-pipelined smtp-source-1 smtp-source-5 nodemailer-1 nodemailer-5)
: >"$work/results.txt"
for round in $(seq "$rounds"); do
  for i in "${!clients[@]}"; do
    run_client "${clients[$(((i + round) % ${#clients[@]}))]}"
  done
  echo "round $round of $rounds done" >&2
done

echo "quillet $made; $(nproc) CPUs, Linux $(uname -r); postfix $(postconf -d -h mail_version 2>/dev/null)," \
  "node $(node --version), nodemailer $(node -p "require('$peers/node_modules/nodemailer/package.json').version")"
echo
"$python" - "$work/results.txt" "$rounds" "$recipients" "$delay" "${AUTH:-login}" <<'EOF'
import statistics, sys
path, rounds, recipients, delay, auth = sys.argv[1:]
runs = {}
for line in open(path):
    client, seconds = line.split()
    runs.setdefault(client, []).append(float(seconds))
rate = {c: int(recipients) / statistics.median(v) for c, v in runs.items()}
labels = {
    "quillet-1": "quillet, 1 connection, lock-step (sink without PIPELINING)",
    "quillet-1-pipelined": "quillet, 1 connection, pipelining",
    "quillet-5": "quillet, 5 connections, lock-step",
    "quillet-5-pipelined": "quillet, 5 connections, pipelining",
    "smtp-source-1": "smtp-source, 1 session",
    "smtp-source-5": "smtp-source -s 5",
    "nodemailer-1": "nodemailer, pool of 1",
    "nodemailer-5": "nodemailer, pool of 5",
}
if auth == "none":   # without a user name one connection says HELO, and so never pipelines
    labels["quillet-1-pipelined"] = "quillet, 1 connection, sink listing PIPELINING (HELO: lock-step)"
    labels["quillet-5-pipelined"] = "quillet, 5 connections, sink listing PIPELINING"
print(f"{recipients} personalized copies, {2 * float(delay):g} ms round trip, medians of {rounds} interleaved rounds,"
      f" sinks {'without a login' if auth == 'none' else 'with AUTH LOGIN'}\n")
print("| client | copies/s | ÷ quillet, 1 lock-step connection |")
print("|---|---:|---:|")
for client, label in labels.items():
    print(f"| {label} | {rate[client]:.0f} | {rate[client] / rate['quillet-1']:.2f}x |")
EOF
