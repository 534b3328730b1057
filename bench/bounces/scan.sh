#!/usr/bin/env bash
# Time and peak memory of a bounce scan: `quillet --bounces` over a real Dovecot mailbox on
# loopback (tests/servers/pop3_server.py) holding MESSAGES messages of which a fifth are delivery
# status notifications (bench/bounces/make_mailbox.py) answering a run whose journal is in place,
# for each size given. The scan reads every message and the journal, lists every bounce, deletes
# every report; each run is checked (the summary's figures, the list's lines, the messages left).
# Memory must not grow with the mailbox beyond the reports it keeps: compare the sizes.
#
#   bench/bounces/scan.sh [BINARY]                  default build/default/app/quillet
#   SIZES="1000 10000" bench/bounces/scan.sh
#
# Wall time is the whole process; peak resident set from /usr/bin/time. Prints a Markdown table.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
binary=$(realpath "${1:-build/default/app/quillet}")
sizes=${SIZES:-1000 10000}

scripts/install-packages dovecot-pop3d time >/dev/null
. bench/servers.sh
chmod 755 "$work"

echo "| messages | bounces | wall time (s) | peak RSS (MiB) | messages/s |"
echo "|---:|---:|---:|---:|---:|"
for size in $sizes; do
  bounces=$((size / 5))
  run=$work/$size
  mkdir -p "$run/pop/mail" "$run/home/.local/state/quillet"
  chmod 755 "$run" "$run/pop"
  "$python" bench/bounces/make_mailbox.py "$run/pop/mail/sender" "$size" "$bounces" \
    "$run/home/.local/state/quillet/20260101T000000Z-1.journal"
  [ "$(id -u)" != 0 ] || chown -R nobody "$run/pop/mail/sender"
  start_server "$run" pop3_server.py --folder "$run/pop" --user sender --password s3cret
  printf '0\r\n127.0.0.1:25\r\npop3://127.0.0.1:%s\r\nsender\r\ns3cret\r\n' "$port" >"$run/bench.lst"

  /usr/bin/time -f "%e %M" -o "$run/time" env -i PATH=/usr/bin:/bin HOME="$run/home" \
    "$binary" --bounces "$run/bench.lst" >"$run/out" 2>"$run/err" || { cat "$run/out" "$run/err" >&2; exit 1; }
  grep -q "^Messages read: $size. Bounces recognised: $bounces hard, 0 soft" "$run/out" ||
    { echo "unexpected summary:" >&2; cat "$run/out" "$run/err" >&2; exit 1; }
  listed=$(wc -l <"$run/home/.local/share/quillet/do-not-send.txt")
  left=$(find "$run/pop/mail/sender/new" "$run/pop/mail/sender/cur" -type f | wc -l)
  [ "$listed" = "$bounces" ] && [ "$left" = $((size - bounces)) ] ||
    { echo "listed $listed, left $left" >&2; exit 1; }
  read -r seconds kib <"$run/time"
  awk -v m="$size" -v b="$bounces" -v s="$seconds" -v k="$kib" \
    'BEGIN { printf "| %d | %d | %.2f | %.1f | %.0f |\n", m, b, s, k / 1024, m / (s > 0 ? s : 0.01) }'
  stop_server
done
