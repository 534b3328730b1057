#!/usr/bin/env bash
# Throughput, peak memory and handshake cost of quillet over STARTTLS, side by side in one run with
# Python's smtplib (starttls()) and nodemailer (requireTLS), on loopback against tls_sink.cpp, a
# sink of our own (Postfix's smtp-sink has no TLS). The workload is compare.sh's W1 personalized:
# RECIPIENTS rows of a delimited table, one copy each, a 2 KiB body with two placeholders.
#
# Each round runs, in a rotating order: quillet with smtp+starttls://127.0.0.1:PORT, quillet with
# the plain 127.0.0.1:PORT (the same sink: it offers STARTTLS, a plain client does not take it),
# smtplib and nodemailer over STARTTLS, and smtplib and nodemailer in plain text for reference.
# After every run the sink's counters must show every copy taken, inside TLS exactly when the
# client was to use it. Then, per round:
#   - connect_driver (bench/tls) times the session's Connect alone, CONNECT_SESSIONS pairs of a
#     plain and a STARTTLS session in one process, plus the first STARTTLS session apart (it also
#     sets up the TLS library and reads the trust store);
#   - quillet sends ONE_COPY_RUNS single copies as whole processes, plain and STARTTLS in turn.
#
# As in compare.sh the sink and every client run on one CPU (PIN_CPU, default the last;
# PIN_CPU=none leaves the choice to the scheduler); the sink does not announce PIPELINING. A rate
# is copies over the wall time of the whole process; peak memory is the maximum resident set size.
# The table holds medians over the rounds. The sink's own CPU time per run is shown, to see that it
# is not what limits a client.
#
#   bench/peers/compare_tls.sh [BUILD_DIR]      (default: build/default; builds quillet and connect_driver)
#   QUILLET=path/to/quillet CONNECT_DRIVER=path/to/connect_driver bench/peers/compare_tls.sh
#   ROUNDS=5 RECIPIENTS=2000 CONNECT_SESSIONS=50 ONE_COPY_RUNS=5 PIN_CPU=1 bench/peers/compare_tls.sh
#
# Needs g++ and libssl-dev for the sink, the openssl command for the certificates
# (tests/servers/tls_certs.py); installs what else is missing (time, nodejs and npm, the
# nodemailer version pinned in package-lock.json). Traffic stays on 127.0.0.1; every client run
# has a time limit.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
peers=$root/bench/peers
build=${1:-build/default}
rounds=${ROUNDS:-5}
recipients=${RECIPIENTS:-2000}
connectSessions=${CONNECT_SESSIONS:-50}
oneCopyRuns=${ONE_COPY_RUNS:-5}
limit=${RUN_LIMIT_SECONDS:-900}
python=/usr/bin/python3
cpu=${PIN_CPU:-$(($(nproc) - 1))}
pin=()
[ "$cpu" = none ] || pin=(taskset -c "$cpu")

scripts/install-packages time
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || scripts/install-packages nodejs npm
[ -d "$peers/node_modules/nodemailer" ] || (cd "$peers" && npm ci --no-audit --no-fund --loglevel=error)

