#!/usr/bin/env bash
# ./dev behaves like the tools people know: help on stdout with exit 0, usage
# errors with exit 2 and one line naming the fix, nothing built for either.
#
#   dev_command_line.sh DEV
set -uo pipefail
dev=$1
failures=0

# expect EXIT STREAM TEXT -- COMMAND...: the exit status, and TEXT on stdout or stderr.
expect() {
  local code=$1 stream=$2 text=$3 out err status
  shift 4
  out=$(mktemp) && err=$(mktemp) || { echo "FAIL: no temporary files (TMPDIR=${TMPDIR:-unset})"; exit 1; }
  "$dev" "$@" >"$out" 2>"$err"
  status=$?
  local where=$out other=$err
  [ "$stream" = stderr ] && where=$err other=$out
  if [ "$status" -ne "$code" ] || ! grep -qF -- "$text" "$where"; then
    echo "FAIL: ./dev $*: exit $status (expected $code), $stream should hold '$text'"
    sed 's/^/  stdout: /' "$out"; sed 's/^/  stderr: /' "$err"
    failures=$((failures + 1))
  # ./dev's word that it waits for another in the checkout (a test run beside) is no error's.
  elif [ "$code" -ne 0 ] && [ "$(grep -cv '; waiting for it$' "$err")" -ne 1 ]; then
    echo "FAIL: ./dev $*: the error takes $(grep -cv '; waiting for it$' "$err") lines, not one"
    sed 's/^/  stderr: /' "$err"
    failures=$((failures + 1))
  elif grep -qE 'Traceback|ninja|Compiling|Linking' "$out" "$err"; then
    echo "FAIL: ./dev $*: build noise or a traceback"; failures=$((failures + 1))
  fi
  rm -f "$out" "$err"
}

expect 0 stdout "./dev run [OPTIONS]" -- help
expect 0 stdout "./dev sign --key KEY" -- -h
expect 0 stdout "./dev fuzz [SECONDS]" -- --help
# Each command's own help, in both spellings, is ./dev's.
for command in build bench enroll sign fuzz; do
  for flag in -h --help; do
    expect 0 stdout "./dev fuzz [SECONDS]" -- "$command" "$flag"
  done
done
expect 0 stdout "usage: ./dev image" -- image --help
expect 0 stdout "usage: ./dev matrix" -- matrix -h
expect 2 stderr "unknown command 'frobnicate'" -- frobnicate
# No command at all: the usage, on stderr, as a usage error.
bare_out=$("$dev" 2>/dev/null) bare_status=$? bare_err=$("$dev" 2>&1 >/dev/null)
if [ "$bare_status" -ne 2 ] || [ -n "$bare_out" ] || [[ "$bare_err" != *"./dev run [OPTIONS]"* ]]; then
  echo "FAIL: ./dev with no command: exit $bare_status, stdout '${bare_out:0:60}', stderr '${bare_err:0:60}'"
  failures=$((failures + 1))
fi
expect 2 stderr "--toolchain needs a value" -- build --toolchain
expect 2 stderr "unknown toolchain 'msvc'" -- build --toolchain msvc
expect 2 stderr "--key needs a value" -- sign --key
# An empty word, or the next option, is no value.
expect 2 stderr "--key needs a value" -- sign --key "" --cert "$dev"
expect 2 stderr "--key needs a value" -- sign --key --cert "$dev"
expect 2 stderr "sign needs --key KEY --cert CERT" -- sign --key "$dev"
expect 2 stderr "sign needs --key KEY --cert CERT" -- sign --cert "$dev"
expect 2 stderr "SECONDS must be a whole number" -- fuzz abc
expect 2 stderr "--runs takes a whole number" -- bench --runs 0
# A QEMU that refuses its command line ends the bench with its words, in one line.
stand_in=$(mktemp -d) || { echo "FAIL: no temporary directory (TMPDIR=${TMPDIR:-unset})"; exit 1; }
printf '#!/bin/sh\necho "qemu-system-aarch64: stand-in refuses" >&2\nexit 1\n' >"$stand_in/qemu-system-aarch64"
chmod 755 "$stand_in/qemu-system-aarch64"
PATH="$stand_in:$PATH" expect 2 stderr "QEMU refused its command line: qemu-system-aarch64: stand-in refuses" -- \
  bench --arch aarch64 --runs 1
# --other-generation times each machine again, on the other generation's build: each pass has its
# table, under its generation's name, though no run gave 'ran' (the bench's exit 1), and each boots
# a code file that is there; --countdowns gives each table its columns of the countdowns left in.
cat >"$stand_in/qemu-system-i386" <<EOF
#!/bin/sh
[ "\$1" = --version ] && echo "QEMU emulator version 99.0" && exit 0
for a; do case "\$a" in *if=pflash*unit=0*) echo "\${a##*file=}" >>"$stand_in/codes" ;; esac; done
printf 'UEFI firmware (version stand-in)\\r\\n'; exit 1
EOF
chmod 755 "$stand_in/qemu-system-i386"
out=$(PATH="$stand_in:$PATH" "$dev" bench --arch=ia32 --runs=1 --other-generation --countdowns 2>/dev/null)
status=$?
codes=$(sort -u "$stand_in/codes" 2>/dev/null)
if [ "$status" -ne 1 ] || [ "$(grep -c '^| ia32 | Debian [0-9]* (installed) |' <<<"$out")" -ne 3 ] ||
   [ "$(grep -c '^| machine | .* | countdowns: median |' <<<"$out")" -ne 2 ] ||
   [ "$(grep -c '^| ia32 | Debian [0-9]* (fetched) |' <<<"$out")" -ne 3 ] || [ "$(wc -l <<<"$codes")" -ne 2 ]; then
  echo "FAIL: ./dev bench --other-generation: exit $status, codes booted: ${codes:-none}"; echo "$out"
  failures=$((failures + 1))
