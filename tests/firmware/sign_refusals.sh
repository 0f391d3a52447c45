#!/usr/bin/env bash
# ./dev sign must not lie: when sbsign fails (a key that does not match the
# certificate, a file that is no key) or cannot ask for a passphrase, it exits
# non-zero with the reason and leaves no new output file: a signed file that
# was there before stays as it was, and nothing half-written is left beside it.
#
#   sign_refusals.sh DEV IMAGE.efi
set -uo pipefail
dev=$1 image=$2
# Every ./dev sign runs without a terminal, as in CI, whatever the caller has.
work=$(mktemp -d) || { echo "FAIL: no temporary directory to work in (TMPDIR=${TMPDIR:-unset})"; exit 1; }
trap 'rm -rf "$work"' EXIT
failures=0

for name in one other; do
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/$name.key" -out "$work/$name.crt" -days 1 \
    -subj "/CN=hello sign test $name" 2>/dev/null || { echo "openssl could not make a key pair"; exit 1; }
done
echo "this is no key" >"$work/junk.key"

# case KEY CERT WORDS: refused (exit 1: a failure, no usage error), with WORDS from sbsign on stderr,
# and the output as it was before.
refused() {
  local key=$1 cert=$2 words=$3 before status left
  for before in none stale; do
    rm -f "$work/out.efi"
    [ "$before" = stale ] && echo "an older signed file" >"$work/out.efi"
    "$dev" sign --key "$key" --cert "$cert" --image "$image" --output "$work/out.efi" 2>"$work/err" >/dev/null </dev/null
    status=$?
    left=none
    [ -e "$work/out.efi" ] && left=$( [ "$(cat "$work/out.efi")" = "an older signed file" ] && echo stale || echo new)
    if [ "$status" -ne 1 ] || [ "$left" != "$before" ] || compgen -G "$work/.out.efi.*" >/dev/null ||
       ! grep -qi -- "$words" "$work/err"; then
      echo "FAIL: $(basename "$key") with $(basename "$cert") (output before: $before): exit $status," \
           "output after: $left$(compgen -G "$work/.out.efi.*" >/dev/null && echo ', a partial file beside it')"
      sed 's/^/  /' "$work/err"
      failures=$((failures + 1))
    fi
  done
}
refused "$work/one.key" "$work/other.crt" "does not match"
refused "$work/junk.key" "$work/one.crt" "load key"
# A file of the most a key can be is sbsign's to refuse, not ./dev's.
head -c $((1 << 20)) /dev/zero | tr '\0' x >"$work/largest.key"
refused "$work/largest.key" "$work/one.crt" "load key"
# An encrypted key with no terminal to ask for its passphrase: one line with the way out.
openssl rsa -in "$work/one.key" -aes256 -passout pass:secret -out "$work/encrypted.key" 2>/dev/null ||
  { echo "openssl could not encrypt a key"; exit 1; }
refused "$work/encrypted.key" "$work/one.crt" "decrypt a copy first"
# An sbsign that fails after it began its output (a disk that filled): what it wrote is no signed image.
mkdir "$work/bin"
cat >"$work/bin/sbsign" <<'STAND_IN'
#!/bin/sh
while [ $# -gt 0 ]; do [ "$1" = --output ] && printf 'half a signed image' >"$2"; shift; done
echo "stand-in sbsign: No space left on device" >&2
exit 1
STAND_IN
chmod 755 "$work/bin/sbsign"
PATH="$work/bin:$PATH" refused "$work/one.key" "$work/one.crt" "No space left on device"

# And the good pair still signs, over a stale file, which keeps its mode; a new output gets the mode
# the umask gives a new file, not the private one of the file it was written in.
echo "an older signed file" >"$work/out.efi"
chmod 640 "$work/out.efi"
if ! "$dev" sign --key "$work/one.key" --cert "$work/one.crt" --image "$image" --output "$work/out.efi" >/dev/null \
     </dev/null ||
   ! sbverify --cert "$work/one.crt" "$work/out.efi" >/dev/null 2>&1; then
  echo "FAIL: a matching key and certificate did not give a verified signature"
  failures=$((failures + 1))
fi
for output in out:640 new:644; do
  if [ "${output%:*}" = new ]; then
    (umask 022 && "$dev" sign --key "$work/one.key" --cert "$work/one.crt" --image "$image" \
       --output "$work/new.efi" >/dev/null </dev/null)
  fi
  mode=$(stat -c %a "$work/${output%:*}.efi" 2>/dev/null)
  if [ "$mode" != "${output#*:}" ]; then
    echo "FAIL: the signed ${output%:*}.efi has mode ${mode:-none}, expected ${output#*:}"
    failures=$((failures + 1))
  fi
done
# With no --image, the build's own image of the machine named, built first; with no --output, signed
# beside it in the build (x86-64's).
for arch in aarch64:aa64 x86_64:8664; do
  output=$work/${arch%:*}.efi given=(--output "$output")
  [ "${arch%:*}" = aarch64 ] || { output=${dev%/dev}/build/x86_64/hello.signed.efi given=(); rm -f "$output"; }
  said=$("$dev" sign --key "$work/one.key" --cert "$work/one.crt" --arch "${arch%:*}" "${given[@]}" 2>&1 </dev/null)
  status=$?
  # The COFF header's Machine, behind the PE signature at e_lfanew.
  machine=$(od -An -tx2 -j $(($(od -An -tu4 -j 60 -N4 "$output" 2>/dev/null) + 4)) -N2 "$output" 2>/dev/null |
            tr -d ' ')
  if [ "$status" -ne 0 ] || [ "$(tail -1 <<<"$said")" != "dev: signed $output" ] ||
     [ "$machine" != "${arch#*:}" ] || ! sbverify --cert "$work/one.crt" "$output" >/dev/null 2>&1; then
    echo "FAIL: ./dev sign --arch ${arch%:*} with no --image: exit $status, machine ${machine:-none}"
    tail -3 <<<"$said" | sed 's/^/  /'
    failures=$((failures + 1))
  fi
done
# An output where no file can be made: a usage error before anything is signed.
"$dev" sign --key "$work/one.key" --cert "$work/one.crt" --image "$image" --output /proc/hello.signed.efi \
  >/dev/null 2>"$work/err" </dev/null
status=$?
if [ "$status" -ne 2 ] || ! grep -qx "dev: cannot write /proc/hello.signed.efi: the directory /proc is not writable" \
     "$work/err"; then
  echo "FAIL: ./dev sign --output /proc/hello.signed.efi: exit $status"; sed 's/^/  /' "$work/err"
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] && echo "sign refusals: all as expected"
exit $((failures > 0))
