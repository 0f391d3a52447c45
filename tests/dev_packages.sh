#!/usr/bin/env bash
# ./dev's package step, with stand-ins for dpkg-query and apt-get first on the
# PATH: a missing package is installed (after an apt-get update when the first
# try fails), a failure stops ./dev with apt's step named, and a user who is not
# root is told the exact command instead.
#
#   dev_packages.sh DEV
set -uo pipefail
dev=$1
work=$(mktemp -d) || { echo "FAIL: no temporary directory to work in (TMPDIR=${TMPDIR:-unset})"; exit 1; }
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
# No suite has any package: nothing is looked up in the machine's apt lists (each look-up costs half a
# second of apt-cache), and the cases that stand in for the suites say what they have.
printf '#!/bin/sh\nexit 0\n' >"$work/bin/apt-cache"
chmod 755 "$work/bin/dpkg-query" "$work/bin/apt-get" "$work/bin/apt-cache"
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
  # What ./dev says of its packages goes to stderr: stdout is the command's own (a report, a usage).
  if grep -q '^dev: ' "$work/out"; then
    echo "FAIL: $name: ./dev's own words on stdout:"; grep '^dev: ' "$work/out" | sed 's/^/  /'
    failures=$((failures + 1))
  fi
}
case_ "installed at once" root "ok" 0 "usage: ./dev image" "install "
case_ "installed after an update" root "fail ok ok" 0 "usage: ./dev image" "install update install "
case_ "install fails after an update" root "fail ok fail" 1 "apt-get install mtools failed" "install update install "
case_ "update fails" root "fail fail" 1 "apt-get update failed" "install update "
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  case_ "not root" nobody "ok" 1 "apt-get install --no-install-recommends mtools'" ""
fi
# The quiet build (the runner's, whose stdout is the report) that fails says why on stderr alone:
# here a build tree that CMake never made.
rm -rf "$work/checkout/build"
mkdir -p "$work/checkout/build" && touch "$work/checkout/build/build.ninja"
env "PATH=$work/bin:$PATH" MISSING= HELLO_DEV_LOCK=none "$work/checkout/dev" build --quiet >"$work/out" 2>"$work/err"
status=$?
if [ "$status" -ne 1 ] || [ -s "$work/out" ] || [ "$(wc -l <"$work/err")" -lt 2 ] ||
   [ "$(tail -n 1 "$work/err")" != "dev: the build failed (see above)" ]; then
  echo "FAIL: a quiet build that fails: exit $status (expected 1), stdout $(wc -c <"$work/out") bytes (expected none)"
  sed 's/^/  stderr: /' "$work/err"
  failures=$((failures + 1))
fi

# Ctrl-C and the ending signals to ./dev's process group, while a command of its own runs that takes
# them and ends normally (here apt-get, installing), end ./dev with their exit codes: it does not go
# on as if the command had done its work.
mkdir "$work/slow"
cat >"$work/slow/apt-get" <<'STAND_IN'
#!/bin/bash
trap 'exit 0' INT TERM HUP QUIT
echo "$*" >>"$APT_LOG"
echo $$ >"$APT_LOG.pid"
while :; do sleep 0.05; done
STAND_IN
chmod 755 "$work/slow/apt-get"
set -m  # ./dev as a job of its own, as from a terminal
for signal in INT:130 TERM:143 HUP:129 QUIT:131; do
  rm -f "$work/apt.log" "$work/apt.log.pid"
  env "PATH=$work/slow:$work/bin:$PATH" MISSING=mtools "APT_LOG=$work/apt.log" HELLO_DEV_LOCK=none "$dev" image --help \
    >"$work/out" 2>"$work/err" &
  dev_pid=$!
  for ((i = 0; i < 6000; i++)); do
    [ -s "$work/apt.log.pid" ] || ! kill -0 "$dev_pid" 2>/dev/null && break
    sleep 0.02
  done
  kill -s "${signal%:*}" -- "-$dev_pid" 2>/dev/null
  wait "$dev_pid"
  status=$?
  if [ "$status" -ne "${signal#*:}" ] || [ "$(cat "$work/apt.log" 2>/dev/null)" != \
       "install -y -q --no-install-recommends mtools" ] || [ -s "$work/out" ]; then
    echo "FAIL: SIG${signal%:*} while apt-get installs: exit $status (expected ${signal#*:}), apt-get calls:"
    sed 's/^/  /' "$work/apt.log"
    failures=$((failures + 1))
  fi
done
set +m

