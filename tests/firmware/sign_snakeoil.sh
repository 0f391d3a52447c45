#!/usr/bin/env bash
# Signs the image with the test key that Debian's qemu-efi-aarch64 ships for
# exactly this (its README.Debian gives the passphrase), through ./dev sign,
# and checks the signature and the signed file's layout with sbverify.
#
#   sign_snakeoil.sh IMAGE.efi SIGNED.efi
set -euo pipefail
image=$1 signed=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
keys=/usr/share/qemu-efi-aarch64
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

openssl rsa -in "$keys/PkKek-1-snakeoil.key" -passin pass:snakeoil -out "$work/db.key" 2>/dev/null
before=$(sha256sum < "$image")
"$root/dev" sign --key "$work/db.key" --cert "$keys/PkKek-1-snakeoil.pem" --image "$image" --output "$signed"
[ "$(sha256sum < "$image")" = "$before" ] || { echo "signing changed the unsigned image" >&2; exit 1; }

sbverify --cert "$keys/PkKek-1-snakeoil.pem" "$signed"
listing=$(sbverify --list "$signed" 2>&1)
echo "$listing"
if grep -qiE 'warning|gap|trailing|data after' <<<"$listing"; then
  echo "sbverify warns about the signed image's layout" >&2
  exit 1
fi
