#!/usr/bin/env bash
# Builds every image of the build tree (each machine, each toolchain it was
# built with) from clean, from a copy of the sources in another directory (a
# deeper path, of another length), at another time, and requires each to equal
# that build's image byte for byte: no time stamp or path may reach an image,
# and a clean build makes what the tree's own incremental builds made.
#
#   reproducible.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 reference=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# image (under the build tree) and the target that builds it
images=(hello.efi gcc/hello.efi x86_64/hello.efi x86_64/gcc/hello.efi riscv64/hello.efi riscv64/gcc/hello.efi
        ia32/hello.efi ia32/gcc/hello.efi arm/hello.efi arm/gcc/hello.efi)
targets=(hello hello-gcc hello-x86_64 hello-x86_64-gcc hello-riscv64 hello-riscv64-gcc hello-ia32 hello-ia32-gcc
         hello-arm hello-arm-gcc)
present=() wanted=()
for i in "${!images[@]}"; do
  [ -f "$reference/${images[$i]}" ] || continue
  present+=("${images[$i]}") wanted+=("${targets[$i]}")
done
[ ${#present[@]} -gt 0 ] || { echo "no image in $reference to rebuild"; exit 1; }

# Copies the sources, not the tree as it stands: other tests run beside this
# one and may write into it (Python's byte-code caches, for one), which would
# change a directory while it is being read. In a git checkout the files are
# the tracked ones and any new ones not ignored, so local changes are built.
copy_sources() {
  if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
      (cd "$source_dir" && while IFS= read -r -d '' file; do
         if [ -e "$file" ]; then printf '%s\0' "$file"; fi
       done | tar --null --no-recursion -T - -cf -) | tar -C "$1" -xf -
  else
    local status=0
    (cd "$source_dir" && tar --exclude=./build --exclude=./.git --exclude=__pycache__ \
       --warning=no-file-changed -cf "$work/sources.tar" .) || status=$?
    # 1 is tar's "some files changed while read": the byte-code caches above
    [ "$status" -le 1 ] || return "$status"
    tar -C "$1" -xf "$work/sources.tar"
  fi
}

build_copy() {  # build_copy DIRECTORY: a copy of the sources there, built from clean
  mkdir -p "$work/$1"
  copy_sources "$work/$1"
  cmake -S "$work/$1" -B "$work/$1/build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build "$work/$1/build" --target "${wanted[@]}" >/dev/null
}
copy=clean/copy/at/a/deeper/path
build_copy "$copy" || { status=$?; echo "the clean copy did not build (exit status $status)"; exit "$status"; }
for image in "${present[@]}"; do
  cmp "$reference/$image" "$work/$copy/build/$image"
  echo "reproducible: $image $(sha256sum < "$reference/$image")"
done
