#!/usr/bin/env bash
# Builds the image twice from clean, from copies of the sources in two
# different directories, and requires both to equal the image of this build
# byte for byte: no time stamp, path or host name may reach the image.
#
#   reproducible.sh SOURCE_DIR IMAGE.efi
set -euo pipefail
source_dir=$1 reference=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for copy in first second/deeper/path; do
  mkdir -p "$work/$copy"
  (cd "$source_dir" && tar --exclude=./build --exclude=./.git -cf - .) | tar -C "$work/$copy" -xf -
  cmake -S "$work/$copy" -B "$work/$copy/build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build "$work/$copy/build" --target hello >/dev/null
done
cmp "$work/first/build/hello.efi" "$work/second/deeper/path/build/hello.efi"
cmp "$reference" "$work/first/build/hello.efi"
echo "reproducible: $(sha256sum < "$reference")"
