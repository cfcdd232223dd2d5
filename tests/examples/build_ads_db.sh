#!/usr/bin/env bash
# examples/build-ads-db: records a folder of known ads (a later scan finds
# copies of them by fingerprint), reports already recorded, too small and
# skipped files, does not run the configured checker, and fails when the
# database cannot be written.
# Usage: build_ads_db.sh PURGEX EXAMPLES_DIR
. "$(dirname "$0")/common.sh"
[ $# -eq 2 ] || { echo "usage: $0 PURGEX EXAMPLES_DIR"; exit 2; }
export PURGEX=$1
script=$2/build-ads-db
cd "$scratch" || exit 1

mkdir known bbs uploads known/folder
cp "$2/known/newbbs.ad" known/NewBBS.ad
cp "$2/known/newbbs.ad" known/Copy.ad
printf 'Call the Night Owl BBS: 3 nodes, 33600 baud, open all night.\r\n' >known/Call-Now.Txt
printf 'Files and more files, call the Dragon BBS at 555-0199\r\n' >known/DUP.TXT
printf 'Another text that differs only in the case of its name\r\n' >known/dup.txt
printf 'Visit us!\r\n' >known/tiny.nfo
printf 'A hidden file, long enough to be an ad\r\n' >known/.hidden
printf 'A name with a colon, long enough to be an ad\r\n' >'known/a:b'
ln -s NewBBS.ad known/link
# The checker would make every run end with 1: it must not run here.
printf 'ADS_DB D:\\BBS\\ADS.DB\nLOG_FILE D:\\BBS\\PURGEX.LOG\nAD_ERRLEV 7\nCHK_CMD_LINE false\n' >purgex.cfg
export PURGEX_DRIVE_D=$scratch
crc='\(CRC-32 [0-9A-F]{8}, [0-9]+ bytes\)'

"$script" purgex.cfg known >first.out 2>&1
expect_code "first run" 0 $?
expect_output "first run" first.out \
  "recorded:          Copy.ad  (CRC-32 301F46EA, 108 bytes)" \
  "already recorded:  NewBBS.ad" \
  "too small:         tiny.nfo" \
  "skipped:           dup.txt  (another file differs only in case)" \
  "skipped:           .hidden  (hidden name)" \
  "skipped:           a:b  (a character the program cannot take)" \
  "skipped:           link  (not a regular file)"
expect_match "first run" first.out "recorded:          Call-Now.Txt  $crc"
expect_match "first run" first.out "recorded:          DUP.TXT  $crc"
[ "$(wc -l <first.out)" -eq 9 ] || { fail "first run: not one line per file"; show first.out; }
grep -q "Adding 'K:.CALL-NOW.TXT'" bbs/PURGEX.LOG || fail "the session log has no line of the adding"

"$script" purgex.cfg known/ >second.out 2>&1
expect_code "second run" 0 $?
for name in Call-Now.Txt Copy.ad DUP.TXT NewBBS.ad; do
  expect_output "second run" second.out "already recorded:  $name"
done

# Copies of the recorded ads under other names are found by fingerprint.
cp known/Call-Now.Txt uploads/NIGHTOWL.TXT
cp known/NewBBS.ad uploads/new.txt
cp known/DUP.TXT uploads/dragon.txt
printf 'Not an ad, just a note that is long enough\r\n' >uploads/note.txt
"$PURGEX" -CD:\\PURGEX.CFG -PD:\\UPLOADS\\ -LD:\\LIST.TXT >scan.out 2>&1 </dev/null
expect_code "scan" 1 $?
expect_output "scan" scan.out \
  "      Database match:  NIGHTOWL.TXT deleted" \
  "      Database match:  NEW.TXT deleted" \
  "      Database match:  DRAGON.TXT deleted" \
  "   Total files checked:  4  BBS ads found:  3"

# A database that cannot be rewritten: every file is an error.
printf 'ADS_DB D:\\BBS\\NOT.DB\n' >bad.cfg
printf 'this is not an ads database\n' >bbs/NOT.DB
"$script" bad.cfg known >bad.out 2>&1
expect_code "bad database" 1 $?
expect_match "bad database" bad.out "error:             Copy.ad  \(ERROR: .*, exit code 1[0-9][0-9]\)"
expect_output "bad database" bad.out "too small:         tiny.nfo"
cmp -s bbs/NOT.DB <(printf 'this is not an ads database\n') || fail "bad database: the file was changed"

# Wrong calls.
for args in "" "purgex.cfg" "nothere.cfg known" "purgex.cfg nothere"; do
  # shellcheck disable=SC2086
  "$script" $args >usage.out 2>&1
  expect_code "call '$args'" 2 $?
  expect_match "call '$args'" usage.out "usage: build-ads-db CONFIG FOLDER"
done
finish
