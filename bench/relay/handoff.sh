#!/usr/bin/env bash
# How fast quillet hands a personalized run to a real mail transfer agent, against sending it
# straight to a sink: COPIES copies (default 3000) of a short personalized text, each way ROUNDS
# times (default 3), interleaved; the median whole-process rate of each.
#   direct    quillet -> Postfix's smtp-sink (what the run costs when the far end takes it at once)
#   relay     quillet -> a private Postfix smtpd on loopback, which queues every copy
#   sendmail  quillet -> Postfix's own sendmail, once per copy, through the local mail system path
# The Postfix is tests/servers/submission_server.py --relay (private folder, relaying to a sink
# in that script); how long Postfix then takes to pass the queue on is printed apart, as the
# queue's own rate. Needs root (Postfix's master does). Nothing of the system's mail setup is used.
#
#   bench/relay/handoff.sh [BUILD_DIR]      (default build/default; builds quillet and its provider)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${1:-build/default}
copies=${COPIES:-3000}
rounds=${ROUNDS:-3}
scripts/install-packages postfix python3-aiosmtpd bc >/dev/null
cmake --build "$build" --target quillet quillet_mapi >/dev/null
quillet=$root/$build/app/quillet

work=$(mktemp -d /tmp/quillet-handoff-XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/relay" "$work/run"
# The relay lives while its standard input is open.
mkfifo "$work/relay.in"
/usr/bin/python3 tests/servers/submission_server.py --relay --folder "$work/relay" <"$work/relay.in" >"$work/relay.out" 2>"$work/relay.err" &
pids+=($!)
exec 3>"$work/relay.in"
for _ in $(seq 100); do grep -q '^PORT' "$work/relay.out" && break; sleep 0.1; done
relayPort=$(awk '/^PORT/{print $2}' "$work/relay.out")
[ -n "$relayPort" ] || { cat "$work/relay.out" "$work/relay.err" >&2; exit 1; }

sinkPort=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
smtp-sink -u nobody 127.0.0.1:"$sinkPort" 1024 >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1',$sinkPort),0.2)" 2>/dev/null && break
  sleep 0.1
done

cd "$work/run"
printf 'From: Club <club@example.test>\r\nTo: \r\nSubject: News\r\n\r\n\r\n\r\nDear member Number,\r\nthe club meets on Friday.\r\n' >news.msg
{
  printf 'Delimiter=,\r\nEmail,Number\r\n'
  for i in $(seq "$copies"); do printf 'm%d@relay.test,%d\r\n' "$i" "$i"; done
} >members.csv
printf '0\r\n127.0.0.1:%s\r\n127.0.0.1\r\nclub\r\nx\r\nnews.msg' "$sinkPort" >direct.lst
printf '0\r\n127.0.0.1:%s\r\n127.0.0.1\r\nclub\r\nx\r\nnews.msg' "$relayPort" >relay.lst
printf '1\r\n127.0.0.1\r\n127.0.0.1\r\nclub\r\nx\r\nnews.msg' >sendmail.lst

queued() { find "$work/relay/mail" -name '*.json' 2>/dev/null | wc -l; }
declare -A rates
for round in $(seq "$rounds"); do
  for way in direct relay sendmail; do
    before=$(queued)
    start=$(date +%s.%N)
    env -i PATH=/usr/bin:/bin:/usr/sbin HOME="$work/run" XDG_CONFIG_HOME="$work/run/config" \
      QUILLET_SENDMAIL="/usr/sbin/sendmail -C $work/relay/postfix-conf" \
      "$quillet" "$way.lst" ./members.csv news
    end=$(date +%s.%N)
    rates[$way]+="$(echo "$copies / ($end - $start)" | bc -l) "
    if [ "$way" != direct ]; then
      # The queue passes the copies on by itself; its rate is Postfix's, not quillet's.
      while [ "$(queued)" -lt $((before + copies)) ]; do sleep 0.2; done
      drained=$(date +%s.%N)
      rates[$way-queue]+="$(echo "$copies / ($drained - $start)" | bc -l) "
    fi
  done
done

median() { tr ' ' '\n' | grep . | sort -g | awk '{a[NR]=$1} END {printf "%.0f", a[int((NR+1)/2)]}'; }
echo "copies=$copies rounds=$rounds (median of whole-process rates, copies/s)"
printf '%-10s %12s %22s\n' way "handed over" "through the queue"
for way in direct relay sendmail; do
  q=-
  [ "$way" = direct ] || q=$(median <<<"${rates[$way-queue]}")
  printf '%-10s %12s %22s\n' "$way" "$(median <<<"${rates[$way]}")" "$q"
done
