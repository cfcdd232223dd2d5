#!/usr/bin/env bash
# examples/purgex.cfg: every key is shown with its default, the file loads
# without a warning (also with its commented-out keys switched on), and the
# demonstration scan of examples/ finds its three ads with both builds; the
# sample upload game.zip is a sound ZIP archive.
# Usage: config.sh PURGEX_OS2 PURGEX_DOS EXAMPLES_DIR
. "$(dirname "$0")/common.sh"
[ $# -eq 3 ] || { echo "usage: $0 PURGEX_OS2 PURGEX_DOS EXAMPLES_DIR"; exit 2; }
examples=$3
cfg=$examples/purgex.cfg

# Each key on a line of its own, live or commented out, after a comment
# paragraph that gives its default.
for key in LOG_FILE STORAGE_DIR NO_AD_ERRLEV AD_ERRLEV DB_DISP NAME_DISP KEYWORD_DISP \
  ADS_DB NAME_LIST KEYWORDS CHK_CMD_LINE; do
  awk -v key="$key" '
    /^;/ { text = text " " $0; if ($0 ~ "^;" key "[ \t]") found = found text; next }
    /^[A-Za-z_]/ { if ($1 == key) found = found text }
    { text = "" }
    END { exit !(found ~ /Default/) }' "$cfg" || fail "$key is not shown with its default"
done

for program in "$1" "$2"; do
  build=${program##*/}
  work=$scratch/$build
  mkdir "$work"
  cp -R "$examples/." "$work/"
  mkdir -p "$work/bbs/ads"
  export PURGEX_DRIVE_D=$work

  "$program" -CD:\\PURGEX.CFG -FD:\\KNOWN\\NEWBBS.AD >"$work/add.out" 2>&1
  expect_code "$build: recording the known ad" 0 $?
  "$program" -CD:\\PURGEX.CFG -PD:\\UPLOADS\\ >"$work/scan.out" 2>&1
  expect_code "$build: scan" 1 $?
  for out in "$work/add.out" "$work/scan.out"; do refuse_output "$build" "$out" WARNING; done
  expect_output "$build: scan" "$work/scan.out" \
    "      Filename match:  GOLDBBS.NFO stored as BBS_AD.001" \
    "      Keyword set #1 match:  CALLUS.TXT deleted" \
    "      Database match:  NEWBBS.TXT deleted" \
    "   Total files checked:  6  BBS ads found:  3"
  left=$(cd "$work/uploads" && echo *)
  [ "$left" = "game.zip note.txt readme.txt" ] || fail "$build: uploads left: $left"
  [ -f "$work/bbs/ads/BBS_AD.001" ] || fail "$build: the name match is not stored"
  # The sample upload is a sound ZIP archive, as lintian checks it.
  unzip -tqq "$work/uploads/game.zip" >/dev/null 2>&1 || fail "uploads/game.zip is not a sound ZIP archive"

  # With every commented-out key switched on, still no warning.
  sed -E 's/^;([A-Z_]+[ \t])/\1/' "$cfg" >"$work/all.cfg"
  grep -q '^CHK_CMD_LINE' "$work/all.cfg" || fail "CHK_CMD_LINE is not shown"
  "$program" -CD:\\ALL.CFG -PD:\\UPLOADS\\ >"$work/all.out" 2>&1
  refuse_output "$build: all keys on" "$work/all.out" WARNING
done
finish
