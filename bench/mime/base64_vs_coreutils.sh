#!/usr/bin/env bash
# Times the attachment encoder against coreutils base64 on the same file, and measures the
# encoder's peak memory on a 1 GiB file.
#
#   bench/mime/base64_vs_coreutils.sh [BUILD_DIR] [SIZE_MIB]
#
# BUILD_DIR holds bench/mime/encode_attachment (default: build/default); SIZE_MIB is the timed
# file's size (default 256). Each side runs three times on a warm page cache; the best run counts.
# Needs GNU time (/usr/bin/time, Debian package "time").
set -euo pipefail

build=${1:-build/default}
size_mib=${2:-256}
encoder="$build/bench/mime/encode_attachment"
[ -x "$encoder" ] || { echo "no $encoder: build the encode_attachment target first" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (apt-get install time)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quillet-b64.XXXXXX")
trap 'rm -rf "$work"' EXIT

head -c "${size_mib}M" /dev/urandom > "$work/in.bin"
cat "$work/in.bin" > /dev/null

# Seconds of wall time of the best of three runs of "$@".
best_of_three() {
    local best= t
    for _ in 1 2 3; do
        rm -f "$work/out"
        t=$( { /usr/bin/time -f '%e' "$@" > /dev/null; } 2>&1 | tail -n 1)
        if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
    done
    echo "$best"
}

ours=$(best_of_three "$encoder" "$work/in.bin" "$work/out")
cp "$work/out" "$work/ours.out"
theirs=$(best_of_three sh -c 'base64 -w 76 "$1" > "$2"' sh "$work/in.bin" "$work/out")

# Same data: our lines less their CRs and the part's header and end equal coreutils' lines.
tr -d '\r' < "$work/ours.out" | sed -e '1,8d' | sed -e '$d' | sed -e '$d' | cmp -s - "$work/out" \
    && same=yes || same=NO

rate() { awk -v s="$1" -v m="$size_mib" 'BEGIN{ if (s > 0) printf "%.0f MiB/s", m / s; else print "-" }'; }
printf '%-28s %8s s  %s\n' "encode_attachment" "$ours" "$(rate "$ours")"
printf '%-28s %8s s  %s\n' "base64 -w 76" "$theirs" "$(rate "$theirs")"
echo "same base64 data: $same"
rm -f "$work/in.bin" "$work/ours.out" "$work/out"

# Peak memory on a 1 GiB file (sparse: reading it costs no disk).
truncate -s 1G "$work/big.bin"
rss() { { /usr/bin/time -v "$@" > /dev/null; } 2>&1 | awk -F': ' '/Maximum resident set size/{print $2}'; }
ours_kib=$(rss "$encoder" "$work/big.bin" "$work/big.out")
rm -f "$work/big.out"
theirs_kib=$(rss sh -c 'exec base64 -w 76 "$1" > "$2"' sh "$work/big.bin" "$work/big.out")
printf 'peak memory, 1 GiB file: encode_attachment %s KiB, base64 %s KiB\n' "$ours_kib" "$theirs_kib"
[ "$same" = yes ]
