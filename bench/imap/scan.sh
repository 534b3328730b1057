#!/usr/bin/env bash
# Time and peak memory of a bounce scan's reading of an IMAP mailbox: bench/imap/imap_scan over a
# real Dovecot on loopback over TLS (tests/servers/imap_server.py) holding MESSAGES messages of
# which REPORTS are delivery status notifications for one run (bench/bounces/make_mailbox.py).
# The first scan reads everything and moves the reports to "Quillet Processed"; the second finds
# nothing new. Each run is checked (messages read, reports found and moved, messages left).
# Memory must not grow with the mailbox: compare the sizes.
#
#   bench/imap/scan.sh [BUILD]                 default build/default
#   SIZES="10000:200 100000:2000" bench/imap/scan.sh
#
# Times are the scan's own (login to logout), wall and processor (the rest is the server's); peak
# resident set from getrusage. Prints a Markdown table.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "${1:-build/default}")
scan=$build/bench/imap/imap_scan
sizes=${SIZES:-10000:200 100000:2000}
python=/usr/bin/python3

scripts/install-packages dovecot-imapd >/dev/null
[ -x "$scan" ] || { echo "build the imap_scan target first" >&2; exit 2; }

work=$(mktemp -d)
server=""
cleanup() {
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
"$python" tests/servers/tls_certs.py "$work/certs" >/dev/null
export SSL_CERT_FILE=$work/certs/ca.pem

echo "| messages | reports | scan | wall time (s) | scan CPU (s) | peak RSS (MiB) | messages/s |"
echo "|---:|---:|---|---:|---:|---:|---:|"
for pair in $sizes; do
  size=${pair%:*}
  reports=${pair#*:}
  run=$work/$size
  mkdir -p "$run/imap/mail"
  chmod 755 "$run" "$run/imap"
  "$python" bench/bounces/make_mailbox.py "$run/imap/mail/sender" "$size" "$reports"
  [ "$(id -u)" != 0 ] || chown -R nobody "$run/imap/mail"
  mkfifo "$run/hold"
  "$python" tests/servers/imap_server.py --folder "$run/imap" --user sender --password s3cret \
    --tls-cert "$work/certs/server.pem" --tls-key "$work/certs/server.key" <"$run/hold" >"$run/port" 2>"$run/imap.err" &
  server=$!
  exec 3>"$run/hold"
  for _ in $(seq 1 600); do grep -q "^PORT\|^ERROR" "$run/port" 2>/dev/null && break; sleep 0.1; done
  port=$(sed -n 's/^PORT //p' "$run/port")
  [ -n "$port" ] || { cat "$run/port" "$run/imap.err" >&2; exit 1; }

  for scan_name in first second; do
    "$scan" "$port" sender s3cret "$run/mailboxes.json" >"$run/$scan_name" || { cat "$run/$scan_name" >&2; exit 1; }
    read -r _ read _ found _ moved _ seconds _ kib _ cpu <"$run/$scan_name"
    if [ "$scan_name" = first ]; then want_read=$size want_found=$reports; else want_read=0 want_found=0; fi
    [ "$read" = "$want_read" ] && [ "$found" = "$want_found" ] && [ "$moved" = "$want_found" ] ||
      { echo "$scan_name scan: $(cat "$run/$scan_name")" >&2; exit 1; }
    awk -v m="$size" -v r="$reports" -v n="$scan_name" -v s="$seconds" -v k="$kib" -v c="$read" -v u="$cpu" \
      'BEGIN { printf "| %d | %d | %s | %.2f | %.2f | %.1f | %.0f |\n", m, r, n, s, u, k / 1024, c / (s > 0 ? s : 0.01) }'
  done
  left=$(find "$run/imap/mail/sender/new" "$run/imap/mail/sender/cur" -type f | wc -l)
  processed=$(find "$run/imap/mail/sender/.Quillet Processed/cur" "$run/imap/mail/sender/.Quillet Processed/new" -type f 2>/dev/null | wc -l)
  [ "$left" = $((size - reports)) ] && [ "$processed" = "$reports" ] || { echo "left $left, processed $processed" >&2; exit 1; }
  exec 3>&-
  wait "$server" 2>/dev/null || true
  server=""
  rm -rf "$run"
done
