#!/bin/sh
# Stands in for sendmail: records one submission in FOLDER (the first argument) as N.args (the
# other arguments, one a line) and N.eml (standard input), writes FOLDER/stderr to its standard
# error and exits with the number in FOLDER/status when those files exist.
folder=$1
shift
n=1
while [ -e "$folder/$n.args" ]; do n=$((n + 1)); done
printf '%s\n' "$@" >"$folder/$n.args"
cat >"$folder/$n.eml"
if [ -f "$folder/stderr" ]; then cat "$folder/stderr" >&2; fi
if [ -f "$folder/status" ]; then exit "$(cat "$folder/status")"; fi
exit 0
