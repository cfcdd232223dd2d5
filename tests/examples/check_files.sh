#!/usr/bin/env bash
# examples/check-files: maps the pattern that Purgex passes back to host
# files, dot-files included, and runs $VIRUS_SCANNER on them (clamscan with
# --alert-exceeds-max=yes by default); a fake scanner flags files that hold
# a marker and records the arguments it got, and a scanner that fails is
# "could not check" (4), never "found something" (1).
# Usage: check_files.sh EXAMPLES_DIR
. "$(dirname "$0")/common.sh"
[ $# -eq 1 ] || { echo "usage: $0 EXAMPLES_DIR"; exit 2; }
script=$1/check-files
cd "$scratch" || exit 1

mkdir -p "up/Sub Dir" up/.dir bin clam
printf 'clean\n' >up/readme.txt
printf 'clean\n' >up/..odd
printf 'VIRUS-MARKER\n' >up/.dir/inside
printf 'clean\n' >"up/Sub Dir/read me.txt"
printf 'VIRUS-MARKER\n' >"up/Sub Dir/-v.com"
printf 'VIRUS-MARKER\n' >up/.hidden
cat >scanner <<'SCANNER'
#!/bin/sh
# Flags every file that holds the marker; writes one argument a line.
printf '%s\n' "$@" >"${0%/*}/args"
found=0
for arg do
  case $arg in --*) continue ;; esac
  if grep -q VIRUS-MARKER "$arg"; then echo "$arg: FOUND"; found=1; fi
done
exit $found
SCANNER
# Fails as a scanner does without its signature database: exits with $1.
printf '#!/bin/sh\nexit "$1"\n' >broken
# Stands for an installed clamscan: records its arguments, finds nothing.
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >"${0%%/*}/args"\n' >clam/clamscan
chmod +x scanner broken clam/clamscan
# A PATH with what the script needs and without any virus scanner.
for tool in tr printenv grep; do ln -s "$(command -v $tool)" bin/$tool; done
up=$scratch/up
big_up=$(printf '%s' "$up" | tr a-z A-Z)

# pattern | PURGEX_DRIVE_U | VIRUS_SCANNER | exit code | a line of the output
cases=(
  'U:\*.*|up|scanner --fast|1|./up/.hidden: FOUND'
  'U:\SUB DIR\READ ME.TXT|up|scanner|0|check-files: no virus found'
  'U:\SUB DIR\*.*|up|scanner --fast|1|./up/Sub Dir/-v.com: FOUND'
  'u:\sub dir\*.*|'"$up"'|scanner|1|'"$up"'/Sub Dir/-v.com: FOUND'
  'U:*.*|up|scanner|1|check-files: checking 3 file(s) in ./up with scanner'
  'U:\SUB DIR\READ ME.TXT|up|scanner|0|check-files: checking 1 file(s) in ./up/Sub Dir with scanner'
  "$big_up/*.*||scanner|1|check-files: checking 3 file(s) in $up with scanner"
  'U:\*.*|up|broken 2|4|check-files: could not check the files: the virus scanner failed (exit code 2)'
  'U:\*.*|up|broken 3|4|check-files: could not check the files: the virus scanner failed (exit code 3)'
  'U:\*.*|up|broken 0|0|check-files: no virus found'
  'V:\*.*|up|scanner|2|check-files: drive V: is not mapped (PURGEX_DRIVE_V is not set)'
  'U:\NOPE\*.*|up|scanner|2|check-files: no folder '"'NOPE'"' in '"'up'"
  'U:\$(touch PWNED)\*.*|up|scanner|2|check-files: no folder '"'\$(touch PWNED)'"' in '"'up'"
  'U:\*.*|up|nonesuch -x|3|check-files: virus scanner '"'nonesuch'"' not found'
  'U:\*.*|up||3|check-files: no virus scanner available: install clamscan (ClamAV) or name one in VIRUS_SCANNER'
)
for row in "${cases[@]}"; do
  IFS='|' read -r pattern drive scanner code line <<<"$row"
  rm -f args
  PATH=$scratch/bin:$scratch PURGEX_DRIVE_U=$drive VIRUS_SCANNER=$scanner \
    /bin/sh "$script" "$pattern" >out 2>&1
  expect_code "$pattern" "$code" $?
  expect_output "$pattern" out "$line"
done
[ ! -e PWNED ] && [ ! -e up/PWNED ] || fail "the pattern was run by a shell"

# The scanner gets its options first, then each file as one argument, and
# no hidden file.
PURGEX_DRIVE_U=up VIRUS_SCANNER="$scratch/scanner --fast --log" \
  "$script" 'U:\SUB DIR\*.*' >out 2>&1
expect_code "arguments" 1 $?
expect_output "arguments" args "--fast" "--log" "./up/Sub Dir/-v.com" "./up/Sub Dir/read me.txt"
[ "$(wc -l <args)" -eq 4 ] || { fail "arguments: not four"; show args; }
# Every regular file of the folder, dot-files included; no folder.
PURGEX_DRIVE_U=up VIRUS_SCANNER=$scratch/scanner "$script" 'U:\*.*' >/dev/null 2>&1
expect_output "dot-files" args "./up/readme.txt" "./up/.hidden" "./up/..odd"
[ "$(wc -l <args)" -eq 3 ] || { fail "dot-files: not the three files"; show args; }

# Without VIRUS_SCANNER: clamscan, reporting what it cannot scan whole.
rm -f clam/args
PATH=$scratch/bin:$scratch/clam PURGEX_DRIVE_U=up VIRUS_SCANNER= \
  /bin/sh "$script" 'U:\SUB DIR\READ ME.TXT' >out 2>&1
expect_code "clamscan" 0 $?
expect_output "clamscan" clam/args "--no-summary" "--alert-exceeds-max=yes" "./up/Sub Dir/read me.txt"

"$script" >out 2>&1
expect_code "no argument" 2 $?
finish
