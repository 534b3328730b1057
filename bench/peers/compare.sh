#!/usr/bin/env bash
# Throughput and peak memory of quillet (unattended) and of three peers on the same workloads, in
# one run, on loopback against Postfix's smtp-sink:
#   W1 personalized: RECIPIENTS rows of a delimited table, one copy each, a 2 KiB body with two
#      placeholders;
#   W2 batch: RECIPIENTS addresses from a plain list, 25 per copy;
#   W3 attachment: COPIES copies, one recipient each, with the same ATTACHMENT_MIB MiB attachment.
# Peers: smtp-source (one session, the same message count, recipients per message and message
# size, sent from a file), Python's smtplib and nodemailer, each over one connection.
#
# The sink does not announce PIPELINING, so every client waits for each reply as quillet does;
# nodemailer, which pipelines when it may, also runs once a round against a second sink that
# announces it, and is shown apart (not counted as a peer).
#
# The sink and every client run on one CPU (PIN_CPU, default the last; PIN_CPU=none leaves the
# choice to the scheduler): on a small virtual machine a wake-up across CPUs can cost a good part
# of a millisecond, and each reply is one, so the same run took 0.45 s on one CPU and 5.7 s
# across two, and unpinned runs swung between the two as the scheduler placed the processes.
#
# Every client runs ROUNDS times per workload (W2, whose runs last about a tenth of a second, where
# one hiccup of the machine moves a run by half: W2_ROUNDS, three times as many), interleaved with
# the others in a rotating order; the table holds the medians. A rate is messages over the wall time of the whole process, start
# to exit; peak memory is the process's maximum resident set size. Ratios compare with the fastest
# peer of the workload (its rate, and its peak memory). Then quillet sends ATTACHMENT_CHECK_COPIES
# copies with a CHECK_MIB MiB attachment once, to show its peak memory does not follow the size.
#
#   bench/peers/compare.sh [BUILD_DIR]      (default: build/default; builds the quillet target)
#   QUILLET=path/to/quillet bench/peers/compare.sh      (takes that binary as it is)
#   ROUNDS=5 RECIPIENTS=10000 COPIES=100 ATTACHMENT_MIB=10 CHECK_MIB=100 PIN_CPU=1 bench/peers/compare.sh
#   WORKLOADS="w2" bench/peers/compare.sh       (only those workloads; the attachment check needs w3)
#
# Installs what is missing (postfix for smtp-sink and smtp-source, time, nodejs and npm, the
# nodemailer version pinned in package-lock.json); no postfix daemon is started, and one that the
# install started is stopped again. Traffic stays on 127.0.0.1; every client run has a time limit.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
peers=$root/bench/peers
build=${1:-build/default}
rounds=${ROUNDS:-5}
w2Rounds=${W2_ROUNDS:-$((3 * rounds))}
recipients=${RECIPIENTS:-10000}
copies=${COPIES:-100}
attachmentMib=${ATTACHMENT_MIB:-10}
checkMib=${CHECK_MIB:-100}
checkCopies=${ATTACHMENT_CHECK_COPIES:-5}
limit=${RUN_LIMIT_SECONDS:-900}
workloads=${WORKLOADS:-w1 w2 w3}
python=/usr/bin/python3
cpu=${PIN_CPU:-$(($(nproc) - 1))}
pin=()
[ "$cpu" = none ] || pin=(taskset -c "$cpu")

scripts/install-packages postfix time
# Node.js may come from elsewhere than Debian's packages; only a missing one is installed.
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || scripts/install-packages nodejs npm
[ -d "$peers/node_modules/nodemailer" ] || (cd "$peers" && npm ci --no-audit --no-fund --loglevel=error)

if [ -z "${QUILLET:-}" ]; then
  made="built from $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo 'a tree outside git')"
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$build" --target quillet -- -j2 >/dev/null
  QUILLET=$build/app/quillet
fi
quillet=$(realpath "$QUILLET")
made=${made:-"given as $quillet"}

