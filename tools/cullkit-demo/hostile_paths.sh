#!/usr/bin/env bash
# cullkit-demo given paths it cannot use for --lib, --out, --json and --capture, each run under a
# memory limit and a time limit: every case must end in its documented exit code (3 for a place
# results cannot go, 4 for a library that cannot be loaded) with a first line on stderr that names
# the path; a hang (on a FIFO), a crash (loading a file cut short) or an escaping exception fails.
#   hostile_paths.sh DEMO LIBRARY SCRATCH
set -u
demo=$1 library=$2 scratch=$3
rm -rf "$scratch"
mkdir -p "$scratch"
chmod 755 "$scratch"
failed=0
small=(--instances 1000 --frames 1 --workers 1)

# check NAME CODE FIRST-LINE-REGEX COMMAND...
check() {
  local name=$1 code=$2 pattern=$3
  shift 3
  local err=$scratch/$name.err
  (ulimit -v 2000000 && exec timeout 120 "$@") >/dev/null 2>"$err"
  local got=$?
  local first
  first=$(head -n 1 "$err")
  if [[ $got -eq $code ]] && grep -Eq -- "$pattern" <<<"$first"; then
    printf 'ok   %-22s exit %d: %s\n' "$name" "$got" "$first"
  else
    printf 'FAIL %-22s exit %d, expected %d; stderr:\n%s\n' "$name" "$got" "$code" "$(cat "$err")"
    failed=1
  fi
}
quote() { sed 's/[].[*^$()+?{}|\\]/\\&/g' <<<"$1"; }

dir=$scratch/a_folder
mkdir -p "$dir"
fifo=$scratch/fifo
mkfifo "$fifo"
cut=$scratch/cut.so
head -c 20000 "$library" >"$cut"
locked=$scratch/locked.so
cp "$library" "$locked"
chmod 000 "$locked"
readonly_dir=$scratch/read_only
mkdir -p "$readonly_dir"
chmod 555 "$readonly_dir"
# Root writes and reads anything: the cases about permissions then run as nobody.
as_user=()
[[ $(id -u) -eq 0 ]] && as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)

check lib_directory 4 "^cullkit-demo: cannot load $(quote "$dir"): it is a directory" "$demo" "${small[@]}" --lib "$dir"
check lib_dev_zero 4 "^cullkit-demo: cannot load /dev/zero: it is not a regular file" "$demo" "${small[@]}" --lib /dev/zero
check lib_fifo 4 "^cullkit-demo: cannot load $(quote "$fifo"): it is not a regular file" "$demo" "${small[@]}" --lib "$fifo"
check lib_cut_short 4 "^cullkit-demo: cannot load $(quote "$cut"): the file is cut short" "$demo" "${small[@]}" --lib "$cut"
check lib_unreadable 4 "^cullkit-demo: cannot load $(quote "$locked"): Permission denied" \
  "${as_user[@]}" "$demo" "${small[@]}" --lib "$locked"

check out_dev_zero 3 "^cullkit-demo: cannot create the output folder /dev/zero" "$demo" "${small[@]}" --out /dev/zero
check out_fifo 3 "^cullkit-demo: cannot create the output folder $(quote "$fifo")" "$demo" "${small[@]}" --out "$fifo"
check out_read_only 3 "^cullkit-demo: cannot (create|write into) the output folder $(quote "$readonly_dir")/pictures" \
  "${as_user[@]}" "$demo" "${small[@]}" --lib "$library" --out "$readonly_dir/pictures"

check json_directory 3 "^cullkit-demo: cannot write the report file $(quote "$dir")" "$demo" "${small[@]}" --json "$dir"
check json_fifo_unread 3 "^cullkit-demo: $(quote "$fifo"): cannot write the report \(--json\): a FIFO that no process reads" \
  "$demo" "${small[@]}" --json "$fifo"
check json_device_full 3 "^cullkit-demo: writing the report file /dev/full failed" \
  "$demo" "${small[@]}" --lib "$library" --json /dev/full

check capture_dev_zero 3 "^cullkit-demo: cannot create the output folder /dev/zero" "$demo" "${small[@]}" --capture /dev/zero
check capture_fifo 3 "^cullkit-demo: cannot create the output folder $(quote "$fifo")" \
  "$demo" "${small[@]}" --capture "$fifo"
check capture_read_only 3 "^cullkit-demo: cannot (create|write into) the output folder $(quote "$readonly_dir")" \
  "${as_user[@]}" "$demo" "${small[@]}" --lib "$library" --capture "$readonly_dir"

# A FIFO that a process reads takes the report like a file (a shell's process substitution).
cat "$fifo" >"$scratch/report_through_fifo.json" &
reader=$!
# The demo refuses a FIFO that no process has opened for reading: it runs once the reader waits
# in its open for a writer (on a busy machine the reader may take a while to get there).
for _ in $(seq 200); do
  grep -qs wait_for_partner /proc/"$reader"/wchan && break
  sleep 0.05
done
before=$failed
check json_fifo_read 0 "^$" "$demo" "${small[@]}" --lib "$library" --json "$fifo"
# A demo that did not write the report leaves the reader waiting for a writer.
[[ $failed -eq $before ]] || kill "$reader" 2>/dev/null
wait "$reader"
if ! grep -q '"frames"' "$scratch/report_through_fifo.json"; then
  echo "FAIL json_fifo_read: the reader got no report"
  failed=1
fi

exit $failed