# Each command asks for the packages it uses before it uses them: one of each, missing, is asked
# for (the install and the update both fail here, so the command stops there). In the copy, with no
# note of an earlier case's.
echo key >"$work/key"; echo cert >"$work/cert"
need_case() {
  local package=$1 status
  shift
  rm -rf "$work/apt.log" "$work/checkout/build"
  [ -z "${FETCHED:-}" ] || { mkdir -p "$work/checkout/build/cache/trixie/$FETCHED" &&
                             touch "$work/checkout/build/cache/trixie/$FETCHED/.unpacked"; }
  timeout 120 env "PATH=$work/bin:$PATH" "MISSING=$package" "APT_RESULTS=fail fail" "APT_LOG=$work/apt.log" \
    HELLO_DEV_LOCK=none "$work/checkout/dev" "$@" >"$work/out" 2>"$work/err"
  status=$?
  if [ "$status" -ne 1 ] || [ "$(head -n 1 "$work/apt.log" 2>/dev/null)" != "install -y -q --no-install-recommends $package" ]; then
    echo "FAIL: ./dev $* with $package missing: exit $status, apt-get asked '$(head -n 1 "$work/apt.log" 2>/dev/null)'"
    sed 's/^/  stderr: /' "$work/err"
    failures=$((failures + 1))
  fi
}
need_case ninja-build build
need_case ninja-build build --quiet
need_case g++ build --arch x86_64 --toolchain gcc
need_case libgtest-dev test
need_case mtools run --image "$work/key"
need_case ninja-build bench --runs 1
need_case sbsigntool matrix --list
need_case sbsigntool sign --key "$work/key" --cert "$work/cert"
need_case clang fuzz 1
# virt-firmware fetched before, where the release has none: the modules it needs from the release.
FETCHED=python3-virt-firmware need_case python3-cryptography bench --runs 1
# The same step with the real dpkg-query, reading a package database of the
# test's own (--admindir): dpkg-query exits 1 for a package it has never heard
# of, which must leave ./dev naming that package, not ending without a word.
# ./dev image --help needs fdisk dosfstools mtools python3.
mkdir "$work/real" "$work/admin"
cat >"$work/real/dpkg-query" <<STAND_IN
#!/bin/sh
exec $(command -v dpkg-query) --admindir="\$ADMIN" "\$@"
STAND_IN
cp "$work/bin/apt-get" "$work/real/"
chmod 755 "$work/real/dpkg-query"
# status_file PACKAGE=STATUS...: the database's status file, one entry each.
status_file() {
  local entry
  mkdir -p "$work/admin/info"
  for entry in "$@"; do
    printf 'Package: %s\nStatus: %s\nVersion: 1\nArchitecture: all\nMaintainer: none <none@example.org>\nDescription: none\n\n' \
      "${entry%%=*}" "${entry#*=}"
  done >"$work/admin/status"
}
installed="install ok installed"
# real_case NAME USER EXIT ASKED WORDS: ASKED, the packages apt-get must be asked for
# (as root), or the words of the one line a user who is not root is given.
real_case() {
  local name=$1 user=$2 code=$3 asked=$4 words=$5 status
  rm -f "$work/apt.log"
  rm -rf "$work/checkout/build"
  mkdir -p "$work/checkout/build/cache"
  [ -z "${NOTE:-}" ] || echo "$work/real/dpkg-query $NOTE" >"$work/checkout/build/cache/installed-packages"
  [ -z "${NOTE_FILE:-}" ] || cp "$NOTE_FILE" "$work/checkout/build/cache/installed-packages"
  [ -z "${NOTE_AGE:-}" ] || touch -d "$NOTE_AGE" "$work/checkout/build/cache/installed-packages"
  local run=(env "PATH=$work/real:$PATH" "ADMIN=$work/admin" APT_RESULTS=ok "APT_LOG=$work/apt.log"
             HELLO_DEV_LOCK=none "$work/checkout/dev" ${COMMAND:-image} --help)
  [ "$user" = root ] || run=(setpriv --reuid=nobody --regid=nogroup --clear-groups "${run[@]}")
  "${run[@]}" >"$work/out" 2>"$work/err"
  status=$?
  local made=""
  [ -f "$work/apt.log" ] && made=$(cat "$work/apt.log")
  local expected_calls=""
  [ -n "$asked" ] && expected_calls="install -y -q --no-install-recommends $asked"
  if [ "$status" -ne "$code" ] || [ "$made" != "$expected_calls" ] || ! grep -qF -- "$words" "$work/out" "$work/err" ||
     { [ "$code" -ne 0 ] && [ "$(wc -l <"$work/err")" -ne 1 ]; }; then
    echo "FAIL: $name: exit $status (expected $code), apt-get asked '$made' (expected '$expected_calls')"
    sed 's/^/  stderr: /' "$work/err"
    failures=$((failures + 1))
  fi
}
chmod -R a+rX "$work/real"
status_file
real_case "nothing installed" root 0 "fdisk dosfstools mtools python3" "usage: ./dev image"
status_file "fdisk=$installed" "python3=$installed" "mtools-extra=$installed" "dosfstools-doc=$installed" \
            "mtools=deinstall ok config-files" "dosfstools=install ok half-configured"
real_case "some installed, others only by a longer name or in part" root 0 "dosfstools mtools" "usage: ./dev image"
# The note of packages found installed before, naming others whose names hold these.
NOTE="python3-cryptography mtools-extra xfdisk" real_case "a note of longer names" root 0 \
  "dosfstools mtools" "usage: ./dev image"
status_file "fdisk=$installed" "python3=$installed" "mtools=$installed" "dosfstools=$installed"
real_case "all installed" root 0 "" "usage: ./dev image"
# What it found installed is noted, with the dpkg-query that found it, for the next command.
note=$(cat "$work/checkout/build/cache/installed-packages" 2>/dev/null)
for package in fdisk dosfstools mtools python3; do
  if [[ "$note " != "$work/real/dpkg-query"*" $package "* ]]; then
    echo "FAIL: all installed: the note '$note' does not name $package as found by $work/real/dpkg-query"
    failures=$((failures + 1))
  fi
