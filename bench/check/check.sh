#!/usr/bin/env bash
# Time and peak memory of the check before sending: `quillet --check` on a recipient table of
# RECIPIENTS rows across DOMAINS distinct domains, against a real DNS server on loopback (unbound
# serving local data, tests/servers/local_dns.py). Nine domains in ten have an MX, one in twenty
# does not exist and one in twenty has a null MX, so the undeliverable list is written too. Every
# run is checked: the summary's counts and the number of addresses listed.
#
#   bench/check/check.sh [BINARY]                         default build/default/app/quillet
#   SIZES="100000:20000 10000:2000" bench/check/check.sh  RECIPIENTS:DOMAINS pairs
#
# Wall time is the whole process; peak resident set from /usr/bin/time. Prints a Markdown table.
set -euo pipefail
cd "$(dirname "$0")/../.."
binary=$(realpath "${1:-build/default/app/quillet}")
sizes=${SIZES:-10000:2000 100000:20000}

scripts/install-packages unbound time >/dev/null
. bench/servers.sh

# Every name under ok.test has an MX, every one under nullmx.test a null MX (a redirect zone
# answers for all names below it); names under gone.test do not exist.
cat >"$work/zone.conf" <<'EOF'
  local-zone: "ok.test." redirect
  local-data: "ok.test. MX 10 mx.example.net."
  local-zone: "nullmx.test." redirect
  local-data: "nullmx.test. MX 0 ."
  local-data: 'sender.test. TXT "v=spf1 ip4:192.0.2.0/24 -all"'
  local-data: '_dmarc.sender.test. TXT "v=DMARC1; p=none"'
EOF
start_server "$work" local_dns.py --folder "$work/dns" --zone "$work/zone.conf"

echo "| recipients | domains | wall time (s) | peak RSS (MiB) | domains/s |"
echo "|---:|---:|---:|---:|---:|"
for size in $sizes; do
  recipients=${size%%:*} domains=${size##*:}
  run=$work/$recipients
  mkdir -p "$run/home"
  "$python" - "$run/members.csv" "$recipients" "$domains" <<'EOF'
import sys
path, recipients, domains = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def domain(d):
    return f"d{d}.gone.test" if d % 20 == 0 else f"d{d}.nullmx.test" if d % 20 == 1 else f"d{d}.ok.test"
with open(path, "w") as f:
    f.write("Delimiter=;\r\nName;E-Mail\r\n")
    for i in range(recipients):
        f.write(f"Member {i};member{i}@{domain(i % domains)}\r\n")
EOF
  printf 'From: News <news@sender.test>\r\nTo: \r\nSubject: News\r\n\r\nHello Name\r\n' >"$run/news.msg"
  printf '0\r\n127.0.0.1:25\r\n127.0.0.1\r\nnews\r\nx\r\n%s\r\n' "$run/news.msg" >"$run/bench.lst"
  status=0
  /usr/bin/time -f "%e %M" -o "$run/time" env -i PATH=/usr/bin:/bin HOME="$run/home" QUILLET_DNS="127.0.0.1@$port" \
    "$binary" --check "$run/bench.lst" "$run/members.csv" news >"$run/out" 2>"$run/err" || status=$?
  bad=$(((domains + 19) / 20 + (domains + 18) / 20))
  summary="Checked: 2 OK, 0 WARN, $bad FAIL; $recipients recipient(s) at $domains domain(s)."
  [ "$status" = 2 ] && grep -qF "$summary" "$run/out" ||
    { echo "status $status, unexpected summary:" >&2; tail -3 "$run/out" "$run/err" >&2; exit 1; }
  listed=$(cat "$run"/home/.local/state/quillet/check-*.undeliverable.txt | wc -l)
  expected=$("$python" -c "r,d=$recipients,$domains; print(sum(1 for i in range(r) if (i % d) % 20 in (0, 1)))")
  [ "$listed" = "$expected" ] || { echo "listed $listed addresses, expected $expected" >&2; exit 1; }
  read -r seconds kib < <(tail -n 1 "$run/time")
  awk -v r="$recipients" -v d="$domains" -v s="$seconds" -v k="$kib" \
    'BEGIN { printf "| %d | %d | %.2f | %.1f | %.0f |\n", r, d, s, k / 1024, d / (s > 0 ? s : 0.01) }'
done
