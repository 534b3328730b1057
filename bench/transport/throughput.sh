#!/usr/bin/env bash
# End-to-end throughput of the delivery loop on loopback, against Postfix's smtp-sink, side by
# side with Postfix's smtp-source sending as many messages of the same size over one connection;
# then the peak memory of runs with a large and a small attachment (it must not grow with the
# attachment). Installs postfix on demand for the two tools only: no postfix daemon is started,
# and one that the install started is stopped again. Traffic stays on 127.0.0.1.
#
#   bench/transport/throughput.sh [BUILD_DIR]        (default: build/default)
#   RECIPIENTS=10000 ROUNDS=3 ATTACHMENT_MIB=100 ATTACHMENT_RECIPIENTS=100 bench/transport/throughput.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/default}
recipients=${RECIPIENTS:-10000}
attachmentMib=${ATTACHMENT_MIB:-100}
attachmentRecipients=${ATTACHMENT_RECIPIENTS:-100}

scripts/install-packages postfix time

if [ ! -x "$build/bench/transport/delivery_driver" ]; then
  [ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLET_BUILD_GUI=OFF >/dev/null
fi
cmake --build "$build" --target delivery_driver -- -j2 >/dev/null
driver="$build/bench/transport/delivery_driver"

work=$(mktemp -d)
sink=""
cleanup() {
  [ -n "$sink" ] && kill "$sink" 2>/dev/null && wait "$sink" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
sinkUser=()
[ "$(id -u)" = 0 ] && sinkUser=(-u nobody)   # smtp-sink will not run as root
smtp-sink "${sinkUser[@]}" 127.0.0.1:"$port" 256 &
sink=$!
for _ in $(seq 50); do
  /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1',$port),0.2)" 2>/dev/null && break
  sleep 0.1
done

field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p"; }
now() { date +%s.%N; }

# smtp-source: MESSAGES messages of BYTES bytes with RCPTS recipients each, one connection.
source_rate() {
  local messages=$1 bytes=$2 rcpts=$3 start end
  start=$(now)
  smtp-source -d -s 1 -m "$messages" -r "$rcpts" -l "$bytes" -f sender@bench.test -t user@sink.bench.test \
    127.0.0.1:"$port"
  end=$(now)
  /usr/bin/python3 -c "print(round($messages / ($end - $start)))"
}

# The machine may be shared: each side runs ROUNDS times, interleaved, and its best round counts.
rounds=${ROUNDS:-3}
best() { /usr/bin/python3 -c "import sys; print(max(float(x) for x in sys.argv[1:]))" "$@"; }
printf '%-14s %10s %8s %10s %16s %18s %7s\n' run recipients copies bytes/copy "quillet copies/s" "smtp-source msg/s" ratio
for mode in personalized batch; do
  rates=() references=()
  for _ in $(seq "$rounds"); do
    line=$("$driver" 127.0.0.1:"$port" "$mode" "$recipients")
    copies=$(field copies <<<"$line")
    bytes=$(field bytes_per_copy <<<"$line")
    rates+=("$(field copies_per_second <<<"$line")")
    rcpts=$(( (recipients + copies - 1) / copies ))
    references+=("$(source_rate "$copies" "$bytes" "$rcpts")")
  done
  rate=$(best "${rates[@]}")
  reference=$(best "${references[@]}")
  ratio=$(/usr/bin/python3 -c "print(f'{$rate / $reference:.2f}')")
  printf '%-14s %10s %8s %10s %16.0f %18.0f %7s\n' "$mode" "$recipients" "$copies" "$bytes" "$rate" "$reference" "$ratio"
done

# Peak memory with a large attachment, and with a small one for comparison.
echo
printf '%-22s %10s %14s %10s\n' "attachment run" recipients "peak RSS KiB" seconds
for mib in 1 "$attachmentMib"; do
  head -c $((mib * 1024 * 1024)) /dev/urandom > "$work/attachment.bin"
  start=$(now)
  /usr/bin/time -v -o "$work/time.txt" "$driver" 127.0.0.1:"$port" batch "$attachmentRecipients" \
    "$work/attachment.bin" >/dev/null
  end=$(now)
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  printf '%-22s %10s %14s %10.1f\n' "${mib} MiB attachment" "$attachmentRecipients" "$rss" \
    "$(/usr/bin/python3 -c "print($end - $start)")"
done
