#!/usr/bin/env bash
# ./dev's package step, with stand-ins for dpkg-query and apt-get first on the
# PATH: a missing package is installed (after an apt-get update when the first
# try fails), a failure stops ./dev with apt's step named, and a user who is not
# root is told the exact command instead.
#
#   dev_packages.sh DEV
set -uo pipefail
dev=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
failures=0

mkdir "$work/bin"
cat >"$work/bin/dpkg-query" <<'STAND_IN'
#!/bin/sh
# Every package is installed but those in $MISSING.
for argument in "$@"; do
  case "$argument" in -*) continue ;; esac
  case " $MISSING " in *" $argument "*) ;; *) echo "install ok installed $argument" ;; esac
done
STAND_IN
cat >"$work/bin/apt-get" <<'STAND_IN'
#!/bin/sh
# Notes each call; $APT_RESULTS gives the results of the calls in turn (ok or fail).
echo "$*" >>"$APT_LOG"
count=$(wc -l <"$APT_LOG")
result=$(echo "$APT_RESULTS" | cut -d' ' -f"$count")
[ "$result" = ok ]
STAND_IN
chmod 755 "$work/bin/dpkg-query" "$work/bin/apt-get"
mkdir "$work/checkout"
cp -r "$dev" "$(dirname "$dev")/boot" "$work/checkout/"
chmod -R a+rX "$work/checkout"

# case NAME USER RESULTS EXIT WORDS CALLS: ./dev image --help with mtools missing.
case_() {
  local name=$1 user=$2 results=$3 code=$4 words=$5 calls=$6 status
  rm -f "$work/apt.log"
  local run=(env "PATH=$work/bin:$PATH" MISSING=mtools "APT_RESULTS=$results" "APT_LOG=$work/apt.log"
             HELLO_DEV_LOCK=none "$dev" image --help)
  # Another user runs a copy it can read, wherever this checkout lies.
  [ "$user" = root ] || run=(setpriv --reuid=nobody --regid=nogroup --clear-groups "${run[@]/#$dev/$work/checkout/dev}")
  "${run[@]}" >"$work/out" 2>"$work/err"
  status=$?
  local made
  made=$(cut -d' ' -f1 "$work/apt.log" 2>/dev/null | tr '\n' ' ')
  if [ -n "$calls" ] && ! grep -qx -- "install -y -q --no-install-recommends mtools" "$work/apt.log"; then
    echo "FAIL: $name: apt-get was not asked for exactly the missing package:"; sed 's/^/  /' "$work/apt.log"
    failures=$((failures + 1))
  fi
  if [ "$status" -ne "$code" ] || ! grep -qF -- "$words" "$work/out" "$work/err" || [ "$made" != "$calls" ]; then
    echo "FAIL: $name: exit $status (expected $code), apt-get calls '$made' (expected '$calls')"
    sed 's/^/  stderr: /' "$work/err"
    failures=$((failures + 1))
  fi
}
case_ "installed at once" root "ok" 0 "usage: ./dev image" "install "
case_ "installed after an update" root "fail ok ok" 0 "usage: ./dev image" "install update install "
case_ "install fails after an update" root "fail ok fail" 1 "apt-get install mtools failed" "install update install "
case_ "update fails" root "fail fail" 1 "apt-get update failed" "install update "
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  case_ "not root" nobody "ok" 1 "sudo apt-get install mtools" ""
fi
[ "$failures" -eq 0 ] && echo "dev packages: all as expected"
exit $((failures > 0))
