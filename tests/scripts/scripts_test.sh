#!/usr/bin/env bash
# Checks scripts/test, scripts/tsan and scripts/run without building: a copy
# of the scripts runs in a scratch tree where cmake, ctest and nproc are stubs
# that record their arguments, and the demo starts the real emulator beside a
# stand-in for the window.
#   scripts_test.sh SOURCE_DIR EMULATOR
set -uo pipefail
src=$1
emulator=$2
# The scripts' own settings come from each case, never from the caller
# (scripts/test itself may run with VELOX_JOBS set).
unset VELOX_JOBS VELOX_DEMO_PORT VELOX_DEMO_KEEP VELOX_TEST_BUILD VELOX_TSAN_BUILD VELOX_SKIP_SETUP
scratch=$(mktemp -d /tmp/velox-scripts-test.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$scratch"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

root=$scratch/root
mkdir -p "$root/scripts" "$scratch/bin" "$root/build/run/app" "$root/build/run/tests/emulator"
cp -r "$src/scripts/test" "$src/scripts/tsan" "$src/scripts/run" "$src/scripts/lib" "$root/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$root/scripts/setup"
chmod +x "$root/scripts/setup"
ln -s "$emulator" "$root/build/run/tests/emulator/velox-unit-emulator"
calls=$scratch/calls
cat >"$scratch/bin/cmake" <<STUB
#!/bin/sh
echo "cmake \$*" >>"$calls"
STUB
# ctest fails in the folders named by CTEST_FAILS_IN.
cat >"$scratch/bin/ctest" <<STUB
#!/bin/sh
echo "ctest \$(basename "\$PWD") \$*" >>"$calls"
case " \${CTEST_FAILS_IN:-} " in *" \$(basename "\$PWD") "*) exit 8 ;; esac
exit 0
STUB
printf '#!/bin/sh\necho 37\n' >"$scratch/bin/nproc"
# The window's stand-in: connects to the port of its connection string and
# prints it.
cat >"$root/build/run/app/velox-monitor" <<'STUB'
#!/usr/bin/env bash
conf="$XDG_CONFIG_HOME/Kestrova/Velox Monitor.conf"
port=$(sed -n 's|^ConnectionString=NETW/127.0.0.1/\([0-9]*\)/.*|\1|p' "$conf")
exec 3<>"/dev/tcp/127.0.0.1/$port" || exit 3
sleep 0.3
echo "window port=$port"
STUB
# The record printer's stand-in prints its connection string and waits.
cat >"$root/build/run/tests/emulator/velox-unit-client" <<'STUB'
#!/bin/sh
echo "client $1"
exec sleep 60
STUB
chmod +x "$scratch/bin/"* "$root/build/run/app/velox-monitor" "$root/build/run/tests/emulator/velox-unit-client"
export PATH="$scratch/bin:$PATH"
mkdir -p "$root/build/test" "$root/build/tsan"

run() { # run NAME ARGS...: output in $scratch/NAME.out, status in $status
  local name=$1
  shift
  : >"$calls"
  (cd "$root" && env "$@") >"$scratch/$name.out" 2>&1
  status=$?
}

# Job counts: VELOX_JOBS for every build and test run, every CPU without it,
# and a clear refusal of a value that is no count.
run jobs VELOX_JOBS=3 scripts/test
[ $status -eq 0 ] || fail "scripts/test with passing stubs exited $status"
[ "$(grep -c -- '-j 3' "$calls")" -eq 4 ] || fail "VELOX_JOBS=3 not used by both builds and both test runs: $(cat "$calls")"
grep -q -- '-j 37' "$calls" && fail "VELOX_JOBS=3 but every CPU used"
run jobs-default scripts/test
[ "$(grep -c -- '-j 37' "$calls")" -eq 4 ] || fail "without VELOX_JOBS not every CPU: $(cat "$calls")"
for bad in 0 abc -2 "4 5"; do
  run jobs-bad "VELOX_JOBS=$bad" scripts/test
  [ $status -ne 0 ] || fail "VELOX_JOBS=\"$bad\" accepted"
  [ -s "$calls" ] && fail "VELOX_JOBS=\"$bad\" still built"
  grep -q "VELOX_JOBS must be a positive whole number" "$scratch/jobs-bad.out" || fail "VELOX_JOBS=\"$bad\": no message"
