#!/usr/bin/env bash
# The .deb installed with dpkg -i as a user of Debian 12 installs it: pkg-config and
# find_package(cullkit VERSION EXACT) find it without being told where, the consumers build and run,
# and the installed cullkit-replay starts (its dependencies came from shlibdeps). The package is
# purged before the install and on every way out, so it stays installed only while this test runs
# (the test runs alone: no other test sees it).
#   release_deb_test.sh DEB VERSION CONSUMER-PROJECT
set -euo pipefail
deb=$1
export CULLKIT_EXPECTED_VERSION=$2
project=$3
source "$(dirname "$0")/release_consumers.sh"
[[ -f $deb ]] || { echo "no package $deb: the package target makes it"; exit 1; }
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo -n"
# Other checkouts on this machine may run this test too: one at a time, machine-wide.
exec 9>/tmp/cullkit-deb-test.lock
flock -w 900 9 || { echo "another run of this test holds /tmp/cullkit-deb-test.lock"; exit 1; }
# dpkg refuses to start while apt or another dpkg holds its lock: wait for it a while.
dpkg_waiting() {
  local attempt log
  log=$(mktemp)
  for attempt in $(seq 30); do
    if $sudo dpkg "$@" >"$log" 2>&1; then rm -f "$log"; return 0; fi
    grep -qi 'lock' "$log" || break
    sleep 4
  done
  cat "$log"; rm -f "$log"
  return 1
}
work=$(mktemp -d /tmp/cullkit-deb.XXXXXX)
purge() { dpkg_waiting --purge cullkit >/dev/null || echo "could not purge cullkit"; }
cleanup() { purge; rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
purge
dpkg-deb --field "$deb" Package Version Architecture Maintainer Depends
dpkg_waiting -i "$deb"
examples=/usr/share/doc/cullkit/examples
consume_with_pkg_config "$work" "$examples"
consume_with_find_package "$work" "$examples" "$project"
cullkit-replay --help | head -1
