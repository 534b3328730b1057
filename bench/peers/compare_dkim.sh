#!/usr/bin/env bash
# The cost of DKIM signing on W1 (RECIPIENTS personalized copies, one recipient each, the 2 KiB
# body of compare.sh) against Postfix's smtp-sink without PIPELINING, sink and clients on one CPU:
# quillet unsigned, signed with an Ed25519 key and with an RSA-2048 key (the DKIM settings in its
# settings file), and nodemailer over one connection unsigned and with its own DKIM signing by the
# same RSA key (nodemailer pinned in package-lock.json). Every client runs ROUNDS times, interleaved
# in a rotating order; the table holds the median rate (copies over the wall time of the whole
# process), the client's median CPU time (user and system, from /usr/bin/time: on a busy machine
# the steadier figure) and the ratios to quillet's unsigned run.
#
# WORKLOAD=w3 runs W3 instead: COPIES copies (100) of a 1 MiB attachment, one recipient each and
# not personalized, so every copy's body is the same.
#
#   bench/peers/compare_dkim.sh [BUILD_DIR]      (default: build/default; builds the quillet target)
#   ROUNDS=5 RECIPIENTS=10000 PIN_CPU=1 QUILLET=path/to/quillet bench/peers/compare_dkim.sh
#   WORKLOAD=w3 COPIES=100 bench/peers/compare_dkim.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
peers=$root/bench/peers
build=${1:-build/default}
rounds=${ROUNDS:-5}
recipients=${RECIPIENTS:-10000}
workload=${WORKLOAD:-w1}
copies=${COPIES:-100}
case $workload in
  w1) list=./w1.csv messages=$recipients ;;
  w3) list=./w3.txt messages=$copies ;;
  *) echo "WORKLOAD is w1 or w3" >&2; exit 2 ;;
esac
python=/usr/bin/python3
cpu=${PIN_CPU:-$(($(nproc) - 1))}
pin=()
[ "$cpu" = none ] || pin=(taskset -c "$cpu")

scripts/install-packages postfix openssl time
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || scripts/install-packages nodejs npm
[ -d "$peers/node_modules/nodemailer" ] || (cd "$peers" && npm ci --no-audit --no-fund --loglevel=error)
if [ -z "${QUILLET:-}" ]; then
  cmake --build "$build" --target quillet -- -j2 >/dev/null
  QUILLET=$build/app/quillet
fi
quillet=$(realpath "$QUILLET")

. "$peers/sink.sh"
port=$(free_port)
start_sink "$port" "$work/sink.out" -p
delivered() { delivered_in "$work/sink.out"; }
"$python" "$peers/make_workloads.py" "$work" "$port" --recipients "$recipients" --copies "$copies" --attachment-mib 1 >/dev/null

(umask 077 && cd "$work" &&
  openssl genpkey -algorithm ed25519 -out ed25519.pem 2>/dev/null &&
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem 2>/dev/null)
# One settings folder per quillet client; the workloads' sender is sender@bench.test.
for kind in plain ed25519 rsa; do
  mkdir -p "$work/config-$kind/Tavrix Software Inc." "$work/home"
  settings="[Settings]\n"
  [ "$kind" = plain ] || settings+="DKIM%20domain=bench.test\nDKIM%20selector=b1\nDKIM%20key%20file=$work/$kind.pem\n"
  printf "%b" "$settings" >"$work/config-$kind/Tavrix Software Inc./Quillet.conf"
done

clients=(quillet-plain quillet-ed25519 quillet-rsa nodemailer-plain nodemailer-rsa)
: >"$work/results.txt"
for round in $(seq "$rounds"); do
  for k in "${!clients[@]}"; do
    client=${clients[$(((k + round) % ${#clients[@]}))]}
    case $client in
      quillet-*)
        cmd=(env -i PATH="$PATH" HOME="$work/home" XDG_CONFIG_HOME="$work/config-${client#quillet-}" "$quillet" "$workload.lst" "$list" "$workload.msg") ;;
      nodemailer-plain)
        cmd=(node "$peers/nodemailer_driver.mjs" "$workload" 127.0.0.1 "$port" "$work") ;;
      nodemailer-rsa)
        cmd=(node "$peers/nodemailer_driver.mjs" "$workload" 127.0.0.1 "$port" "$work" --dkim "$work/rsa.pem" bench.test b1) ;;
    esac
    before=$(delivered)
    start=$(date +%s.%N)
    (cd "$work" && timeout 900 /usr/bin/time -f "%U %S" -o "$work/cpu.txt" "${pin[@]}" "${cmd[@]}" >"$work/client.log" 2>&1) ||
      { echo "$client failed:" >&2; cat "$work/client.log" >&2; exit 1; }
    end=$(date +%s.%N)
    sleep 0.1
    [ $(($(delivered) - before)) = "$messages" ] || { echo "$client: $workload incomplete" >&2; exit 1; }
    echo "$client $start $end $(cat "$work/cpu.txt")" >>"$work/results.txt"
  done
done

echo "$workload, $messages copies, $rounds rounds; quillet $quillet; nodemailer $(node -p "require('$peers/node_modules/nodemailer/package.json').version"); CPU ${cpu}"
"$python" - "$work/results.txt" "$messages" "${clients[@]}" <<'PY'
import statistics, sys
path, copies, clients = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
times, cpu = {}, {}
for line in open(path):
    client, start, end, user, system = line.split()
    times.setdefault(client, []).append(float(end) - float(start))
    cpu.setdefault(client, []).append(float(user) + float(system))
rate = {c: copies / statistics.median(times[c]) for c in clients}
cpuRate = {c: copies / statistics.median(cpu[c]) for c in clients}
print("| client | median s | copies/s | of quillet unsigned | client CPU s | copies per client CPU s | of quillet unsigned |")
print("|---|---:|---:|---:|---:|---:|---:|")
for c in clients:
    print(f"| {c} | {statistics.median(times[c]):.3f} | {rate[c]:,.0f} | {rate[c] / rate['quillet-plain']:.2f} "
          f"| {statistics.median(cpu[c]):.2f} | {cpuRate[c]:,.0f} | {cpuRate[c] / cpuRate['quillet-plain']:.2f} |")
PY
