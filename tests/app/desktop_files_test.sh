#!/usr/bin/env bash
# The desktop entry and the AppStream metainfo as menus and software centres read them: both pass
# their validators, every screenshot the metainfo names is one of docs/screenshots/, and its newest
# release is the program's version.
#
#   tests/app/desktop_files_test.sh SOURCE_DIR VERSION
set -uo pipefail
top=$1
version=$2
metainfo=$top/resources/com.tavrix_software.quillet.metainfo.xml
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

desktop-file-validate "$top/resources/quillet.desktop" || fail "desktop-file-validate refused the desktop entry"
appstreamcli validate --no-net --pedantic "$metainfo" || fail "appstreamcli refused the metainfo"

shots=$(sed -n 's|.*<image>.*/screenshots/\([^<]*\)</image>.*|\1|p' "$metainfo")
[ -n "$shots" ] || fail "the metainfo names no screenshot"
for shot in $shots; do
  [ -f "$top/docs/screenshots/$shot" ] || fail "the screenshot $shot is not in docs/screenshots/"
done
newest=$(sed -n 's|.*<release version="\([^"]*\)".*|\1|p' "$metainfo" | head -1)
[ "$newest" = "$version" ] || fail "the newest release is \"$newest\", the program's version $version"
grep -q "<launchable type=\"desktop-id\">quillet.desktop</launchable>" "$metainfo" ||
  fail "the metainfo does not launch quillet.desktop"
exit $status