fi
while read -r code; do
  [ -f "$code" ] || { echo "FAIL: ./dev bench --other-generation booted '$code', which is not there"; failures=$((failures + 1)); }
done <<<"$codes"
rm -rf "$stand_in"
expect 2 stderr "unknown architecture 'armhf' (aarch64, x86_64, riscv64, ia32, arm or all)" -- bench --arch armhf
expect 2 stderr "sign: unknown architecture 'armhf' (aarch64, x86_64, riscv64, ia32 or arm)" -- sign --arch armhf --key k --cert c
expect 2 stderr "enroll: unknown architecture 'armhf'" -- enroll --arch armhf --cert c
expect 2 stderr "enroll: --template /nonexistent.fd not found" -- enroll --cert c --template /nonexistent.fd
expect 2 stderr "enroll needs --cert CERT" -- enroll
for option in --via --image --options --firmware --vars --cpu --memory --smp --machine-option --qemu \
              --timeout --expect --json --log --devicetree --raw --interactive --keep-countdowns --disk --bus \
              --secure-boot --arch; do
  expect 0 stdout "$option" -- run --help
done
# The time limits of a run and of a sweep's cell where none is given.
expect 0 stdout "give up with 'no verdict' after this long (default 30)" -- run --help
expect 0 stdout "each cell's --timeout (default 60)" -- matrix --help
expect 2 stderr "invalid choice: 'floppy'" -- run --via floppy
# --arch with no value, last on the line: the runner's own usage error, for ./dev reads --arch first.
expect 2 stderr "./dev run: argument --arch: expected one argument" -- run --arch
expect 2 stderr "./dev matrix: argument --arch: expected one argument" -- matrix --arch
expect 2 stderr "--timeout" -- run --timeout
expect 2 stderr "expected a number of seconds above 0" -- run --timeout -5
for seconds in abc nan inf 0; do
  expect 2 stderr "expected a number of seconds above 0, not '$seconds'" -- run --timeout "$seconds"
done
expect 2 stderr "expected a whole number of at least 1" -- run --smp 0
expect 2 stderr "variable store /nonexistent/VARS.fd not found" -- run --vars /nonexistent/VARS.fd
expect 2 stderr "--image: /nonexistent.efi not found" -- run --image /nonexistent.efi
expect 2 stderr "one line of text" -- run --options $'two\nlines'
expect 2 stderr "passes no load options" -- run --via removable --options x
expect 2 stderr "--load-options-hex: only a boot option passes load options as bytes" -- run --via shell --load-options-hex 00
expect 2 stderr "--load-options-file: only a boot option passes load options as bytes" -- run --via kernel --load-options-file /dev/null
expect 2 stderr "takes only a Linux kernel" -- run --arch x86_64 --via kernel
expect 2 stderr "unknown architecture 'armhf' (aarch64, x86_64, riscv64, ia32 or arm)" -- build --arch armhf
# An option's value after '=' is the same value, and an option a command has not is named.
expect 2 stderr "build: unknown architecture 'armhf'" -- build --arch=armhf
expect 2 stderr "build: unknown toolchain 'msvc'" -- build --toolchain=msvc
expect 2 stderr "--runs takes a whole number of at least 1, not '0'" -- bench --runs=0
expect 2 stderr "bench: unknown architecture 'armhf'" -- bench --arch=armhf
for command in build bench enroll sign; do
  expect 2 stderr "$command: unknown option --frobnicate" -- "$command" --frobnicate
done
expect 2 stderr "fuzz takes at most one argument, SECONDS" -- fuzz 1 2
expect 2 stderr "enroll: Debian's riscv64 firmware has no Secure Boot build, so there is no store to enroll into" -- \
  enroll --arch riscv64 --cert c

# ./dev build builds the image of the machine and toolchain named, and names it.
for given in ":build/hello.efi" "--arch=x86_64 --toolchain=gcc:build/x86_64/gcc/hello.efi" \
             "--arch riscv64:build/riscv64/hello.efi"; do
  # shellcheck disable=SC2086 # the options as words
  said=$("$dev" build ${given%:*} 2>/dev/null)
  status=$? built=${dev%/dev}/${given#*:}
  if [ "$status" -ne 0 ] || [ "$(tail -1 <<<"$said")" != "dev: built $built" ] || [ ! -s "$built" ]; then
    echo "FAIL: ./dev build ${given%:*}: exit $status, expected the last line of stdout 'dev: built $built'"
    tail -3 <<<"$said" | sed 's/^/  /'
    failures=$((failures + 1))
  fi
done
expect 2 stderr "invalid choice: 'armhf'" -- image --arch armhf

[ "$failures" -eq 0 ] && echo "dev command line: all as expected"
exit $((failures > 0))