done

# A failing test run still lets the ThreadSanitizer run report; the end
# result is a failure, whichever of the two failed.
for fails in test tsan "test tsan"; do
  run fails "CTEST_FAILS_IN=$fails" scripts/test
  [ $status -ne 0 ] || fail "scripts/test exited 0 with ctest failing in: $fails"
  grep -q '^ctest tsan' "$calls" || fail "scripts/tsan did not run after ctest failed in: $fails"
  grep -q 'scripts/test: failed' "$scratch/fails.out" || fail "no summary of what failed ($fails)"
done

# The demo: every demo has an emulator of its own on a free port, and the
# window is told that port.
"$emulator" --tcp 0 >"$scratch/busy.log" 2>&1 &
pids+=($!)
busy=""
for ((i = 0; i < 100; ++i)); do
  busy=$(sed -n 's/^tcp \([0-9]*\)$/\1/p' "$scratch/busy.log")
  [ -z "$busy" ] || break
  sleep 0.1
done
[ -n "$busy" ] || fail "the emulator printed no port"
for n in 1 2; do
  run "demo$n" VELOX_DEMO_KEEP=1 VELOX_JOBS=2 scripts/run demo
  [ $status -eq 0 ] || fail "demo $n exited $status: $(cat "$scratch/demo$n.out")"
  port=$(sed -n 's/^window port=//p' "$scratch/demo$n.out")
  folder=$(sed -n 's/^demo folder kept: //p' "$scratch/demo$n.out")
  { [ -n "$port" ] && [ "$port" != "$busy" ]; } || fail "demo $n: window port \"$port\" (taken: $busy)"
  grep -q "^client connected" "$folder/emulator.log" 2>/dev/null || fail "demo $n: the window did not reach its own emulator"
  grep -q -- "-j 2" "$calls" || fail "demo $n: VELOX_JOBS not used by the build"
  rm -rf "$folder"
done
# A port asked for that is taken: a clear message, no window.
run demo-taken "VELOX_DEMO_PORT=$busy" scripts/run demo
[ $status -ne 0 ] || fail "demo on a taken port exited 0"
grep -q "^window port" "$scratch/demo-taken.out" && fail "demo on a taken port started the window"
grep -q "The instrument emulator did not start on port $busy" "$scratch/demo-taken.out" ||
  fail "demo on a taken port: no clear message: $(cat "$scratch/demo-taken.out")"
grep -q "Address already in use" "$scratch/demo-taken.out" || fail "demo on a taken port: the emulator's reason not shown"
# The throwaway folder goes with the failed start.
grep -o '/tmp/velox-demo\.[A-Za-z0-9]*' "$scratch/demo-taken.out" | while read -r d; do
  [ ! -e "$d" ] || fail "demo folder $d left behind"
done

# The client demo: a signal to the script ends the client and the emulator
# and removes the throwaway folder at once.
(cd "$root" && exec scripts/run demo client) >"$scratch/client.out" 2>&1 &
demo_pid=$!
pids+=($demo_pid)
for ((i = 0; i < 100; ++i)); do
  grep -q '^client NETW/127.0.0.1/' "$scratch/client.out" && break
  sleep 0.1
done
grep -q '^client NETW/127.0.0.1/' "$scratch/client.out" || fail "client demo: no client started: $(cat "$scratch/client.out")"
folder=$(sed -n 's/^demo folder: //p' "$scratch/client.out")
kill -TERM "$demo_pid"
ended=0
for ((i = 0; i < 50; ++i)); do
  kill -0 "$demo_pid" 2>/dev/null || { ended=1; break; }
  sleep 0.1
done
[ $ended = 1 ] || fail "client demo: still running 5 s after SIGTERM"
[ -n "$folder" ] && [ ! -e "$folder" ] || fail "client demo: folder \"$folder\" left behind"

[ $failures -eq 0 ] && echo "all script checks passed"
exit $((failures > 0))