done
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  status_file "python3=$installed"
  chmod -R a+rX "$work/admin"
  # The exact command, each package once; sudo only where it is installed.
  command_line="as root with 'apt-get install --no-install-recommends fdisk dosfstools mtools'"
  command -v sudo >/dev/null && command_line="with 'sudo apt-get install --no-install-recommends fdisk dosfstools mtools'"
  real_case "not root, nothing but python3 installed" nobody 1 "" "$command_line"
  # What root may write and read, another user may not: a TMPDIR and a key of root's own.
  echo key >"$work/private.key" && chmod 600 "$work/private.key"
  for given in "TMPDIR=$work|help|TMPDIR=$work is not a directory you can write" \
               "TMPDIR=|sign --key $work/private.key --cert $work/cert|--key $work/private.key cannot be read"; do
    IFS='|' read -r environment arguments words <<<"$given"
    # shellcheck disable=SC2086 # the arguments as words
    said=$(setpriv --reuid=nobody --regid=nogroup --clear-groups env "PATH=$work/bin:$PATH" MISSING= \
           HELLO_DEV_LOCK=none "$environment" "$work/checkout/dev" $arguments 2>&1 >/dev/null)
    status=$?
    if [ "$status" -ne 2 ] || [[ "$said" != *"$words"* ]]; then
      echo "FAIL: not root, $environment ./dev $arguments: exit $status (expected 2), '$said'"
      failures=$((failures + 1))
    fi
  done
  # Where sudo is installed (a stand-in here, never run), the command is sudo's.
  mkdir "$work/sudo" && printf '#!/bin/sh\nexit 1\n' >"$work/sudo/sudo" && chmod -R 755 "$work/sudo"
  PATH="$work/sudo:$PATH" real_case "not root, with sudo" nobody 1 "" \
    "with 'sudo apt-get install --no-install-recommends fdisk dosfstools mtools'"
  # ./dev matrix's lists name python3, dosfstools and mtools more than once.
  COMMAND=matrix real_case "not root, lists that overlap" nobody 1 "" "apt-get install --no-install-recommends"
  words=$(sed "s/.*apt-get install --no-install-recommends \([^']*\)'.*/\1/" "$work/err" | tr ' ' '\n')
  if [ -n "$(sort <<<"$words" | uniq -d)" ]; then
    echo "FAIL: not root, lists that overlap: packages named twice: $(sort <<<"$words" | uniq -d | tr '\n' ' ')"
    failures=$((failures + 1))
  fi
fi
# A note of this dpkg-query, newer than dpkg's status, is taken as it is: none of the packages it
# names is asked about again, though this database has none of them.
status_file
NOTE="fdisk dosfstools mtools python3" real_case "a note that names every package" root 0 "" "usage: ./dev image"
# One older than dpkg's status (packages removed since) is not: all are asked about again.
NOTE="fdisk dosfstools mtools python3" NOTE_AGE=2000-01-01 real_case "a note older than dpkg's status" root 0 \
  "fdisk dosfstools mtools python3" "usage: ./dev image"
# A note that another dpkg-query wrote (a stand-in's, another installation's)
# says nothing about this one's database.
status_file "fdisk=$installed" "python3=$installed"
echo "/elsewhere/dpkg-query dosfstools mtools" >"$work/note"
NOTE_FILE=$work/note real_case "a note of another dpkg-query" root 0 "dosfstools mtools" "usage: ./dev image"

# A step that fails without a word of its own (here: flock, a stand-in that
# fails silently) still ends ./dev with a line naming it, and with its exit status.
mkdir -p "$work/silent"
printf '#!/bin/sh\nexit 3\n' >"$work/silent/flock"
chmod 755 "$work/silent/flock"
rm -rf "$work/checkout/build"
env "PATH=$work/silent:$work/bin:$PATH" MISSING= "$work/checkout/dev" image >"$work/out" 2>"$work/err"
status=$?
if [ "$status" -ne 3 ] || ! tail -n 1 "$work/err" | grep -q "^dev: 'flock 9' failed with exit status 3 (line [0-9]* of "; then
  echo "FAIL: a failing step: exit $status, and the last line does not name the step"
  sed 's/^/  stderr: /' "$work/err"
  failures=$((failures + 1))
fi
# build/ that cannot be made (a file in its place) is one line saying so.
rm -rf "$work/checkout/build"
touch "$work/checkout/build"
env "PATH=$work/bin:$PATH" MISSING= "$work/checkout/dev" image >"$work/out" 2>"$work/err"
status=$?
if [ "$status" -ne 1 ] || [ "$(wc -l <"$work/err")" -ne 1 ] || ! grep -q "^dev: cannot write .*/build: " "$work/err"; then
  echo "FAIL: build/ that cannot be made: exit $status, not one line saying so"
  sed 's/^/  stderr: /' "$work/err"
  failures=$((failures + 1))
fi
rm -f "$work/checkout/build"

# Two ./dev commands in one checkout take turns: while another holds the checkout's lock (this shell
# here, with a shared lock, which only a lock of ./dev's own excludes), ./dev says it waits and does
# not end; once it is free, it goes on to its own end.
mkdir -p "$work/checkout/build"
exec 8>"$work/checkout/build/.dev.lock" && flock -s 8
env "PATH=$work/bin:$PATH" MISSING= HELLO_DEV_LOCK=none "$work/checkout/dev" image --image "$work/none.efi" \
  >"$work/out" 2>"$work/err" 8>&- &
