#!/usr/bin/env bash
# Checks scripts/test, scripts/tsan and scripts/run without building: a copy
# of the scripts runs in a scratch tree where cmake, ctest and nproc are stubs
# that record their arguments, and the demo starts the real emulator beside a
# stand-in for the window.
#   scripts_test.sh SOURCE_DIR EMULATOR
set -uo pipefail
src=$1
emulator=$2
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
chmod +x "$scratch/bin/"* "$root/build/run/app/velox-monitor"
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

# scripts/run builds with VELOX_JOBS.
run demo VELOX_JOBS=2 scripts/run demo
grep -q -- "-j 2" "$calls" || fail "scripts/run: VELOX_JOBS not used by the build"

[ $failures -eq 0 ] && echo "all script checks passed"
exit $((failures > 0))
