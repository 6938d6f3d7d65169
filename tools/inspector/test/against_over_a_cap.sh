#!/usr/bin/env bash
# With --against, the second capture's runs hand out their ranges after the first one's: a ranges
# cap each capture fits alone but the two together do not refuses the page, naming the second
# capture, before anything runs (no page is written).
#   against_over_a_cap.sh REPLAY A.cap B.cap OUT.html
set -euo pipefail
replay=$1 a=$2 b=$3 out=$4
# The ranges one capture's explanation hands out, from the refusal of a cap of one.
ranges_of() {
  { "$replay" "$1" --html "$out" --max-ranges 1 2>&1 >/dev/null || true; } | sed -n 's/.*would hand out \([0-9]*\) work-stealing ranges.*/\1/p'
}
ra=$(ranges_of "$a") rb=$(ranges_of "$b")
[[ -n $ra && -n $rb ]] || { echo "no ranges figure in the refusals" >&2; exit 1; }
cap=$(( (ra > rb ? ra : rb) + (ra < rb ? ra : rb) / 2 ))   # above either alone, below the two together
rm -f "$out"
"$replay" "$a" --html "$out" --max-ranges "$cap"   # the first alone fits
rm -f "$out"
code=0
message=$("$replay" "$a" --html "$out" --against "$b" --max-ranges "$cap" 2>&1 >/dev/null) || code=$?
echo "$message"
[[ $code -eq 3 ]] || { echo "exit $code, expected 3" >&2; exit 1; }
grep -q "$(basename "$b"): refused for the page: the replay would hand out $((ra + rb)) work-stealing ranges .*after the first capture's $ra), above its cap of $cap ranges; raise the cap with --max-ranges N" <<<"$message" \
  || { echo "not the second capture's refusal" >&2; exit 1; }
[[ ! -e $out ]] || { echo "a page was written" >&2; exit 1; }