waiting=$!
for ((i = 0; i < 6000; i++)); do
  grep -q "; waiting for it$" "$work/err" || ! kill -0 "$waiting" 2>/dev/null && break
  sleep 0.02
done
kill -0 "$waiting" 2>/dev/null && went_on=no || went_on=yes
exec 8>&-
wait "$waiting"
status=$?
if [ "$went_on" = yes ] || [ "$status" -ne 2 ] || [ "$(wc -l <"$work/err")" -ne 2 ] ||
   [ "$(head -n 1 "$work/err")" != "dev: another ./dev is running in this checkout; waiting for it" ] ||
   ! tail -n 1 "$work/err" | grep -qF -- "--image: $work/none.efi not found"; then
  echo "FAIL: ./dev with the checkout's lock held: exit $status, $([ "$went_on" = yes ] && echo 'did not wait' ||
        echo 'waited'), said:"
  sed 's/^/  stderr: /' "$work/err"
  failures=$((failures + 1))
fi
rm -rf "$work/checkout/build"

# Another distribution, with no dpkg-query: the packages go unchecked, said
# once, and the command goes on.
mkdir "$work/not-debian"
# Some thousands of tools: one ln for all of them.
tools=()
for tool in /usr/bin/* /bin/*; do
  [ "${tool##*/}" = dpkg-query ] || tools+=("$tool")
done
ln -sf -t "$work/not-debian" -- "${tools[@]}"
env PATH="$work/not-debian" HELLO_DEV_LOCK=none "$work/checkout/dev" image --help >"$work/out" 2>"$work/err"
status=$?
if [ "$status" -ne 0 ] || ! grep -q "usage: ./dev image" "$work/out" ||
   [ "$(cat "$work/err")" != "dev: no dpkg-query, so not a Debian system: the packages are not checked (see docs/systems.md)" ]; then
  echo "FAIL: without dpkg-query: exit $status (expected 0 with the usage and one line of note)"
  sed 's/^/  stderr: /' "$work/err"
  failures=$((failures + 1))
fi
# There, with no package note to make build/cache first, a checkout's first command makes build/ itself.
rm -rf "$work/checkout/build"
env PATH="$work/not-debian" HELLO_DEV_LOCK=none "$work/checkout/dev" image --image "$work/none.efi" \
  >"$work/out" 2>"$work/err"
status=$?
if [ "$status" -ne 2 ] || [ ! -d "$work/checkout/build" ] || ! grep -q -- "--image: $work/none.efi not found" "$work/err"; then
  echo "FAIL: without dpkg-query, a first command: exit $status (expected 2, the image not found), build/ made: $(
        [ -d "$work/checkout/build" ] && echo yes || echo no)"
  sed 's/^/  stderr: /' "$work/err"
  failures=$((failures + 1))
fi

# RISC-V's QEMU: the release's own where it has one of 8 or later (Debian 13),
# never its backports' through the machine's apt; the backports' build fetched
# into the build cache only where the release lacks it (Debian 12); none where
# the installed one is new enough. Stand-ins for apt-cache (the versions in the
# release's suites and its backports) and for an installed QEMU.
mkdir "$work/riscv"
cp "$work/bin/"* "$work/riscv/"
cat >"$work/riscv/apt-cache" <<'STAND_IN'
#!/bin/sh
# apt-cache madison PACKAGE...: NAME=VERSION entries of $RELEASE_HAS (this release's
# suite), $UPDATES_HAS (its updates) and $BACKPORTS_HAS (its backports).
[ "$1" = madison ] || exit 100
shift
for package in "$@"; do
  # As madison lists them: the updates' newer version first.
  for entry in $UPDATES_HAS; do
    [ "${entry%%=*}" = "$package" ] && echo " $package | ${entry#*=} | file:/archive $CODENAME-updates/main amd64 Packages"
  done
  for entry in $RELEASE_HAS; do
    [ "${entry%%=*}" = "$package" ] && echo " $package | ${entry#*=} | file:/archive $CODENAME/main amd64 Packages"
  done
  for entry in $BACKPORTS_HAS; do
    [ "${entry%%=*}" = "$package" ] && echo " $package | ${entry#*=} | file:/archive $CODENAME-backports/main amd64 Packages"
  done