targets=()
[ -n "${QUILLET:-}" ] || targets+=(quillet)
[ -n "${CONNECT_DRIVER:-}" ] || targets+=(connect_driver)
if [ ${#targets[@]} -gt 0 ]; then
  made="built from $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo 'a tree outside git')"
  # Configured (again) when the build does not know bench/tls yet: the bench folders are globbed.
  grep -q connect_driver "$build/build.ninja" 2>/dev/null ||
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target "${targets[@]}" -- -j2 >/dev/null
fi
quillet=$(realpath "${QUILLET:-$build/app/quillet}")
connectDriver=$(realpath "${CONNECT_DRIVER:-$build/bench/tls/connect_driver}")
made=${made:-"given as $quillet"}

work=$(mktemp -d)
sink=""
cleanup() {
  [ -n "$sink" ] && kill "$sink" 2>/dev/null && wait "$sink" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$python" tests/servers/tls_certs.py "$work/certs" >/dev/null
ca=$work/certs/ca.pem
g++ -O2 -std=c++17 -pthread "$peers/tls_sink.cpp" -o "$work/tls_sink" -lssl -lcrypto

port=$("$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"${pin[@]}" "$work/tls_sink" "$port" "$work/certs/server.pem" "$work/certs/server.key" >"$work/sink.log" 2>&1 &
sink=$!
# The sink's counters: "messages secured sessions handshakes cpu_us".
counters() {
  "$python" - "$port" <<'EOF'
import socket, sys
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), 2) as s:
    f = s.makefile("rb")
    f.readline()
    s.sendall(b"XSTAT\r\nQUIT\r\n")
    fields = dict(item.split("=") for item in f.readline().decode().split()[1:])
    print(*(fields[k] for k in ("messages", "secured", "sessions", "handshakes", "cpu_us")))
EOF
}
for _ in $(seq 50); do
  counters >/dev/null 2>&1 && break
  sleep 0.1
done
counters >/dev/null || { echo "tls_sink did not start on port $port" >&2; cat "$work/sink.log" >&2; exit 1; }

mkdir -p "$work/home" "$work/config"
"$python" "$peers/make_workloads.py" "$work" "$port" --recipients "$recipients" --copies 1 --attachment-mib 0
# The list files name the server as 127.0.0.1:PORT:1; over STARTTLS with the scheme in front.
sed "s|^127\.0\.0\.1:|smtp+starttls://127.0.0.1:|" "$work/w1.lst" >"$work/w1-tls.lst"
head -n 3 "$work/w1.csv" >"$work/one.csv"
grep -q '^smtp+starttls://' "$work/w1-tls.lst" || { echo "no server line in w1.lst" >&2; exit 1; }

# run_client CLIENT COPIES: one timed run; appends
#   "CLIENT seconds rss_kib client_cpu_s sink_cpu_s" to results.txt (and shows it for a whole list).
run_client() {
  local client=$1 copies=$2 cmd list=./w1.csv tls=1
  case $client in
    *-plain) tls=0 ;;
  esac
  [ "$copies" = 1 ] && list=./one.csv
  local quilletEnv=(env -i PATH="$PATH" HOME="$work/home" XDG_CONFIG_HOME="$work/config" SSL_CERT_FILE="$ca")
  case $client in
    quillet-starttls | one-starttls) cmd=("${quilletEnv[@]}" "$quillet" w1-tls.lst "$list" w1.msg) ;;
    quillet-plain | one-plain) cmd=("${quilletEnv[@]}" "$quillet" w1.lst "$list" w1.msg) ;;
    smtplib-starttls) cmd=("$python" "$peers/smtplib_driver.py" w1 127.0.0.1 "$port" "$work" --starttls "$ca") ;;
    smtplib-plain) cmd=("$python" "$peers/smtplib_driver.py" w1 127.0.0.1 "$port" "$work") ;;
    nodemailer-starttls) cmd=(node "$peers/nodemailer_driver.mjs" w1 127.0.0.1 "$port" "$work" --starttls "$ca") ;;
    nodemailer-plain) cmd=(node "$peers/nodemailer_driver.mjs" w1 127.0.0.1 "$port" "$work") ;;
  esac
  local before after start end
  read -r -a before < <(counters)
  start=$(date +%s.%N)
  if ! (cd "$work" && timeout "$limit" /usr/bin/time -v -o "$work/time.txt" "${pin[@]}" "${cmd[@]}" >"$work/client.log" 2>&1); then
    echo "$client failed:" >&2
    cat "$work/client.log" >&2
    exit 1
  fi
  end=$(date +%s.%N)
  read -r -a after < <(counters)
  local taken=$((after[0] - before[0])) secured=$((after[1] - before[1])) handshakes=$((after[3] - before[3]))
  if [ "$taken" != "$copies" ] || [ "$secured" != $((tls * copies)) ] || [ "$handshakes" != "$tls" ]; then
    echo "$client: the sink took $taken of $copies copies, $secured inside TLS, after $handshakes handshakes" >&2
    exit 1
  fi
  "$python" - "$client" "$start" "$end" "$work/time.txt" "${before[4]}" "${after[4]}" <<'EOF' >"$work/run.txt"
