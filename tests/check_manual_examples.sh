#!/usr/bin/env bash
# The manual quotes every worked example whole: a fenced block right after the line
# "<!-- example: examples/NAME.cullkit -->". Checks that each file is quoted and each quote equals
# its file, so the bytes the manual prints are the bytes the example tests check.
set -euo pipefail
manual=$1
shift
status=0
differences=$(mktemp)
trap 'rm -f "$differences"' EXIT
for file in "$@"; do
  name=examples/$(basename "$file")
  quote=$(awk -v marker="<!-- example: $name -->" '
    $0 == marker { found = 1; next }
    found == 1 && /^```/ { found = 2; next }
    found == 2 && /^```/ { exit }
    found == 2 { print }' "$manual")
  if [[ -z $quote ]]; then
    echo "FAIL $name is not quoted in $manual"
    status=1
  elif ! diff -u <(printf '%s\n' "$quote") "$file" >"$differences"; then
    echo "FAIL the quote of $name differs from the file:"
    cat "$differences"
    status=1
  else
    echo "ok   $name"
  fi
done
exit $status
