# shellcheck shell=bash
# Shared by the tests of the example files: a scratch folder that is removed
# at exit, checks that count failures, and the end of a test.
set -u
export LC_ALL=C
scratch=$(mktemp -d "${TMPDIR:-/tmp}/purgex-examples.XXXXXX") || exit 1
trap 'rm -rf -- "$scratch"' EXIT
failures=0

fail() {
  printf 'FAIL: %s\n' "$*"
  failures=$((failures + 1))
}

# expect_code WHAT EXPECTED ACTUAL
expect_code() {
  [ "$3" -eq "$2" ] || fail "$1: exit code $3, expected $2"
}

# expect_output WHAT FILE TEXT... : each TEXT is a line of FILE (CR removed).
expect_output() {
  what=$1 file=$2
  shift 2
  for text do
    tr -d '\r' <"$file" | grep -qxF -- "$text" || { fail "$what: no line '$text'"; show "$file"; }
  done
}

# expect_match WHAT FILE REGEX: some line of FILE (CR removed) is REGEX.
expect_match() {
  tr -d '\r' <"$2" | grep -qxE -- "$3" || { fail "$1: no line like '$3'"; show "$2"; }
}

# refuse_output WHAT FILE TEXT: no line of FILE holds TEXT.
refuse_output() {
  ! grep -qF -- "$3" "$2" || { fail "$1: output holds '$3'"; show "$2"; }
}

# Shows a file, indented, after a failed check.
show() { tr '\r' '\n' <"$1" | grep -v '^ *$' | sed 's/^/    | /'; }

finish() {
  if [ "$failures" -ne 0 ]; then
    printf '%d check(s) failed\n' "$failures"
    exit 1
  fi
  echo "all checks passed"
  exit 0
}