done
exit 0
STAND_IN
cat >"$work/riscv/qemu-system-riscv64" <<'STAND_IN'
#!/bin/sh
# No version: a QEMU that does not start (one the release's packages lack a library of).
[ -n "$QEMU_VERSION" ] || exit 1
echo "QEMU emulator version $QEMU_VERSION (Debian)"
STAND_IN
chmod 755 "$work/riscv/apt-cache" "$work/riscv/qemu-system-riscv64"
codename=$( (. /etc/os-release && echo "${VERSION_CODENAME:-}") || true)
# riscv_case NAME QEMU_VERSION RELEASE_HAS BACKPORTS_HAS EXIT INSTALLED FETCHED: whether apt-get
# installed qemu-system-riscv (yes/no), and whether the backports' build was fetched (yes/no; the
# stand-in apt-get downloads nothing, so a fetch ends ./dev with exit 1).
riscv_case() {
  local name=$1 version=$2 release=$3 backports=$4 code=$5 installs=$6 fetches=$7 status
  rm -f "$work/apt.log"
  rm -rf "$work/checkout/build"
  env "PATH=$work/riscv:$PATH" MISSING="qemu-system-riscv qemu-efi-riscv64" APT_RESULTS="ok ok ok ok" \
    "APT_LOG=$work/apt.log" HELLO_DEV_LOCK=none CODENAME="$codename" QEMU_VERSION="$version" \
    RELEASE_HAS="$release" UPDATES_HAS="${UPDATES_HAS:-}" BACKPORTS_HAS="$backports" \
    "$work/checkout/dev" run --arch riscv64 --help \
    >"$work/out" 2>"$work/err"
  status=$?
  local installed=no fetched=no
  grep -qE -- "^install -y -q --no-install-recommends (.* )?qemu-system-riscv( .*)?$" "$work/apt.log" 2>/dev/null &&
    installed=yes
  grep -q -- " download qemu-system-riscv$" "$work/apt.log" 2>/dev/null && fetched=yes
  if [ "$status" -ne "$code" ] || [ "$installed" != "$installs" ] || [ "$fetched" != "$fetches" ]; then
    echo "FAIL: RISC-V QEMU, $name: exit $status (expected $code), installed $installed (expected $installs)," \
         "fetched $fetched (expected $fetches)"
    sed 's/^/  apt-get: /' "$work/apt.log" 2>/dev/null
    sed 's/^/  stderr: /' "$work/err"
    failures=$((failures + 1))
  fi
}
if [ -n "$codename" ]; then
  riscv_case "the release's own 10" 7.2.0 "qemu-system-riscv=1:10.0.13+ds-0 qemu-efi-riscv64=2025.02-8" "" 0 yes no
  riscv_case "the release's 7.2 and the backports' 10" 7.2.0 \
    "qemu-system-riscv=1:7.2+dfsg-7 qemu-efi-riscv64=2025.02-8" "qemu-system-riscv=1:10.0.13+ds-0~bpo12+1" 1 no yes
  riscv_case "only the backports' 10" 7.2.0 "qemu-efi-riscv64=2025.02-8" "qemu-system-riscv=1:10.0.13+ds-0~bpo12+1" 1 no yes
  # The release's updates are the release's own.
  UPDATES_HAS="qemu-system-riscv=1:10.0.13+ds-0+deb13u1" riscv_case "the release's updates' 10" 7.2.0 \
    "qemu-system-riscv=1:7.2+dfsg-7 qemu-efi-riscv64=2025.02-8" "qemu-system-riscv=1:10.0.13+ds-0~bpo12+1" 0 yes no
  riscv_case "the installed 10" 10.0.13 "qemu-system-riscv=1:10.0.13+ds-0 qemu-efi-riscv64=2025.02-8" "" 0 no no
  riscv_case "the installed 8, the least" 8.0.0 "qemu-system-riscv=1:7.2+dfsg-7 qemu-efi-riscv64=2025.02-8" "" 0 no no
  riscv_case "an installed QEMU that does not start, the release's 10" "" \
    "qemu-system-riscv=1:10.0.13+ds-0 qemu-efi-riscv64=2025.02-8" "" 0 yes no
  # A run whose command line is wrong says so before anything is fetched for it, its one line
  # only (virt-firmware is there already).
  rm -rf "$work/checkout/build"
  mkdir -p "$work/checkout/build/cache/trixie/python3-virt-firmware"
  touch "$work/checkout/build/cache/trixie/python3-virt-firmware/.unpacked"
  rm -f "$work/apt.log"
  env "PATH=$work/riscv:$PATH" MISSING="qemu-system-riscv qemu-efi-riscv64" APT_RESULTS="ok ok ok ok" \
    "APT_LOG=$work/apt.log" HELLO_DEV_LOCK=none CODENAME="$codename" QEMU_VERSION=7.2.0 \
    RELEASE_HAS="qemu-system-riscv=1:7.2+dfsg-7" BACKPORTS_HAS="qemu-system-riscv=1:10.0.13+ds-0~bpo12+1" \
    "$work/checkout/dev" run --arch riscv64 --memory 1M >"$work/out" 2>"$work/err"
  status=$?
  if [ "$status" -ne 2 ] || ! grep -q -- "--memory 1M" "$work/err" || [ "$(wc -l <"$work/err")" -ne 1 ] ||
     grep -q -- " download " "$work/apt.log" 2>/dev/null; then
    echo "FAIL: a wrong command line before a fetch: exit $status (expected 2)"
    sed 's/^/  apt-get: /' "$work/apt.log" 2>/dev/null
    sed 's/^/  stderr: /' "$work/err"
    failures=$((failures + 1))
  fi
  # The backports' QEMU, fetched to its end: a stand-in apt-get that downloads packages made here.
  # Each update notes what it was given: the one source line of the suite, the size of the package
  # database of its own (empty: what the machine has installed must not stand in for the suite's),
  # and how many of the machine's source files it would read besides (none).
  mkdir -p "$work/fetch/debs"
  cp "$work/riscv/"* "$work/fetch/"
  cat >"$work/fetch/apt-get" <<'STAND_IN'
