#!/usr/bin/env bash
# cullkit-replay given what is not a capture it can replay, each run under a memory limit and a
# time limit: every case must end in its exit code with a first line on stderr that names the file
# (and, for a capture over a cap, the option that raises it); a hang on a FIFO, reading a stream
# whole or an escaping exception fails the case.
#   hostile_inputs.sh REPLAY CAPTURES SCRATCH
# CAPTURES holds the fixtures of cullkit-capture-fixtures; SCRATCH is emptied first.
set -u
replay=$1 captures=$2 scratch=$3
rm -rf "$scratch"
mkdir -p "$scratch"
failed=0
# Address space for one replay: the tool, its library and a small capture need well under this.
limit_kib=1000000

# check NAME CODE FIRST-LINE-REGEX COMMAND...: COMMAND (the replay, possibly behind setpriv) under
# the limits must exit with CODE and print a first line matching the regex on stderr.
check() {
  local name=$1 code=$2 pattern=$3
  shift 3
  local err=$scratch/$name.err
  (ulimit -v "$limit_kib" && exec timeout 60 "$@") >/dev/null 2>"$err"
  local got=$?
  local first
  first=$(head -n 1 "$err")
  if [[ $got -eq $code ]] && grep -Eq -- "$pattern" <<<"$first"; then
    printf 'ok   %-24s exit %d: %s\n' "$name" "$got" "$first"
  else
    printf 'FAIL %-24s exit %d, expected %d; stderr:\n%s\n' "$name" "$got" "$code" "$(cat "$err")"
    failed=1
  fi
}
quote() { sed 's/[].[*^$()+?{}|\\]/\\&/g' <<<"$1"; }

dir=$scratch/a_folder
mkdir -p "$dir"
check directory 3 "^cullkit-replay: $(quote "$dir"): cannot read: it is a directory" "$replay" "$dir"
check dev_zero 3 "^cullkit-replay: /dev/zero: cannot read: it is a character device" "$replay" /dev/zero

fifo=$scratch/fifo.cap
mkfifo "$fifo"
check fifo_without_writer 3 "^cullkit-replay: $(quote "$fifo"): cannot read: it is a FIFO" "$replay" "$fifo"

cut=$scratch/header_only.cap
head -c 10 "$captures/visibility.cap" >"$cut"
check cut_in_header 3 "^cullkit-replay: $(quote "$cut"): bad capture at offset 10: the file ends inside its header" \
  "$replay" "$cut"
check truncated 3 "^cullkit-replay: $(quote "$captures/truncated.cap"): bad capture at offset [0-9]+: the file is truncated" \
  "$replay" "$captures/truncated.cap" --compare

# A capture that a writer keeps appending to while the replay reads it: read to the size it had
# when opened, then refused (it grew, or bytes follow its declared end).
grow=$scratch/growing.cap
cp "$captures/visibility.cap" "$grow"
(while :; do head -c 65536 /dev/zero; sleep 0.005; done) >>"$grow" &
writer=$!
sleep 0.2
check growing 3 "^cullkit-replay: $(quote "$grow"): (cannot read: the file grew while it was read|bad capture at offset)" \
  "$replay" "$grow"
kill "$writer"
wait "$writer" 2>/dev/null

# Unreadable: root reads anything, so the replay then runs as nobody.
locked=$scratch/locked.cap
cp "$captures/visibility.cap" "$locked"
chmod 000 "$locked"
as_user=()
if [[ $(id -u) -eq 0 ]]; then
  chmod 755 "$scratch"
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
check unreadable 3 "^cullkit-replay: $(quote "$locked"): cannot read: cannot open it: Permission denied" \
  "${as_user[@]}" "$replay" "$locked"

# 64 GiB that occupy no disk: refused by its size before a byte is read.
sparse=$scratch/sparse.cap
truncate -s 64G "$sparse"
check sparse_64_gib 3 "^cullkit-replay: $(quote "$sparse"): refused: the file holds 68719476736 bytes.*memory cap of 4294967296 bytes; raise the cap with --max-memory MIB" \
  "$replay" "$sparse"
rm -f "$sparse"

# Valid captures whose index counts reach far past their one block, in ranges of one.
huge=$captures/sort_huge_index_count.cap
check huge_index_count 3 "^cullkit-replay: $(quote "$huge"): refused: the replay would hand out 2147483647 work-stealing ranges .*cap of 67108864 ranges; raise the cap with --max-ranges N" \
  "$replay" "$huge" --compare
many=$captures/sort_many_ranges.cap
check ranges_over_a_lower_cap 3 "^cullkit-replay: $(quote "$many"): refused: .* above its cap of 1000000 ranges; raise the cap with --max-ranges N" \
  "$replay" "$many" --max-ranges 1000000
# 16.7 million ranges of which the host kept a log once (8 bytes each): run whole in little memory.
limit_kib=150000
check many_ranges_run_whole 0 "^$" "$replay" "$many" --compare --workers 1

exit $failed
