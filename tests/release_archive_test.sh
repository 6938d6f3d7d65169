#!/usr/bin/env bash
# The Linux release archive, as a binary-only user takes it: unpacked into an empty prefix, the
# examples' minimal host and runner are built with pkg-config and run on the shipped library and
# examples; separately a project outside the tree finds the package with find_package(cullkit
# VERSION EXACT) and runs; cullkit-replay starts.
#   release_archive_test.sh ARCHIVE VERSION CONSUMER-PROJECT
set -euo pipefail
archive=$1
export CULLKIT_EXPECTED_VERSION=$2
project=$3
source "$(dirname "$0")/release_consumers.sh"
[[ -f $archive ]] || { echo "no archive $archive: the package target makes it"; exit 1; }
work=$(mktemp -d /tmp/cullkit-archive.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
mkdir "$prefix"
tar -xzf "$archive" -C "$prefix" --strip-components=1
for file in lib/libcullkit.so include/cullkit/cullkit.h lib/pkgconfig/cullkit.pc lib/cmake/cullkit/cullkitConfig.cmake \
            bin/cullkit-replay share/doc/cullkit/CHANGELOG.md share/doc/cullkit/docs/semantics.md \
            share/doc/cullkit/examples/run_examples.c share/doc/cullkit/examples/tilted_light.cullkit; do
  [[ -f $prefix/$file ]] || { echo "the archive has no $file"; exit 1; }
done
examples=$prefix/share/doc/cullkit/examples
PKG_CONFIG_PATH=$prefix/lib/pkgconfig consume_with_pkg_config "$work" "$examples"
consume_with_find_package "$work" "$examples" "$project" "$prefix"
"$prefix/bin/cullkit-replay" --help | head -1