#!/bin/sh
# install: ok. update: notes its sources. download PACKAGE: $DEBS/PACKAGE.deb, under apt's name for it.
echo "$*" >>"$APT_LOG"
for argument; do
  case $argument in
    Dir::Etc::SourceList=*) list=${argument#*=} ;;
    Dir::Etc::SourceParts=*) parts=${argument#*=} ;;
    Dir::State::status=*) status=${argument#*=} ;;
  esac
  last=$argument
done
case $last in
  update) cat "$list"; echo "status: $(wc -c <"$status") bytes"
          echo "other sources: $(find "$parts" -name '*.list' -o -name '*.sources' 2>/dev/null | wc -l)" ;;
esac >>"$APT_FACTS"
case " $* " in *" download "*) cp "$DEBS/$last.deb" "./${last}_1_all.deb" ;; esac
STAND_IN
  chmod 755 "$work/fetch/apt-get"
  # deb PACKAGE DEPENDS FILE CONTENT: a package of one file.
  deb() {
    local tree="$work/fetch/tree/$1"
    mkdir -p "$tree/DEBIAN" "$tree/${3%/*}"
    printf 'Package: %s\nVersion: 1\nArchitecture: all\nMaintainer: none <none@example.org>\nDescription: none\n' \
      "$1" >"$tree/DEBIAN/control"
    [ -z "$2" ] || echo "Depends: $2" >>"$tree/DEBIAN/control"
    printf '%s' "$4" >"$tree/$3" && chmod 755 "$tree/$3"
    dpkg-deb --root-owner-group -Zgzip -b "$tree" "$work/fetch/debs/$1.deb" >/dev/null
  }
  # Its libraries are the release's, to be installed: here libfetched1, which alone is missing.
  deb qemu-system-riscv "libc6 (>= 2.36), libfetched1, qemu-system-data (>> 1:10.0), opensbi | u-boot-qemu" \
    usr/bin/qemu-system-riscv64 $'#!/bin/sh\n[ -z "$FETCHED_BROKEN" ] && echo "QEMU emulator version 10.0.13"\n'
  deb qemu-system-data "" usr/share/qemu/data.bin data
  deb opensbi "" usr/lib/riscv64-linux-gnu/opensbi/generic/fw_dynamic.bin sbi
  archive=$("$dev" debian-archive 2>/dev/null)
  tree=$work/checkout/build/cache/backports/qemu-riscv
  # fetch_case NAME EXIT WORDS [ENV...]: ./dev run --arch riscv64 --help, its exit and WORDS in what
  # it said, in the checkout as the last case left it.
  fetch_case() {
    local name=$1 code=$2 words=$3 status
    shift 3
    rm -f "$work/apt.log" "$work/facts"
    env "PATH=$work/fetch:$PATH" MISSING=libfetched1 "APT_LOG=$work/apt.log" "APT_FACTS=$work/facts" \
      "DEBS=$work/fetch/debs" HELLO_DEV_LOCK=none CODENAME="$codename" QEMU_VERSION=7.2.0 \
      RELEASE_HAS="qemu-system-riscv=1:7.2+dfsg-7 qemu-efi-riscv64=2025.02-8" FETCHED_BROKEN= "$@" \
      "$work/checkout/dev" run --arch riscv64 --help >"$work/out" 2>"$work/err"
    status=$?
    if [ "$status" -ne "$code" ] || ! grep -qF -- "$words" "$work/out" "$work/err"; then
      echo "FAIL: the fetched QEMU, $name: exit $status (expected $code), no '$words'"
      sed 's/^/  stderr: /' "$work/err"
      failures=$((failures + 1))
    fi
  }
  # A package directory without its mark (a fetch that was stopped) is fetched anew, its old files gone.
  rm -rf "$work/checkout/build"
  mkdir -p "$work/checkout/build/cache/backports/qemu-system-data"
  touch "$work/checkout/build/cache/backports/qemu-system-data/left-by-a-stopped-fetch"
  fetch_case "fetched" 0 "fetching qemu-system-riscv qemu-system-data opensbi from Debian's $codename-backports suite"
  expected="deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $archive $codename-backports main
