#!/usr/bin/env bash
# Two quillet binaries in alternating pairs on the loopback workloads of compare.sh (W1 RECIPIENTS
# personalized copies, W2 RECIPIENTS addresses in copies of 25, W3 COPIES copies of an
# ATTACHMENT_MIB MiB attachment), against one smtp-sink without PIPELINING, sink and client on one
# CPU. Each pair runs both binaries back to back, in an order that alternates; the table holds the
# median wall time of each (whole process, start to exit), the median of the pairs' ratios, and
# the median peak RSS.
#
#   bench/peers/paired.sh BEFORE AFTER
#   PAIRS=15 RECIPIENTS=10000 COPIES=100 ATTACHMENT_MIB=10 PIN_CPU=1 bench/peers/paired.sh old/quillet new/quillet
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
[ $# = 2 ] || { echo "usage: bench/peers/paired.sh BEFORE AFTER" >&2; exit 2; }
binaries=("$(realpath "$1")" "$(realpath "$2")")
pairs=${PAIRS:-15}
recipients=${RECIPIENTS:-10000}
copies=${COPIES:-100}
attachmentMib=${ATTACHMENT_MIB:-10}
python=/usr/bin/python3
cpu=${PIN_CPU:-$(($(nproc) - 1))}
pin=()
[ "$cpu" = none ] || pin=(taskset -c "$cpu")

scripts/install-packages postfix time

. "$root/bench/peers/sink.sh"
port=$(free_port)
start_sink "$port" "$work/sink.out" -p
delivered() { delivered_in "$work/sink.out"; }

"$python" "$root/bench/peers/make_workloads.py" "$work" "$port" --recipients "$recipients" --copies "$copies" \
  --attachment-mib "$attachmentMib" >/dev/null
messages_of() { case $1 in w1) echo "$recipients" ;; w2) echo $(((recipients + 24) / 25)) ;; w3) echo "$copies" ;; esac; }
list_of() { case $1 in w1) echo ./w1.csv ;; w2) echo ./w2.txt ;; w3) echo ./w3.txt ;; esac; }

: >"$work/results.txt"
for pair in $(seq "$pairs"); do
  for w in w1 w2 w3; do
    for k in 0 1; do
      i=$(((k + pair) % 2))
      rm -rf "$work/home"
      mkdir -p "$work/home" "$work/config"
      before=$(delivered)
      start=$(date +%s.%N)
      (cd "$work" && env -i PATH="$PATH" HOME="$work/home" XDG_CONFIG_HOME="$work/config" \
        /usr/bin/time -v -o "$work/time.txt" "${pin[@]}" "${binaries[$i]}" "$w.lst" "$(list_of "$w")" "$w.msg" \
        >"$work/client.log" 2>&1) || { echo "binary $i failed on $w:" >&2; cat "$work/client.log" >&2; exit 1; }
      end=$(date +%s.%N)
      sleep 0.1
      [ $(($(delivered) - before)) = "$(messages_of "$w")" ] || { echo "binary $i: $w incomplete" >&2; exit 1; }
      rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
      echo "$pair $w $i $("$python" -c "print($end - $start)") $rss" | tee -a "$work/results.txt" >&2
    done
  done
done

echo "before: ${binaries[0]}"
echo "after: ${binaries[1]}"
echo "$pairs pairs; $(nproc) CPUs ($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1))"
echo
"$python" - "$work/results.txt" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    pair, w, i, seconds, rss = line.split()
    runs.setdefault((w, int(pair)), {})[int(i)] = (float(seconds), int(rss))
print("| workload | before, median s | after, median s | after ÷ before (median of pairs) | before RSS MiB | after RSS MiB |")
print("|---|---:|---:|---:|---:|---:|")
for w in ("w1", "w2", "w3"):
    pairs = [v for (wl, _), v in runs.items() if wl == w and len(v) == 2]
    med = lambda i, k: statistics.median(p[i][k] for p in pairs)
    ratio = statistics.median(p[1][0] / p[0][0] for p in pairs)
    print(f"| {w.upper()} | {med(0, 0):.3f} | {med(1, 0):.3f} | {ratio:.3f} | {med(0, 1) / 1024:.1f} | {med(1, 1) / 1024:.1f} |")
PY
