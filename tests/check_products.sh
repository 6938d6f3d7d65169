#!/usr/bin/env bash
# Checks a product file: exactly the 17 exports, no imported library, no undefined symbol.
#   check_products.sh elf build/release/libcullkit.so
#   check_products.sh pe  build/windows/cullkit.dll
set -euo pipefail
kind=$1
file=$2
expected=$(cat <<'NAMES'
2de7610275c816c1669b083b75290d16
43818c1b0c11124717e9257b630efd6f
82ff8baa2abd920945d7abccccedb808
8a1170a4221d0dd3c77994601624224d
burst.initialize
burst.initialize.externals.2de7610275c816c1669b083b75290d16
burst.initialize.externals.43818c1b0c11124717e9257b630efd6f
burst.initialize.externals.82ff8baa2abd920945d7abccccedb808
burst.initialize.externals.8a1170a4221d0dd3c77994601624224d
burst.initialize.externals.fe7b13baea2948417d67d43916a97fe5
burst.initialize.statics.2de7610275c816c1669b083b75290d16
burst.initialize.statics.43818c1b0c11124717e9257b630efd6f
burst.initialize.statics.82ff8baa2abd920945d7abccccedb808
burst.initialize.statics.8a1170a4221d0dd3c77994601624224d
burst.initialize.statics.fe7b13baea2948417d67d43916a97fe5
burst.setup_extra
fe7b13baea2948417d67d43916a97fe5
NAMES
)
fail() { echo "FAIL: $file: $*" >&2; exit 1; }
# Host buffers and the library's own records are aligned to 4 or 16 bytes only: an aligned 256-bit
# or 512-bit move from or to memory other than the library's constants would fault there.
aligned_wide_moves() {
  local aligned
  aligned=$("$1" -d "$file" | awk '/vmov(aps|apd|dqa|dqa32|dqa64) / && /%[yz]mm/ && /\(/ && !/\(%rip\)/ { print }')
  [[ -z $aligned ]] || fail "aligned 256-bit or 512-bit moves through memory the library does not own: $aligned"
}
[[ -f $file ]] || fail "missing"
# The bench's level-capped builds of the library carry a mark text (src/frame/cpu_features.cpp); a
# product chooses its level by CPUID alone.
! grep -qa 'cullkit bench build: processor level capped' "$file" || fail "is a bench build with a processor level cap"
case $kind in
elf)
  readelf -h "$file" | grep -q 'Machine:.*X86-64' || fail "not x86-64"
  readelf -h "$file" | grep -q 'Type:.*DYN' || fail "not a shared object"
  needed=$(readelf -d "$file" | grep NEEDED || true)
  [[ -z $needed ]] || fail "has NEEDED entries: $needed"
  undefined=$(nm -D --undefined-only "$file" || true)
  [[ -z $undefined ]] || fail "has undefined dynamic symbols: $undefined"
  aligned_wide_moves objdump
  actual=$(nm -D --defined-only "$file" | awk '{print $3}' | LC_ALL=C sort)
  ;;
pe)
  dump=$(x86_64-w64-mingw32-objdump -p "$file")
  grep -q 'Magic.*020b' <<<"$dump" || fail "not PE32+"
  ! grep -q 'DLL Name:' <<<"$dump" || fail "imports: $(grep 'DLL Name:' <<<"$dump")"
  grep -qE 'AddressOfEntryPoint[[:space:]]+0+$' <<<"$dump" || fail "has an entry point"
  # 64-bit Windows keeps the stack 16-byte aligned and mingw-w64 does not realign it: a 256-bit
  # or 512-bit register spilled to or reloaded from the stack would fault on its aligned move.
  # %rbp counts as the stack only in functions that make it their frame pointer (elsewhere it is
  # an ordinary register holding an array address). A broadcast reads one scalar (4 or 8 bytes)
  # and needs no alignment, so a scalar spilled and broadcast into a vector is no such move.
  spills=$(x86_64-w64-mingw32-objdump -d "$file" | awk '
    /^[0-9a-f]+ <.*>:$/ { frame = 0 }
    /mov +%rsp,%rbp/ { frame = 1 }
    /broadcast/ { next }
    /%[yz]mm[0-9]+,[^,]*\(%rsp\)|\(%rsp\)[^,]*,%[yz]mm/ { print; next }
    frame && /%[yz]mm[0-9]+,[^,]*\(%rbp\)|\(%rbp\)[^,]*,%[yz]mm/ { print }')
  [[ -z $spills ]] || fail "moves 256-bit or 512-bit registers to or from the stack: $spills"
  aligned_wide_moves x86_64-w64-mingw32-objdump
  actual=$(awk '/\[Ordinal\/Name Pointer\] Table/{t=1;next} t&&/^[ \t]*\[/{print $NF} t&&/^$/{t=0}' <<<"$dump" | LC_ALL=C sort)
  ;;
*) fail "unknown kind $kind" ;;
esac
if [[ "$actual" != "$(LC_ALL=C sort <<<"$expected")" ]]; then
  diff <(LC_ALL=C sort <<<"$expected") <(echo "$actual") >&2 || true
  fail "export list differs (< expected, > actual)"
fi
echo "ok: $file: 17 exports, no imports"