status: 0 bytes
other sources: 0"
  for file in usr/bin/qemu-system-riscv64 usr/share/qemu/data.bin usr/lib/riscv64-linux-gnu/opensbi/generic/fw_dynamic.bin \
              .unpacked; do
    [ -f "$tree/$file" ] || echo "FAIL: the fetched QEMU's tree has no $file"
  done | grep . && failures=$((failures + 1))
  if [ "$(cat "$work/facts" 2>/dev/null)" != "$expected" ] ||
     [ "$(grep -c '^install ' "$work/apt.log")" -ne 1 ] ||
     ! grep -qx -- "install -y -q --no-install-recommends libfetched1" "$work/apt.log" ||
     [ -e "$work/checkout/build/cache/backports/qemu-system-data/left-by-a-stopped-fetch" ]; then
    echo "FAIL: the fetched QEMU: apt-get was given these sources (expected '$expected'):"
    sed 's/^/  /' "$work/facts"; sed 's/^/  apt-get: /' "$work/apt.log"
    failures=$((failures + 1))
  fi
  # Once fetched, it is there: nothing is asked of apt-get again.
  fetch_case "fetched before" 0 "usage: ./dev run"
  [ ! -s "$work/apt.log" ] || { echo "FAIL: the fetched QEMU, fetched before: apt-get asked again:"
                                sed 's/^/  apt-get: /' "$work/apt.log"; failures=$((failures + 1)); }
  # A download that fails, or a fetched QEMU that does not start, is no fetched QEMU.
  rm -rf "$work/checkout/build"
  mv "$work/fetch/debs/opensbi.deb" "$work/fetch/opensbi.deb"
  fetch_case "a failed download" 1 "apt-get download opensbi failed"
  mv "$work/fetch/opensbi.deb" "$work/fetch/debs/"
  [ ! -e "$tree/.unpacked" ] && [ ! -e "${tree%/*}/opensbi/.unpacked" ] ||
    { echo "FAIL: the fetched QEMU, a failed download: marked as fetched"; failures=$((failures + 1)); }
  # The next command fetches it again, rather than take the one that did not start.
  rm -rf "$work/checkout/build"
  fetch_case "one that does not start" 1 "does not start" FETCHED_BROKEN=1
  fetch_case "one that did not start before" 1 "does not start" FETCHED_BROKEN=1

  # ./dev test runs what every other command runs, so it asks for every package that any of them asks
  # for, and for each machine's cross compilers, QEMU and firmware as its record names them (but a
  # firmware that may be fetched). Nothing is installed here and apt-get installs nothing: each
  # command asks for all it needs.
  mkdir "$work/nothing"
  printf '#!/bin/sh\nexit 1\n' >"$work/nothing/dpkg-query" && chmod 755 "$work/nothing/dpkg-query"
  asked() {  # asked COMMAND...: the packages ./dev COMMAND asks apt-get to install, one a line
    rm -f "$work/apt.log"
    rm -rf "$work/checkout/build"
    timeout 120 env "PATH=$work/nothing:$work/riscv:$PATH" "APT_RESULTS=ok ok ok ok ok ok ok ok" \
      "APT_LOG=$work/apt.log" HELLO_DEV_LOCK=none CODENAME="$codename" QEMU_VERSION= \
      RELEASE_HAS="qemu-system-riscv=1:10.0.13+ds-0 qemu-efi-riscv64=2025.02-8" \
      "$work/checkout/dev" "$@" >/dev/null 2>&1
    sed -n 's/^install -y -q --no-install-recommends //p' "$work/apt.log" | tr ' ' '\n' | sort -u
  }
  suite_asks=$(asked test)
  wanted=$({ "$dev" records | awk '$2 == "firmware_fetched" { fetched[$1] = 1 } { field[$1, $2] = $0 }
             END { for (key in field) { split(key, k, SUBSEP); n = split(field[key], f, " ")
                     if (k[2] ~ /^(gcc_packages|qemu_package|store_package)$/ ||
                         (k[2] == "firmware_package" && !(k[1] in fetched)))
                       for (i = 3; i <= n; i++) print f[i] } }'
             asked matrix --arch all --list; asked bench; asked run; } | sort -u)
  lacking=$(comm -13 <(echo "$suite_asks") <(echo "$wanted") | tr '\n' ' ')
  if [ -z "$suite_asks" ] || [ -n "$lacking" ]; then
    echo "FAIL: ./dev test does not ask for ${lacking:-any package}"
    failures=$((failures + 1))
  fi
  # ./dev test fetches the other generation's firmware of each machine that every release has, and
  # nothing else (here the download fails: the line that says what is fetched is all there is to see).
  rm -rf "$work/checkout/build"
  mkdir -p "$work/checkout/build/cache/trixie/python3-virt-firmware"
  touch "$work/checkout/build/cache/trixie/python3-virt-firmware/.unpacked"
  env "PATH=$work/fetch:$PATH" MISSING= "APT_LOG=$work/apt.log" "APT_FACTS=$work/facts" "DEBS=$work/fetch/debs" \
    HELLO_DEV_LOCK=none CODENAME="$codename" QEMU_VERSION=10.0.13 RELEASE_HAS="qemu-efi-riscv64=2025.02-8" \
    "$work/checkout/dev" test >/dev/null 2>"$work/err"
  fetched=$(sed -n "s/^dev: fetching \(.*\) from Debian's [a-z]* suite into .*/\1/p" "$work/err" | tr ' ' '\n' | sort)
  wanted=$("$dev" records | awk '$2 == "firmware_fetched" { fetched[$1] = 1 } $2 == "firmware_package" { p[$1] = $3 }
                                 END { for (m in p) if (!(m in fetched)) print p[m] }' | sort)
  if [ -z "$wanted" ] || [ "$fetched" != "$wanted" ]; then
    echo "FAIL: ./dev test fetched '$(echo $fetched)' of the other generation, not '$(echo $wanted)'"
    sed 's/^/  stderr: /' "$work/err"
    failures=$((failures + 1))
  fi
  # A run of one machine (named in the '=' form) asks for its QEMU and firmware, and for the store it
  # borrows from another's (ARM's, from AArch64's firmware).
  wanted=$("$dev" records | awk '$1 == "arm" && $2 ~ /^(qemu_package|firmware_package|store_package)$/ { print $3 }' |
           sort -u)
  lacking=$(comm -13 <(asked run --arch=arm --image "$work/key") <(echo "$wanted") | tr '\n' ' ')
  if [ -n "$lacking" ]; then
    echo "FAIL: ./dev run --arch=arm does not ask for $lacking"
    failures=$((failures + 1))
  fi
fi

# What ./dev kept of the records is read again when the records, or ./dev itself, are newer: a
# kept reading that names a machine of no record is then not used.
rm -rf "$work/checkout/build"
mkdir -p "$work/checkout/build/cache"
for newer in dev boot/arch.py; do
  older=boot/arch.py
  [ "$newer" = dev ] || older=dev
  printf 'zz name zz\nzz qemu qemu-system-zz\n' >"$work/checkout/build/cache/machine-records"
  touch -d '2001-01-01' "$work/checkout/build/cache/machine-records"
  touch -d '2000-01-01' "$work/checkout/$older"
  touch -d '2002-01-01' "$work/checkout/$newer"
  env "PATH=$work/bin:$PATH" MISSING= HELLO_DEV_LOCK=none "$work/checkout/dev" bench --arch none \
    >"$work/out" 2>"$work/err"
  touch "$work/checkout/dev" "$work/checkout/boot/arch.py"
  if ! grep -q "unknown architecture 'none' (aarch64, " "$work/err" || grep -q zz "$work/err"; then
    echo "FAIL: ./dev kept what it read of the records though $newer is newer:"
    sed 's/^/  stderr: /' "$work/err"
    failures=$((failures + 1))
  fi
done

# Once read, the records are kept in the build cache, so that the next command reads no awk's output.
rm -f "$work/checkout/build/cache/machine-records"
env "PATH=$work/bin:$PATH" MISSING= HELLO_DEV_LOCK=none "$work/checkout/dev" bench --arch none >/dev/null 2>&1
if ! cmp -s "$work/checkout/build/cache/machine-records" <("$work/checkout/dev" records); then
  echo "FAIL: ./dev did not keep the records it read in build/cache/machine-records"
  failures=$((failures + 1))
fi

# ./dev reads the machines' records itself, before python3 may be installed: it
# reads each field it uses as the records hold it, for every machine.
fields=$(sed -n '/^record_fields="/,/"$/p' "$dev" | tr -d '"' | sed 's/^record_fields=//')
read_by_dev=$("$dev" records | sort)
held=$(cd "$(dirname "$dev")" && /usr/bin/python3 -m boot.machines $fields | sort)
if [ -z "$fields" ] || [ -z "$held" ] || [ "$read_by_dev" != "$held" ]; then
  echo "FAIL: ./dev reads the records' fields ($fields) otherwise than they hold them:"
  diff <(echo "$read_by_dev") <(echo "$held") | sed 's/^/  /'
  failures=$((failures + 1))
fi
# A field that no record has is named, with exit 2.
said=$(cd "$(dirname "$dev")" && /usr/bin/python3 -m boot.machines no_such_field 2>&1 >/dev/null)
status=$?
if [ "$status" -ne 2 ] || [[ "$said" != *"no such field of a record: no_such_field"* ]]; then
  echo "FAIL: boot.machines with a field of no record: exit $status, '$said'"
  failures=$((failures + 1))
fi

# The archive ./dev fetches from is this release's main suite in the machine's apt sources, of either
# form: deb822 .sources files first, then one-line lists (as debootstrap writes them), options in
# brackets and other suites passed over. Each in a mount namespace of its own whose /etc/apt holds
# only the case's files (root only).
archive_case() {  # archive_case NAME EXPECTED FILE CONTENT [FILE CONTENT]: EXPECTED "" for none
  local name=$1 expected=$2 apt="$work/etc-apt" said status
  shift 2
  rm -rf "$apt" && mkdir -p "$apt/sources.list.d"
  while [ $# -gt 0 ]; do printf '%s' "$2" >"$apt/$1"; shift 2; done
  said=$(unshare -m sh -c 'mount --bind "$1" /etc/apt && exec "$2" debian-archive' sh "$apt" "$dev" 2>&1)
  status=$?
  if { [ -n "$expected" ] && { [ "$status" -ne 0 ] || [ "$said" != "$expected" ]; }; } ||
     { [ -z "$expected" ] && { [ "$status" -ne 1 ] || [[ "$said" != *"no Debian archive found"* ]]; }; }; then
    echo "FAIL: the archive of $name: exit $status, '$said' (expected '${expected:-none}')"
    failures=$((failures + 1))
  fi
}
if [ "$(id -u)" -eq 0 ] && [ -n "$codename" ] && unshare -m true 2>/dev/null; then
  archive_case "one-line lists" file:/srv/main/debian sources.list \
    "deb file:/srv/other/debian $codename-backports main
deb-src file:/srv/source/debian $codename main
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] file:/srv/main/debian $codename main
deb file:/srv/later/debian $codename main
"
  archive_case "a deb822 file, before the lists" file:/srv/deb822/debian sources.list \
    "deb file:/srv/main/debian $codename main
" sources.list.d/debian.sources "Types: deb
URIs: file:/srv/security/debian-security
Suites: $codename-security
Components: main

Types: deb
URIs: file:/srv/deb822/debian file:/srv/mirror/debian
Suites: $codename $codename-updates
Components: main
"
  archive_case "sources of other suites alone" "" sources.list "deb file:/srv/main/debian sid main
"
fi

[ "$failures" -eq 0 ] && echo "dev packages: all as expected"
exit $((failures > 0))