work=$(mktemp -d)
sinks=()
cleanup() {
  for pid in "${sinks[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { "$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
sinkUser=()
[ "$(id -u)" = 0 ] && sinkUser=(-u nobody)   # smtp-sink will not run as root
# -c: counters on standard output, read back to check what each client delivered.
start_sink() {   # PORT OUTPUT [OPTIONS...]
  local port=$1 out=$2
  shift 2
  "${pin[@]}" smtp-sink -c "$@" "${sinkUser[@]}" 127.0.0.1:"$port" 1024 >"$out" 2>&1 &
  sinks+=($!)
  for _ in $(seq 50); do
    "$python" -c "import socket; socket.create_connection(('127.0.0.1',$port),0.2)" 2>/dev/null && return
    sleep 0.1
  done
  echo "smtp-sink did not start on port $port" >&2
  exit 1
}
port=$(free_port)
start_sink "$port" "$work/sink.out" -p
pipelinedPort=$(free_port)
start_sink "$pipelinedPort" "$work/sink-pipelined.out"
# The probes above count as sessions, not messages.
delivered() { tr '\r' '\n' <"$1" | sed -n 's/.*mesg=\([0-9]*\).*/\1/p' | tail -n 1; }

mkdir -p "$work/home" "$work/config"
"$python" "$peers/make_workloads.py" "$work" "$port" --recipients "$recipients" --copies "$copies" \
  --attachment-mib "$attachmentMib"

messages_of() { case $1 in w1) echo "$recipients" ;; w2) echo $(((recipients + 24) / 25)) ;; w3) echo "$copies" ;; esac; }
rcpts_of() { case $1 in w2) echo 25 ;; *) echo 1 ;; esac; }
list_of() { case $1 in w1) echo ./w1.csv ;; w2) echo ./w2.txt ;; w3) echo ./w3.txt ;; esac; }

# run_client WORKLOAD CLIENT: one timed run; appends "workload client seconds rss_kib" to results.
run_client() {
  local w=$1 client=$2 sinkOut=$work/sink.out clientPort=$port
  [ "$client" = nodemailer-pipelined ] && sinkOut=$work/sink-pipelined.out clientPort=$pipelinedPort
  local messages before after start end
  messages=$(messages_of "$w")
  local cmd
  case $client in
    quillet)
      cmd=(env -i PATH="$PATH" HOME="$work/home" XDG_CONFIG_HOME="$work/config" "$quillet" "$w.lst" "$(list_of "$w")" "$w.msg") ;;
    smtp-source)
      cmd=(smtp-source -d -s 1 -m "$messages" -r "$(rcpts_of "$w")" -F "source-$w.eml" -f sender@bench.test
           -t user@sink.bench.test 127.0.0.1:"$clientPort") ;;
    smtplib)
      cmd=("$python" "$peers/smtplib_driver.py" "$w" 127.0.0.1 "$clientPort" "$work") ;;
    nodemailer | nodemailer-pipelined)
      cmd=(node "$peers/nodemailer_driver.mjs" "$w" 127.0.0.1 "$clientPort" "$work") ;;
  esac
  before=$(delivered "$sinkOut")
  start=$(date +%s.%N)
  if ! (cd "$work" && timeout "$limit" /usr/bin/time -v -o "$work/time.txt" "${pin[@]}" "${cmd[@]}" >"$work/client.log" 2>&1); then
    echo "$client failed on $w:" >&2
    cat "$work/client.log" >&2
    exit 1
  fi
  end=$(date +%s.%N)
  after=$(delivered "$sinkOut")
  if [ $((after - before)) != "$messages" ]; then
    echo "$client delivered $((after - before)) of $messages messages on $w" >&2
    exit 1
  fi
  local rss
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  echo "$w $client $("$python" -c "print($end - $start)") $rss" | tee -a "$work/results.txt" >&2
}

clients=(quillet smtp-source smtplib nodemailer)
: >"$work/results.txt"
for w in $workloads; do
  n=$rounds
  [ "$w" = w2 ] && n=$w2Rounds
  for round in $(seq "$n"); do
    # A rotating order, so no client always follows the same one.
    for i in "${!clients[@]}"; do
      run_client "$w" "${clients[$(((i + round) % ${#clients[@]}))]}"
    done
    run_client "$w" nodemailer-pipelined
    echo "$w round $round of $n done" >&2
  done
