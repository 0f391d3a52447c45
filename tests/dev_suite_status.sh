#!/usr/bin/env bash
# ./dev test and ./dev fuzz end as they must. Both run ninja in the build tree,
# which is why this is apart from the command line's other checks: it takes the
# build tree's lock, they need none.
#
#   dev_suite_status.sh DEV
set -uo pipefail
dev=$1
failures=0

# ./dev test's exit status is the suite's, so CI lands nothing broken: a
# failing test and a run in which no test ran both fail it, with ./dev's last
# line on stderr saying so. The failing test is the runner's verdict table,
# made to fail by a Python start-up hook.
suite_fails() {
  local why=$1 status
  shift
  "$@" >/dev/null 2>"$hook/said"
  status=$?
  if [ "$status" -ne 1 ] || [ "$(tail -n 1 "$hook/said")" != "dev: the tests failed (see above)" ]; then
    echo "FAIL: ./dev test exited $status with $why, its last line '$(tail -n 1 "$hook/said")'"
    failures=$((failures + 1))
  fi
}
hook=$(mktemp -d) || { echo "FAIL: no temporary directory to work in (TMPDIR=${TMPDIR:-unset})"; exit 1; }
echo 'raise SystemExit("a test made to fail")' >"$hook/sitecustomize.py"
suite_fails "no test run" "$dev" test -R '^no test has this name$'
suite_fails "a failing test" env PYTHONPATH="$hook" "$dev" test -R '^boot_verdict$'
rm -rf "$hook"

# CI's entry fails when the suite or a fresh root fails, each root run however the other ended,
# whether they run side by side (8 cores or more) or in turn: a copy of .ci/run beside stand-ins for
# ./dev and .ci/fresh-root. CORES:FAILING ROOTS:SUITE'S EXIT:EXIT:ROOTS RUN
ci=$(mktemp -d) || { echo "FAIL: no temporary directory to work in (TMPDIR=${TMPDIR:-unset})"; exit 1; }
mkdir "$ci/.ci" "$ci/bin"
cp "${dev%/*}/.ci/run" "$ci/.ci/run"
printf '#!/bin/sh\nexit "$SUITE_EXIT"\n' >"$ci/dev"
printf '#!/bin/sh\necho "$1" >>"$CI_LOG"\ncase " $FAILING " in *" $1 "*) exit 1 ;; esac\n' >"$ci/.ci/fresh-root"
printf '#!/bin/sh\necho "$CORES"\n' >"$ci/bin/nproc"
chmod 755 "$ci/dev" "$ci/.ci/fresh-root" "$ci/bin/nproc"
for row in "8::0:0:bookworm trixie" "8:bookworm:0:1:bookworm trixie" "8:trixie:0:1:bookworm trixie" \
           "2:bookworm:0:1:bookworm trixie" "2:bookworm trixie:0:1:bookworm trixie" "2::0:0:bookworm trixie" \
           "8::1:1:"; do
  IFS=: read -r cores failing suite_exit code roots <<<"$row"
  rm -f "$ci/log"
  said=$(env "PATH=$ci/bin:$PATH" CORES="$cores" FAILING="$failing" SUITE_EXIT="$suite_exit" CI_LOG="$ci/log" \
         "$ci/.ci/run" 2>&1 >/dev/null)
  status=$?
  run=$(sort "$ci/log" 2>/dev/null | tr '\n' ' ')
  if [ "$status" -ne "$code" ] || [ "$run" != "${roots:+$roots }" ] ||
     { [ -n "$failing" ] && [[ "$said" != *"CI: the fresh root of $failing failed"* ]]; }; then
    echo "FAIL: .ci/run on $cores cores, the suite's exit $suite_exit, failing roots '$failing': exit $status" \
         "(expected $code), roots run '$run'"
    sed 's/^/  /' <<<"$said"
    failures=$((failures + 1))
  fi
done
rm -rf "$ci"

# ./dev test removes the temporary directories of runs that are gone, never one of a run that is
# alive or one being made, and leaves none of its own.
tmp=$(mktemp -d) || { echo "FAIL: no temporary directory to work in (TMPDIR=${TMPDIR:-unset})"; exit 1; }
mkdir "$tmp/hello-test-gone" "$tmp/hello-test-alive" "$tmp/.hello-test-new-gone" "$tmp/.hello-test-new-making" \
      "$tmp/hello-test-unmarked"
echo "999999999 1" | tee "$tmp/hello-test-gone/.owner" >"$tmp/.hello-test-new-gone/.owner"
echo "$$ $(cut -d' ' -f22 "/proc/$$/stat")" >"$tmp/hello-test-alive/.owner"
mkdir "$tmp/hello-test-reused"  # its owner's number now another process's, started at another time
echo "$$ 1" >"$tmp/hello-test-reused/.owner"
# Another user's, of a run that is gone: not this user's to remove (root only: made as nobody's).
others=""
if [ "$(id -u)" -eq 0 ]; then
  mkdir "$tmp/hello-test-others" && echo "999999999 1" >"$tmp/hello-test-others/.owner" &&
    chown -R nobody "$tmp/hello-test-others" && others="hello-test-others "
