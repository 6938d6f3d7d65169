#!/usr/bin/env bash
# The Windows release zip: unpacked into an empty folder, the examples' runner and minimal host are
# built from the zip's sources against its header (mingw-w64) and run under wine on the zip's DLL:
# the manual's worked examples and the rule scenes give the bytes they predict.
#   release_zip_test.sh ZIP
set -euo pipefail
zip=$1
[[ -f $zip ]] || { echo "no archive $zip: the windows preset's package target makes it"; exit 1; }
work=$(mktemp -d /tmp/cullkit-zip.XXXXXX)
trap 'rm -rf "$work"' EXIT
(cd "$work" && cmake -E tar xf "$zip")
root=$(find "$work" -mindepth 1 -maxdepth 1 -type d)
for file in bin/cullkit.dll include/cullkit/cullkit.h share/doc/cullkit/docs/semantics.md \
            share/doc/cullkit/examples/run_examples.c; do
  [[ -f $root/$file ]] || { echo "the zip has no $file"; exit 1; }
done
examples=$root/share/doc/cullkit/examples
for program in run_examples minimal_host; do
  x86_64-w64-mingw32-gcc -std=c11 -O1 -static -I"$root/include" "$examples/$program.c" -o "$work/$program.exe"
done
# One wine prefix for both programs (the first run creates it, which is the slow part).
export WINEPREFIX=$work/wine WINEDEBUG=-all
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
output=$("$wine" "$work/minimal_host.exe" "$root/bin/cullkit.dll" | tr -d '\r')
echo "minimal host under wine: $output"
[[ $output == "450 of 1000 instances visible" ]]
# Relative paths: wine maps the working folder.
cd "$examples"
status=0
"$wine" "$work/run_examples.exe" "$root/bin/cullkit.dll" *.cullkit rules/*.cullkit || status=$?
# The wine server may still be writing into the prefix: let it finish before the prefix goes.
wineserver -w 2>/dev/null || true
exit $status