import sys
client, start, end, path, sink_before, sink_after = sys.argv[1:]
fields = dict(line.strip().split(": ", 1) for line in open(path) if ": " in line)
cpu = float(fields["User time (seconds)"]) + float(fields["System time (seconds)"])
# The sink's time includes the counters' own connection, the same for every run.
print(client, f"{float(end) - float(start):.4f}", fields["Maximum resident set size (kbytes)"],
      f"{cpu:.2f}", f"{(int(sink_after) - int(sink_before)) / 1e6:.4f}")
EOF
  cat "$work/run.txt" >>"$work/results.txt"
  [ "$copies" = 1 ] || cat "$work/run.txt" >&2
}

clients=(quillet-starttls smtplib-starttls nodemailer-starttls quillet-plain smtplib-plain nodemailer-plain)
: >"$work/results.txt"
: >"$work/connect.txt"
for round in $(seq "$rounds"); do
  for i in "${!clients[@]}"; do
    run_client "${clients[$(((i + round) % ${#clients[@]}))]}" "$recipients"
  done
  SSL_CERT_FILE=$ca timeout "$limit" "${pin[@]}" "$connectDriver" 127.0.0.1:"$port" "$connectSessions" >>"$work/connect.txt"
  for _ in $(seq "$oneCopyRuns"); do
    if [ $((round % 2)) = 0 ]; then
      run_client one-plain 1
      run_client one-starttls 1
    else
      run_client one-starttls 1
      run_client one-plain 1
    fi
  done
  echo "round $round of $rounds done" >&2
done

echo "quillet $made; $(nproc) CPUs" \
  "($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)), Linux $(uname -r)"
echo "$(openssl version), Python $("$python" -c 'import platform, ssl; print(platform.python_version(), "with", ssl.OPENSSL_VERSION)')," \
  "node $(node --version) with OpenSSL $(node -p process.versions.openssl), nodemailer $(node -p "require('$peers/node_modules/nodemailer/package.json').version")"
echo "negotiated: $(openssl s_client -connect 127.0.0.1:"$port" -starttls smtp -CAfile "$ca" </dev/null 2>/dev/null |
  sed -n 's/^New, \(.*\), Cipher is \(.*\)$/\1, \2/p' | head -n 1), server key $(openssl x509 -in "$work/certs/server.pem" -noout -text |
  sed -n 's/.*Public Key Algorithm: //p' | head -n 1)"
echo
"$python" - "$work/results.txt" "$work/connect.txt" "$rounds" "$recipients" "$connectSessions" "$oneCopyRuns" <<'EOF'
import statistics, sys
results, connect, rounds, recipients, sessions, one_runs = sys.argv[1:]
recipients = int(recipients)
runs = {}
for line in open(results):
    client, seconds, rss, cpu, sink_cpu = line.split()
    runs.setdefault(client, []).append((float(seconds), int(rss), float(cpu), float(sink_cpu)))
median = lambda values: statistics.median(values)

def row(client):
    values = runs[client]
    seconds = median(v[0] for v in values)
    return {"rate": recipients / seconds, "seconds": seconds, "rss": median(v[1] for v in values),
            "cpu": median(v[2] for v in values), "sink": median(v[3] for v in values),
            "spread": (recipients / max(v[0] for v in values), recipients / min(v[0] for v in values))}

print(f"medians of {rounds} interleaved rounds, W1 personalized ({recipients} copies, 1 recipient each),"
      " sink and clients on one CPU\n")
