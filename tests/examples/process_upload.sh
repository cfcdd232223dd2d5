#!/usr/bin/env bash
# examples/process-upload on archives built here: the ads found by name,
# fingerprint and keyword set are removed from the archive, the clean files
# stay, the checker runs on what is left, the exit code tells the cases
# apart, nothing outside the archive changes, and unsafe archives are
# refused.
# Usage: process_upload.sh PURGEX EXAMPLES_DIR
. "$(dirname "$0")/common.sh"
[ $# -eq 2 ] || { echo "usage: $0 PURGEX EXAMPLES_DIR"; exit 2; }
for tool in zip unzip; do
  command -v $tool >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
export PURGEX=$1
script=$2/process-upload
cd "$scratch" || exit 1

# The BBS: a database with one known ad, the sample name list, a keyword
# set, and a session log and storage folder that must stay untouched.
mkdir -p bbs/ads tmp t up
cp "$2/bbs/adnames.lst" bbs/adnames.lst
printf '*** THE NEW BBS ***  14 lines, 24 hours, all the latest files.\n' >known.ad
printf '%s\n' 'ADS_DB D:\BBS\ADS.DB' 'NAME_LIST D:\BBS\ADNAMES.LST' \
  'LOG_FILE D:\BBS\PURGEX.LOG' 'STORAGE_DIR D:\BBS\ADS\' 'AD_ERRLEV 9' \
  'KEYWORDS BBS,Node,Baud,SysOp,Call' >plain.cfg
{ cat plain.cfg; printf 'CHK_CMD_LINE %s @FILE@\n' "$2/check-files"; } >upload.cfg
{ cat plain.cfg; printf 'CHK_CMD_LINE no-such-checker @FILE@\n'; } >nochecker.cfg
export PURGEX_DRIVE_D=$scratch
"$PURGEX" -CD:\\PLAIN.CFG -FD:\\KNOWN.AD >/dev/null 2>&1 || fail "recording the known ad"
cat >t/scanner <<'SCANNER'
#!/bin/sh
# Writes each file it checks to checked.log and flags the marker.
found=0
for file do
  printf '%s\n' "${file##*/files/}" >>"${0%/*}/checked.log"
  if grep -q VIRUS-MARKER "$file"; then found=1; fi
done
exit $found
SCANNER
chmod +x t/scanner
export VIRUS_SCANNER=$scratch/t/scanner TMPDIR=$scratch/tmp

# The upload: a name ad, a fingerprint ad with a blank and mixed case in its
# name, a keyword ad, each in another folder, and clean files beside them
# (one of them shares its name with an ad of another folder).
mkdir -p "src/Sub Dir" src/Docs
printf 'Visit us!\r\n' >src/Docs/GoldBBS.nfo
cp known.ad "src/My Ad.Txt"
printf 'Looking for a place to Call? Our BBS runs 2 Node lines at 28800 Baud.\nAsk the SysOp.\n' \
  >"src/Sub Dir/CallUs.TXT"
printf 'GAME.EXE - a puzzle game.\n' >src/readme.txt
printf 'short note\r\n' >src/Docs/note.txt
printf 'MZ a small game program\n' >"src/Sub Dir/game.exe"
printf 'my own notes, not an ad at all\n' >"src/Sub Dir/my ad.txt"
(cd src && zip -qr ../t/clean.zip .) || fail "zip"
mkzip() { cp t/clean.zip "up/$1"; }
clean_left='Docs/note.txt|Sub Dir/game.exe|Sub Dir/my ad.txt|readme.txt'

# A state of everything but the archive, the temporary folders and the
# test's own files in t/.
state() {
  find . -path ./tmp -prune -o -path ./t -prune -o -path "./up/$1" -prune -o -printf '%p %s %m %T@\n' | sort
}
members() { unzip -Z1 "$1" | grep -v '/$' | sort | paste -sd '|'; }

# Runs one case: NAME CONFIG CODE LEFT, LEFT the members that must stay
# ('' when the archive must stay byte for byte).
run_case() {
  local name=$1 config=$2 code=$3 left=$4
  cp "up/$name" t/before.bin
  state "$name" >t/state.before
  rm -f t/checked.log
  "$script" "up/$name" "$config" >"t/$name.out" 2>&1
  expect_code "$name" "$code" $?
  state "$name" >t/state.after
  diff t/state.before t/state.after >t/state.diff || { fail "$name: files outside the archive changed"; show t/state.diff; }
  [ -z "$(ls -A tmp)" ] || { fail "$name: the temporary folder is left"; ls -A tmp; rm -rf tmp/*; }
  if [ -z "$left" ]; then
    cmp -s t/before.bin "up/$name" || fail "$name: the archive changed"
  else
    [ "$(members "up/$name")" = "$left" ] || fail "$name: members left: $(members "up/$name")"
  fi
}

# Ads removed, the checker passes on the clean files.
mkzip ads.zip
run_case ads.zip upload.cfg 1 "$clean_left"
expect_output "ads.zip" t/ads.zip.out \
  "process-upload: removed 'Docs/GoldBBS.nfo' (Filename match)" \
  "process-upload: removed 'My Ad.Txt' (Database match)" \
  "process-upload: removed 'Sub Dir/CallUs.TXT' (Keyword set #1 match)" \
  "process-upload: '.' passed the file-checking program" \
  "process-upload: 'Sub Dir' passed the file-checking program"
[ "$(sort t/checked.log 2>/dev/null | paste -sd '|')" = "$clean_left" ] ||
  { fail "ads.zip: the checker did not check the clean files alone"; show t/checked.log; }
unzip -tqq up/ads.zip >/dev/null || fail "ads.zip: the archive is damaged"

# The same, run again on the cleaned archive: nothing left to do.
run_case ads.zip upload.cfg 0 ""
expect_output "ads.zip again" t/ads.zip.out "process-upload: no ads in 'up/ads.zip'"

# The checker flags a file: 2, and the ads are removed all the same.
mkzip virus.zip
printf 'VIRUS-MARKER\n' >src/Docs/tool.com
(cd src && zip -q ../up/virus.zip Docs/tool.com) && rm src/Docs/tool.com
run_case virus.zip upload.cfg 2 "Docs/note.txt|Docs/tool.com|Sub Dir/game.exe|Sub Dir/my ad.txt|readme.txt"
expect_output "virus.zip" t/virus.zip.out \
  "process-upload: the file-checking program flagged 'Docs' (exit code 1)" \
  "process-upload: removed 'My Ad.Txt' (Database match)"

# Without a checker the ads are removed and nothing is checked; a checker
# that cannot start is an error.
mkzip plain.zip
run_case plain.zip plain.cfg 1 "$clean_left"
[ ! -e t/checked.log ] || fail "plain.zip: a checker ran"
mkzip nochecker.zip
run_case nochecker.zip nochecker.cfg 5 "$clean_left"

# A clean archive stays as it is.
(cd src && zip -qr ../up/clean.zip readme.txt Docs/note.txt)
run_case clean.zip upload.cfg 0 ""

# Unsafe or unreadable archives are refused and left alone; a scan that
# fails leaves the archive alone too.
mkdir -p t/AA
printf 'escaped\n' >t/AA/evil.txt
printf 'escaped\n' >t/Aevil-abs.txt
ln -s /etc/passwd t/link
printf 'a name that unzip changes\n' >"t/tab$(printf '\t')name.txt"
(
  cd t && zip -q ../up/dotdot.zip AA/evil.txt && zip -q ../up/absolute.zip Aevil-abs.txt &&
    cp clean.zip ../up/link.zip && zip -qy ../up/link.zip link &&
    cp clean.zip ../up/control.zip && zip -q ../up/control.zip tab*name.txt
)
LC_ALL=C sed -i 's#AA/evil\.txt#../evil.txt#g' up/dotdot.zip
LC_ALL=C sed -i 's#Aevil-abs\.txt#/evil-abs.txt#g' up/absolute.zip
[ "$(unzip -Z1 up/dotdot.zip)" = "../evil.txt" ] || fail "the ../ member was not made"
[ "$(unzip -Z1 up/absolute.zip)" = "/evil-abs.txt" ] || fail "the absolute member was not made"
printf 'not a zip archive\n' >up/notzip.zip
printf 'ADS_DB D:\\BBS\\MISSING.DB\n' >nodb.cfg
mkzip nodb.zip
for name in dotdot.zip absolute.zip link.zip control.zip notzip.zip; do
  run_case $name upload.cfg 4 ""
  refuse_output "$name" "t/$name.out" "removed"
done
run_case nodb.zip nodb.cfg 5 ""
[ ! -e up/evil.txt ] && [ ! -e evil.txt ] && [ ! -e ../evil.txt ] && [ ! -e /evil-abs.txt ] || fail "a member was written outside"

# Wrong calls.
for args in "" "up/ads.zip nothere.cfg" "up/nothere.zip upload.cfg"; do
  # shellcheck disable=SC2086
  "$script" $args >t/usage.out 2>&1
  expect_code "call '$args'" 3 $?
done
finish
