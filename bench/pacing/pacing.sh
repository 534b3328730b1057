#!/usr/bin/env bash
# How exactly a per-minute limit paces a run on the wall clock: COPIES personalized copies
# (default 600) at "Copies per minute" PER_MINUTE (default 120) over CONNECTIONS connections
# (default 4), to a sink on loopback that notes when each copy reached it (timing_sink.py). The
# limit holds when no 60-second window holds more than PER_MINUTE hand-overs, by the journal's
# hand-over times (the program's own clock) and by the sink's MAIL times; the pacing is exact when
# the run takes no more than 2 % longer than the limit requires (the first PER_MINUTE go at once,
# then PER_MINUTE a minute: 600 at 120 need 240 s). The journal's times decide: the sink's lag
# behind the hand-overs by a few milliseconds that vary, so a copy that went exactly a minute after
# another may reach the sink a little less than a minute after it.
#
# With BEFORE, a quillet binary built from the commit before (say
# /work/main/build/default/app/quillet), the same build then runs bench/peers/paired.sh against it
# with no limit set (PAIRS, default 5, of the loopback workloads at RECIPIENTS, default 5000):
# loopback throughput must stay where it was.
#
#   bench/pacing/pacing.sh [BUILD_DIR [BEFORE]]      (default build/default; builds quillet)
#   COPIES=600 PER_MINUTE=120 CONNECTIONS=4 bench/pacing/pacing.sh build/default /work/main/build/default/app/quillet
#
# Exits non-zero when a window holds too many or the run took too long. Not a test: it takes
# minutes of wall clock by its nature.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${1:-build/default}
before=${2:-}
copies=${COPIES:-600}
perMinute=${PER_MINUTE:-120}
connections=${CONNECTIONS:-4}
python=/usr/bin/python3
scripts/install-packages python3-aiosmtpd >/dev/null
cmake --build "$build" --target quillet >/dev/null
quillet=$root/$build/app/quillet

work=$(mktemp -d /tmp/quillet-pacing-XXXXXX)
sinkPid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -z "$sinkPid" ] || wait "$sinkPid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The sink lives while its standard input is open.
mkfifo "$work/sink.in"
"$python" bench/pacing/timing_sink.py "$work/times.txt" <"$work/sink.in" >"$work/sink.out" 2>"$work/sink.err" &
sinkPid=$!
exec 3>"$work/sink.in"
for _ in $(seq 100); do grep -q '^PORT' "$work/sink.out" && break; sleep 0.1; done
port=$(awk '/^PORT/{print $2}' "$work/sink.out")
[ -n "$port" ] || { cat "$work/sink.out" "$work/sink.err" >&2; exit 1; }

mkdir -p "$work/run" "$work/config/Tavrix Software Inc." "$work/state"
cd "$work/run"
printf 'From: Club <club@example.test>\r\nTo: \r\nSubject: News\r\n\r\n\r\n\r\nDear member Number,\r\nthe club meets on Friday.\r\n' >news.msg
{
  printf 'Delimiter=,\r\nEmail,Number\r\n'
  for i in $(seq "$copies"); do printf 'm%d@pacing.test,%d\r\n' "$i" "$i"; done
} >members.csv
printf '0\r\n127.0.0.1:%s\r\n127.0.0.1\r\nclub\r\nx\r\nnews.msg' "$port" >pacing.lst
printf '[Settings]\nConnections=%s\nCopies%%20per%%20minute=%s\n' "$connections" "$perMinute" \
  >"$work/config/Tavrix Software Inc./Quillet.conf"

start=$(date +%s.%N)
status=0
env -i PATH=/usr/bin:/bin HOME="$work/run" XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" \
  "$quillet" pacing.lst ./members.csv news >"$work/run.log" 2>&1 || status=$?
end=$(date +%s.%N)
cd "$root"
[ "$status" = 0 ] || { echo "quillet exited with $status:" >&2; cat "$work/run.log" >&2; exit 1; }

echo "$copies copies at $perMinute per minute over $connections connections; $(nproc) CPUs"
verdict=0
"$python" - "$work/times.txt" "$work/state/quillet" "$start" "$end" "$copies" "$perMinute" <<'PY' || verdict=$?
import glob, json, math, sys

times, journals, start, end = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
copies, per_minute = int(sys.argv[5]), int(sys.argv[6])


def busiest(moments, span=60.0):
    """The most moments in any half-open window of `span` seconds, and where it starts."""
    moments = sorted(moments)
    best, at, j = 0, 0.0, 0
    for i, t in enumerate(moments):
        while j < len(moments) and moments[j] < t + span:
            j += 1
        if j - i > best:
            best, at = j - i, t
    return best, at


def shortest_span(moments, count):
    """The shortest time in which `count` moments fall: under a limit of count - 1 per minute it
    is 60 s or more."""
    moments = sorted(moments)
    return min((moments[i + count - 1] - moments[i] for i in range(len(moments) - count + 1)), default=None)


def hand_overs(folder):
    """The hand-over times the journals record (seconds), one per attempt at a copy."""
    found = []
    for path in glob.glob(folder + "/*"):
        for line in open(path, encoding="latin-1"):
            try:
                record = json.loads(line)
            except ValueError:
                continue
            if isinstance(record, dict) and record.get("state") == "handing" and "at" in record:
                found.append(record["at"] / 1000.0)
    return found


sink = [tuple(map(float, line.split())) for line in open(times)]
mail = [m for m, _, _ in sink]
required = (math.ceil(copies / per_minute) - 1) * 60.0
wall = end - start
journal = hand_overs(journals)
fault = 0
print(f"copies at the sink: {len(sink)} of {copies}")
if len(sink) != copies:
    fault = 1
for name, moments in (("journal hand-over times", journal), ("sink MAIL times", mail)):
    if not moments:
        print(f"{name}: none recorded")
        continue
    most, at = busiest(moments)
    span = shortest_span(moments, per_minute + 1)
    print(f"{name}: busiest 60 s window holds {most} (limit {per_minute}), from +{at - start:.3f} s;"
          f" {per_minute + 1} in no less than {span:.3f} s;"
          f" first +{min(moments) - start:.3f} s, last +{max(moments) - start:.3f} s")
    if most > per_minute and name.startswith("journal"):
        fault = 1
    if most > per_minute and not journal:
        fault = 1
print(f"the limit requires {required:.1f} s; the run took {wall:.3f} s (start to exit),"
      f" {100 * (wall / required - 1):+.2f} %")
if required and wall > required * 1.02:
    fault = 1
sys.exit(fault)
PY

if [ -n "$before" ]; then
  echo
  echo "no limit set: paired loopback throughput, the commit before against this build"
  PAIRS=${PAIRS:-5} RECIPIENTS=${RECIPIENTS:-5000} bench/peers/paired.sh "$before" "$quillet"
fi
exit "$verdict"
