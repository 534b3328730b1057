#!/bin/sh
# Stands in for sendmail: records one submission in FOLDER (the first argument) as N.args (the
# other arguments, one a line) and N.eml (standard input), writes FOLDER/stderr to its standard
# error and exits with the number in FOLDER/status when those files exist. Each file is written
# under a temporary name beginning with a dot and put in place whole, N.eml last: a reader that
# sees N.eml sees the whole submission. N is claimed with a hard link, which never replaces a
# file, so two submissions at once never share a number.
folder=$1
shift
part="$folder/.$$.part"
printf '%s\n' "$@" >"$part"
n=1
while ! ln "$part" "$folder/$n.args" 2>/dev/null; do
  if [ ! -e "$folder/$n.args" ]; then
    echo "capture_sendmail.sh: cannot record in $folder" >&2
    exit 73
  fi
  n=$((n + 1))
done
rm -f "$part"
cat >"$part"
mv -f "$part" "$folder/$n.eml"
if [ -f "$folder/stderr" ]; then cat "$folder/stderr" >&2; fi
if [ -f "$folder/status" ]; then exit "$(cat "$folder/status")"; fi
exit 0