fi
TMPDIR=$tmp "$dev" test -R '^no test has this name$' >/dev/null 2>&1
left=$(cd "$tmp" && ls -A | tr '\n' ' ')
if [ "$left" != ".hello-test-new-making hello-test-alive $others" ]; then
  echo "FAIL: ./dev test left '$left' in its TMPDIR, not the one being made, the one of a live run" \
       "${others:+and the one of another user}"
  failures=$((failures + 1))
fi
rm -rf "$tmp"

# ./dev test stopped by Ctrl-C, SIGTERM, SIGHUP or SIGQUIT (Ctrl-\) stops its whole suite at once:
# the test that runs is gone, and the run's temporary directory with it, and ./dev says so with the
# signal's exit status. A start-up hook holds the test once it has begun, so the signal comes while
# it runs. Ctrl-C's ./dev is started with SIGINT ignored, as a script's background job is: ./dev
# hears it all the same.
set -m  # ./dev as a job of its own, as from a terminal
for signal in INT:130 TERM:143 HUP:129 QUIT:131; do
  hook=$(mktemp -d) && tmp=$(mktemp -d) || { echo "FAIL: no temporary directory to work in"; exit 1; }
  cat >"$hook/sitecustomize.py" <<EOF
import os, sys, time
if any(argument.endswith("verdict_test.py") for argument in sys.orig_argv):
    with open("$hook/pid.new", "w") as file:
        file.write(str(os.getpid()))
    os.rename("$hook/pid.new", "$hook/pid")
    time.sleep(3600)
EOF
  ignore=(true)
  [ "${signal%:*}" != INT ] || ignore=(trap '' INT)
  ("${ignore[@]}" && TMPDIR=$tmp PYTHONPATH=$hook exec "$dev" test -R '^boot_verdict$') >"$hook/said" 2>&1 &
  dev_pid=$!
  # Polled, not slept on: a loaded machine may take long to start the test.
  for ((i = 0; i < 6000; i++)); do
    [ -s "$hook/pid" ] || ! kill -0 "$dev_pid" 2>/dev/null && break
    sleep 0.02
  done
  test_pid=$(cat "$hook/pid" 2>/dev/null)
  # A ./dev that still ignores SIGINT would never end: said at once, and its test ended for it.
  ignoring=$(sed -n 's/^SigIgn:[[:space:]]*//p' "/proc/$dev_pid/status" 2>/dev/null)
  if [ "${signal%:*}" = INT ] && (( 16#${ignoring:-0} & 2 )); then
    echo "FAIL: ./dev test started with SIGINT ignored still ignores it"
    failures=$((failures + 1))
    kill -KILL "$test_pid" 2>/dev/null
  fi
  kill -s "${signal%:*}" "$dev_pid" 2>/dev/null
  wait "$dev_pid"
  status=$?
  for ((i = 0; i < 6000; i++)); do
    [ -n "$test_pid" ] && kill -0 "$test_pid" 2>/dev/null || break
    sleep 0.02
  done
  left=$(ls -A "$tmp")
  if [ -z "$test_pid" ] || [ "$status" -ne "${signal#*:}" ] || kill -0 "$test_pid" 2>/dev/null || [ -n "$left" ] ||
     ! grep -qx 'dev: the tests were stopped' "$hook/said"; then
    echo "FAIL: ./dev test stopped by SIG${signal%:*}: exit $status (expected ${signal#*:}), the test ${test_pid:-never began}$(
      kill -0 "${test_pid:-0}" 2>/dev/null && echo ' left running'), left in its TMPDIR: '${left//$'\n'/ }'"
    sed 's/^/  /' "$hook/said" | tail -5
    [ -n "$test_pid" ] && kill -KILL "$test_pid" 2>/dev/null
    failures=$((failures + 1))
  fi
  rm -rf "$hook" "$tmp"
done
set +m

# ./dev fuzz SECONDS runs each fuzz target for that long: both say they are done.
fuzzed=$("$dev" fuzz 1 2>&1)
if [ "$?" -ne 0 ] || [ "$(grep -c '^Done [0-9]* runs in ' <<<"$fuzzed")" -ne 2 ]; then
  echo "FAIL: ./dev fuzz 1 did not run both fuzz targets to their end"; tail -5 <<<"$fuzzed" | sed 's/^/  /'
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] && echo "dev test and fuzz: all as expected"
exit $((failures > 0))
