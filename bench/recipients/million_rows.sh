#!/usr/bin/env bash
# Peak memory and wall time of a personalized run of a large recipient table, unattended, to
# Postfix's smtp-sink on loopback: ROWS rows of three short columns (FirstName;Email;City, W1 of
# bench/peers/make_workloads.py: a 2 KiB body with two placeholders, one copy a row), with
# "Discard duplicates" on (the default) and off, for each quillet binary given.
#
#   bench/recipients/million_rows.sh BINARY...        (each: LABEL=path/to/quillet, or a path)
#   ROWS="100000 1000000" ROUNDS=1 PIN_CPU=1 bench/recipients/million_rows.sh before=/old/quillet after=build/default/app/quillet
#
# A run's peak resident set comes from /usr/bin/time -v, its wall time is the whole process from
# start to exit; each figure is the median of ROUNDS runs, the binaries taking turns. The sink and
# the client share one CPU (PIN_CPU, default the last; none: the scheduler's choice), as in
# bench/peers/compare.sh. Every run is checked: the sink must have received one message a row.
# The journal of each run (about 140 bytes a copy) is removed after it. Prints a Markdown table.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
[ $# -gt 0 ] || set -- "after=build/default/app/quillet"
rows=${ROWS:-100000 1000000}
rounds=${ROUNDS:-1}
limit=${RUN_LIMIT_SECONDS:-1800}
python=/usr/bin/python3
cpu=${PIN_CPU:-$(($(nproc) - 1))}
pin=()
[ "$cpu" = none ] || pin=(taskset -c "$cpu")

scripts/install-packages postfix time

labels=() binaries=()
for arg in "$@"; do
  case $arg in
    *=*) labels+=("${arg%%=*}"); binaries+=("$(realpath "${arg#*=}")") ;;
    *) labels+=("$(basename "$(dirname "$(dirname "$arg")")")"); binaries+=("$(realpath "$arg")") ;;
  esac
done

. "$root/bench/peers/sink.sh"
port=$(free_port)
start_sink "$port" "$work/sink.out"
delivered() { delivered_in "$work/sink.out"; }

: >"$work/results.txt"
for n in $rows; do
  mkdir -p "$work/$n"
  "$python" "$root/bench/peers/make_workloads.py" "$work/$n" "$port" --recipients "$n" --copies 1 \
    --attachment-mib 1 >/dev/null
  for discard in 1 0; do
    config=$work/config-$discard/"Tavrix Software Inc."
    mkdir -p "$config"
    printf '[Settings]\nDiscard%%20duplicates=%s\n' "$discard" >"$config/Quillet.conf"
    for round in $(seq "$rounds"); do
      for i in "${!binaries[@]}"; do
        # Binaries take turns, starting one further each round.
        j=$(((i + round) % ${#binaries[@]}))
        rm -rf "$work/home"
        mkdir -p "$work/home"
        before=$(delivered)
        start=$(date +%s.%N)
        if ! (cd "$work/$n" && env -i PATH="$PATH" HOME="$work/home" XDG_CONFIG_HOME="$work/config-$discard" \
              timeout "$limit" /usr/bin/time -v -o "$work/time.txt" "${pin[@]}" "${binaries[$j]}" w1.lst ./w1.csv w1.msg \
              >"$work/client.log" 2>&1); then
          echo "${labels[$j]} failed on $n rows:" >&2
          cat "$work/client.log" >&2
          exit 1
        fi
        end=$(date +%s.%N)
        sleep 0.2   # the sink's counter line follows the last message
        got=$(($(delivered) - before))
        [ "$got" = "$n" ] || { echo "${labels[$j]} delivered $got of $n messages" >&2; exit 1; }
        rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
        echo "$n $discard ${labels[$j]} $("$python" -c "print($end - $start)") $rss" | tee -a "$work/results.txt" >&2
      done
    done
  done
done

echo "$(nproc) CPUs ($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)), Linux $(uname -r)"
echo
"$python" - "$work/results.txt" "${labels[@]}" <<'PY'
import statistics, sys
path, labels = sys.argv[1], sys.argv[2:]
runs = {}
for line in open(path):
    n, discard, label, seconds, rss = line.split()
    runs.setdefault((int(n), discard, label), []).append((float(seconds), int(rss)))
print("| rows | Discard duplicates | " + " | ".join(f"{l}: peak RSS MiB | {l}: s | {l}: copies/s" for l in labels) + " |")
print("|---:|---|" + "---:|---:|---:|" * len(labels))
for n, discard in sorted({(n, d) for n, d, _ in runs}, key=lambda k: (k[0], -int(k[1]))):
    cells = []
    for l in labels:
        values = runs[(n, discard, l)]
        seconds = statistics.median(v[0] for v in values)
        rss = statistics.median(v[1] for v in values) / 1024
        cells.append(f"{rss:.1f} | {seconds:.1f} | {n / seconds:,.0f}")
    print(f"| {n:,} | {'on' if discard == '1' else 'off'} | " + " | ".join(cells) + " |")
PY
