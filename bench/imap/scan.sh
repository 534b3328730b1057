#!/usr/bin/env bash
# Time and peak memory of a bounce scan of an IMAP mailbox: `quillet --bounces` with the "Bounce
# mailbox" setting naming a real Dovecot on loopback over TLS (tests/servers/imap_server.py) that
# holds MESSAGES messages of which REPORTS are delivery status notifications answering a run whose
# journal is in place (bench/bounces/make_mailbox.py). The first scan reads everything, lists every
# bounce and moves the reports to "Quillet Processed"; the second finds nothing new. Each run is
# checked (the summary's figures, the list's lines, the messages left and moved).
# Memory must not grow with the mailbox: compare the sizes.
#
#   bench/imap/scan.sh [BINARY]                 default build/default/app/quillet
#   SIZES="10000:200 100000:2000" bench/imap/scan.sh
#
# Wall time is the whole process (the server's share included); peak resident set from
# /usr/bin/time. Prints a Markdown table.
set -euo pipefail
cd "$(dirname "$0")/../.."
binary=$(realpath "${1:-build/default/app/quillet}")
sizes=${SIZES:-10000:200 100000:2000}

scripts/install-packages dovecot-imapd time >/dev/null
. bench/servers.sh
chmod 755 "$work"
"$python" tests/servers/tls_certs.py "$work/certs" >/dev/null

echo "| messages | reports | scan | wall time (s) | peak RSS (MiB) | messages/s |"
echo "|---:|---:|---|---:|---:|---:|"
for pair in $sizes; do
  size=${pair%:*}
  reports=${pair#*:}
  run=$work/$size
  home=$run/home
  mkdir -p "$run/imap/mail" "$home/.local/state/quillet" "$home/.config/Tavrix Software Inc."
  chmod 755 "$run" "$run/imap"
  "$python" bench/bounces/make_mailbox.py "$run/imap/mail/sender" "$size" "$reports" \
    "$home/.local/state/quillet/20260101T000000Z-1.journal"
  [ "$(id -u)" != 0 ] || chown -R nobody "$run/imap/mail"
  start_server "$run" imap_server.py --folder "$run/imap" --user sender --password s3cret \
    --tls-cert "$work/certs/server.pem" --tls-key "$work/certs/server.key"
  printf '0\r\n127.0.0.1:25\r\n\r\nsender\r\ns3cret\r\n' >"$run/bench.lst"
  printf '[Settings]\nBounce%%20mailbox=imaps://localhost:%s\n' "$port" >"$home/.config/Tavrix Software Inc./Quillet.conf"

  for scan in first second; do
    /usr/bin/time -f "%e %M" -o "$run/time" env -i PATH=/usr/bin:/bin HOME="$home" SSL_CERT_FILE="$work/certs/ca.pem" \
      "$binary" --bounces "$run/bench.lst" >"$run/out" 2>"$run/err" || { cat "$run/out" "$run/err" >&2; exit 1; }
    if [ "$scan" = first ]; then read=$size found=$reports; else read=0 found=0; fi
    grep -q "^Messages read: $read. Bounces recognised: $found hard, 0 soft" "$run/out" &&
      grep -q "^Messages moved to \"Quillet Processed\": $found.$" "$run/out" ||
      { echo "$scan scan, unexpected summary:" >&2; cat "$run/out" "$run/err" >&2; exit 1; }
    read -r seconds kib <"$run/time"
    awk -v m="$size" -v r="$reports" -v n="$scan" -v s="$seconds" -v k="$kib" -v c="$read" \
      'BEGIN { printf "| %d | %d | %s | %.2f | %.1f | %.0f |\n", m, r, n, s, k / 1024, c / (s > 0 ? s : 0.01) }'
  done
  listed=$(wc -l <"$home/.local/share/quillet/do-not-send.txt")
  left=$(find "$run/imap/mail/sender/new" "$run/imap/mail/sender/cur" -type f | wc -l)
  processed=$(find "$run/imap/mail/sender/.Quillet Processed/cur" "$run/imap/mail/sender/.Quillet Processed/new" -type f 2>/dev/null | wc -l)
  [ "$listed" = "$reports" ] && [ "$left" = $((size - reports)) ] && [ "$processed" = "$reports" ] ||
    { echo "listed $listed, left $left, processed $processed" >&2; exit 1; }
  stop_server
  rm -rf "$run"
done
