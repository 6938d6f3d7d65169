#!/usr/bin/env bash
# The comparison scenes' digests of a library must equal the stored ones: the library's outputs do
# not change unless a change means them to (then regenerate the file with the smoke runner and say
# why in the commit).
#   check_golden_digests.sh SMOKE LIBRARY GOLDEN-FILE
set -euo pipefail
actual=$("$1" "$2" | grep '^digest ' || true)
if [[ "$actual" == "$(cat "$3")" ]]; then
  echo "ok: digests equal the stored ones"
else
  echo "FAIL: digests differ from $3"
  diff <(echo "$actual") "$3" || true
  exit 1
fi
