#!/usr/bin/env bash
# Makes the pages the browser tests open, from small demo captures: a camera and a light view,
# two consecutive camera frames compared, a capture whose traced run raised, and one with boxes that
# are not finite. Each --explain report the tests compare against is written beside its page.
#   make_pages.sh DEMO REPLAY LIBRARY REPLAY_CAPTURES_DIR SPECIAL_BOXES OUT_DIR
set -euo pipefail
demo=$1 replay=$2 lib=$3 fixtures=$4 special=$5 out=$6
rm -rf "$out"
mkdir -p "$out"
"$demo" --lib "$lib" --instances 20000 --frames 2 --workers 2 --capture "$out/captures" >/dev/null

# page NAME EXPECTED_EXIT ARGS...: cullkit-replay ARGS --html OUT/NAME.html must exit EXPECTED_EXIT.
page() {
  local name=$1 expected=$2; shift 2
  local code=0
  "$replay" "$@" --lib "$lib" --html "$out/$name.html" || code=$?
  if [[ $code -ne $expected ]]; then
    echo "make_pages: $name: cullkit-replay exited $code, expected $expected" >&2
    exit 1
  fi
}
page camera 0 "$out/captures/camera_frame01.cap"
page light 0 "$out/captures/light_frame01.cap"
page frames 0 "$out/captures/camera_frame01.cap" --against "$out/captures/camera_frame02.cap"
page failing 2 "$fixtures/visibility_failing.cap"
"$special" "$fixtures/visibility.cap" "$out/captures/special_boxes.cap"
page special_boxes 0 "$out/captures/special_boxes.cap"
for name in camera_frame01 camera_frame02 light_frame01 special_boxes; do
  "$replay" "$out/captures/$name.cap" --lib "$lib" --explain all --json >"$out/$name.json"
done
echo "pages in $out"
