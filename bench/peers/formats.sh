#!/usr/bin/env bash
# W1 (RECIPIENTS personalized copies, one per row of FirstName;Email;City) with three bodies of
# about 2 KiB side by side: the plain text of compare.sh, the same letter as HTML (a table cell
# and a link's URL holding placeholders), and as Markdown (a table, an autolink, a link). One
# binary, against one smtp-sink without PIPELINING, sink and client on one CPU; the three run in
# an order that rotates each round. Prints the median wall time, copies a second and the peak RSS
# of each, and each formatted run's median ratio to the plain run of its round.
#
#   bench/peers/formats.sh QUILLET
#   ROUNDS=5 RECIPIENTS=10000 PIN_CPU=1 bench/peers/formats.sh build/default/app/quillet
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
[ $# = 1 ] || { echo "usage: bench/peers/formats.sh QUILLET" >&2; exit 2; }
binary=$(realpath "$1")
rounds=${ROUNDS:-5}
recipients=${RECIPIENTS:-10000}
python=/usr/bin/python3
cpu=${PIN_CPU:-$(($(nproc) - 1))}
pin=()
[ "$cpu" = none ] || pin=(taskset -c "$cpu")

scripts/install-packages postfix time

. "$root/bench/peers/sink.sh"
port=$(free_port)
start_sink "$port" "$work/sink.out" -p
delivered() { delivered_in "$work/sink.out"; }

"$python" "$root/bench/peers/make_workloads.py" "$work" "$port" --recipients "$recipients" --copies 1 \
  --attachment-mib 1 >/dev/null

# The formatted letters: the plain letter's header with the format line, its words in paragraphs.
"$python" - "$work" <<'PY'
import html, os, sys
folder = sys.argv[1]
plain = open(os.path.join(folder, "w1.msg"), newline="").read()
head, body = plain.split("\r\n\r\n", 1)
head = head.replace("X-dazed: 1", "Content-Type: %s\r\nX-dazed: 1")
lines = [l for l in body.split("\r\n")[4:-3] if l]
page = ("<html><head><title>Quarterly letter</title></head><body>\r\n<p>Dear FirstName,</p>\r\n"
        "<table><tr><th>Member</th><th>City</th></tr><tr><td>FirstName</td><td>City</td></tr></table>\r\n"
        + "".join(f"<p>{html.escape(l)}</p>\r\n" for l in lines[:-1])
        + '<p><a href="https://bench.test/letter?name=FirstName&amp;city=City">Read it online</a></p>\r\n'
        "<p>Kind regards,<br>The office</p>\r\n</body></html>\r\n")
markdown = ("Dear FirstName,\r\n\r\n| Member | City |\r\n|---|---|\r\n| FirstName | City |\r\n\r\n"
            + "".join(f"{l}\r\n\r\n" for l in lines[:-1])
            + "Read it at https://bench.test/letter or [online](https://bench.test/letter?name=FirstName&city=City).\r\n"
            "\r\nKind regards,  \r\nThe office\r\n")
for name, kind, text in (("w1html", "text/html", page), ("w1md", "text/markdown", markdown)):
    with open(os.path.join(folder, name + ".msg"), "w", newline="") as f:
        f.write(head % kind + "\r\n\r\n" + text)
    lst = open(os.path.join(folder, "w1.lst"), newline="").read().replace("w1.msg", name + ".msg")
    with open(os.path.join(folder, name + ".lst"), "w", newline="") as f:
        f.write(lst)
PY

kinds=(w1 w1html w1md)
: >"$work/results.txt"
for round in $(seq "$rounds"); do
  for k in 0 1 2; do
    w=${kinds[$(((k + round) % 3))]}
    rm -rf "$work/home"
    mkdir -p "$work/home" "$work/config"
    before=$(delivered)
    start=$(date +%s.%N)
    (cd "$work" && env -i PATH="$PATH" HOME="$work/home" XDG_CONFIG_HOME="$work/config" \
      /usr/bin/time -v -o "$work/time.txt" "${pin[@]}" "$binary" "$w.lst" ./w1.csv "$w.msg" \
      >"$work/client.log" 2>&1) || { echo "$w failed:" >&2; cat "$work/client.log" >&2; exit 1; }
    end=$(date +%s.%N)
    sleep 0.1
    [ $(($(delivered) - before)) = "$recipients" ] || { echo "$w incomplete" >&2; exit 1; }
    rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
    echo "$round $w $("$python" -c "print($end - $start)") $rss" | tee -a "$work/results.txt" >&2
  done
done

echo "binary: $binary"
echo "$rounds rounds of $recipients copies; $(nproc) CPUs ($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1))"
echo
"$python" - "$work/results.txt" "$recipients" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    r, w, seconds, rss = line.split()
    runs.setdefault(w, {})[int(r)] = (float(seconds), int(rss))
n = int(sys.argv[2])
print("| body | median s | copies/s | ÷ plain (median of rounds) | RSS MiB |")
print("|---|---:|---:|---:|---:|")
for w, label in (("w1", "plain"), ("w1html", "HTML"), ("w1md", "Markdown")):
    s = statistics.median(v[0] for v in runs[w].values())
    ratio = statistics.median(runs[w][r][0] / runs["w1"][r][0] for r in runs[w])
    rss = statistics.median(v[1] for v in runs[w].values()) / 1024
    print(f"| {label} | {s:.3f} | {n / s:,.0f} | {ratio:.2f} | {rss:.1f} |")
PY