done

# The attachment check: quillet alone, a larger attachment, its own list of recipients.
largeRss=0
if [[ " $workloads " == *" w3 "* ]]; then
head -c $((checkMib * 1024 * 1024)) /dev/urandom >"$work/large.bin"
sed 's/^attachment\.bin\r$/large.bin\r/' "$work/w3.msg" >"$work/large.msg"
head -n "$checkCopies" "$work/w2.txt" >"$work/large.txt"
sed 's/w3\.msg/large.msg/' "$work/w3.lst" >"$work/large.lst"
before=$(delivered "$work/sink.out")
(cd "$work" && env -i PATH="$PATH" HOME="$work/home" XDG_CONFIG_HOME="$work/config" \
  timeout "$limit" /usr/bin/time -v -o "$work/time.txt" "${pin[@]}" "$quillet" large.lst ./large.txt large.msg)
[ $(($(delivered "$work/sink.out") - before)) = "$checkCopies" ] || { echo "large attachment run incomplete" >&2; exit 1; }
largeRss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
fi

echo "quillet $made; $(nproc) CPUs" \
  "($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)), Linux $(uname -r)"
echo "postfix $(postconf -d -h mail_version 2>/dev/null), Python $("$python" -c 'import platform; print(platform.python_version())')," \
  "node $(node --version), nodemailer $(node -p "require('$peers/node_modules/nodemailer/package.json').version")"
echo
"$python" - "$work/results.txt" "$rounds $w2Rounds $rounds" "$recipients" "$copies" "$attachmentMib" \
  "$checkMib" "$checkCopies" "$largeRss" <<'EOF'
import statistics, sys
path, rounds, recipients, copies, mib, check_mib, check_copies, large_rss = sys.argv[1:]
messages = {"w1": int(recipients), "w2": (int(recipients) + 24) // 25, "w3": int(copies)}
names = {"w1": f"W1 personalized ({recipients} copies, 1 recipient each)",
         "w2": f"W2 batch ({messages['w2']} copies, 25 recipients each)",
         "w3": f"W3 attachment ({copies} copies, {mib} MiB attachment)"}
peers = ("smtp-source", "smtplib", "nodemailer")
runs = {}
for line in open(path):
    w, client, seconds, rss = line.split()
    runs.setdefault((w, client), []).append((float(seconds), int(rss)))

counts = {w: n for w, n in zip(("W1", "W2", "W3"), rounds.split()) if any(r[0] == w.lower() for r in runs)}
print("medians of interleaved rounds (" + ", ".join(f"{w}: {n}" for w, n in counts.items()) +
      "), sink and clients on one CPU\n")
print("| workload | client | messages/s | peak RSS (MiB) | rate ÷ fastest peer | RSS ÷ fastest peer's RSS |")
print("|---|---|---:|---:|---:|---:|")
for w in sorted({w for w, _ in runs}):
    median = {}
    for (wl, client), values in runs.items():
        if wl == w:
            seconds = statistics.median(v[0] for v in values)
            rss = statistics.median(v[1] for v in values) / 1024
            median[client] = (messages[w] / seconds, rss)
    fastest = max(peers, key=lambda c: median[c][0])
    for row, client in enumerate(("quillet",) + peers + ("nodemailer-pipelined",)):
        rate, rss = median[client]
        label = "nodemailer, PIPELINING offered (not a peer)" if client == "nodemailer-pipelined" else client
        print(f"| {names[w] if row == 0 else ''} | {label} | {rate:,.0f} | {rss:.1f} | "
              f"{rate / median[fastest][0]:.2f} | {rss / median[fastest][1]:.2f} |")
    source = median["smtp-source"][0]
    print(f"| | *quillet ÷ smtp-source* | *{median['quillet'][0] / source:.2f}* | | | |")
if int(large_rss):
    print(f"\nquillet, {check_copies} copies with a {check_mib} MiB attachment: peak RSS "
          f"{int(large_rss) / 1024:.1f} MiB")
EOF