print("| client | copies/s | slowest–fastest run (copies/s) | peak RSS (MiB) | client CPU (s) | sink CPU (s) |")
print("|---|---:|---:|---:|---:|---:|")
table = {c: row(c) for c in ("quillet-starttls", "smtplib-starttls", "nodemailer-starttls",
                             "quillet-plain", "smtplib-plain", "nodemailer-plain")}
labels = {"quillet-starttls": "quillet, STARTTLS", "smtplib-starttls": "smtplib, starttls()",
          "nodemailer-starttls": "nodemailer, requireTLS", "quillet-plain": "quillet, plain",
          "smtplib-plain": "smtplib, plain", "nodemailer-plain": "nodemailer, plain"}
for client, r in table.items():
    print(f"| {labels[client]} | {r['rate']:,.0f} | {r['spread'][0]:,.0f}–{r['spread'][1]:,.0f} | "
          f"{r['rss'] / 1024:.1f} | {r['cpu']:.2f} | {r['sink']:.3f} |")

q, s, n, p = (table[c] for c in ("quillet-starttls", "smtplib-starttls", "nodemailer-starttls", "quillet-plain"))
print()
print("| figure | value |")
print("|---|---:|")
print(f"| quillet over STARTTLS ÷ smtplib over STARTTLS | {q['rate'] / s['rate']:.1f} |")
print(f"| quillet over STARTTLS ÷ nodemailer over STARTTLS | {q['rate'] / n['rate']:.1f} |")
print(f"| quillet over STARTTLS ÷ quillet plain (rate) | {q['rate'] / p['rate']:.2f} |")
rss = {c: sorted(v[1] for v in runs[c]) for c in ("quillet-plain", "quillet-starttls")}
print(f"| quillet peak RSS, plain ({recipients} copies) | {p['rss']:,.0f} KiB "
      f"({rss['quillet-plain'][0]:,}–{rss['quillet-plain'][-1]:,}) |")
print(f"| quillet peak RSS, STARTTLS ({recipients} copies) | {q['rss']:,.0f} KiB "
      f"({rss['quillet-starttls'][0]:,}–{rss['quillet-starttls'][-1]:,}) |")
print(f"| difference | {q['rss'] - p['rss']:,.0f} KiB ({(q['rss'] - p['rss']) / 1024:.2f} MiB) |")

samples = {}
for line in open(connect):
    kind, millis = line.split()
    samples.setdefault(kind, []).append(float(millis))
plain, tls, cold = (median(samples[k]) for k in ("plain", "starttls", "cold"))
pairs = [b - a for a, b in zip(samples["plain"], samples["starttls"])]
print(f"| Connect, plain ({len(samples['plain'])} sessions) | {plain:.2f} ms |")
print(f"| Connect, STARTTLS ({len(samples['starttls'])} sessions) | {tls:.2f} ms |")
q1, _, q3 = statistics.quantiles(pairs, n=4)
print(f"| handshake cost per session: STARTTLS − plain, median of pairs | {median(pairs):.2f} ms "
      f"(quartiles {q1:.2f}–{q3:.2f}) |")
print(f"| first STARTTLS Connect of a process ({len(samples['cold'])} processes) | {cold:.2f} ms |")
one = {c: [v for v in runs[c]] for c in ("one-plain", "one-starttls")}
op, ot = (median(v[0] for v in one[c]) * 1000 for c in ("one-plain", "one-starttls"))
print(f"| one copy, whole process: plain / STARTTLS ({len(one['one-plain'])} runs each) | {op:.1f} ms / {ot:.1f} ms |")
print(f"| one copy, whole process: difference | {ot - op:.1f} ms |")
rp, rt = (median(v[1] for v in one[c]) for c in ("one-plain", "one-starttls"))
print(f"| one copy, peak RSS plain / STARTTLS | {rp:,.0f} / {rt:,.0f} KiB (difference {rt - rp:,.0f} KiB) |")
print(f"| sink CPU per copy: quillet STARTTLS / plain | {q['sink'] / recipients * 1e6:.0f} / "
      f"{p['sink'] / recipients * 1e6:.0f} µs |")
EOF
