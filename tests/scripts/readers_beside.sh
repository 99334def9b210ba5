#!/usr/bin/env bash
# Runs the cache beside a loop of outside readers, as a user or a backup
# tool reads it: the program (the child test of test_data that hands a live
# record every 100 ms) opens and checks a cache an earlier run left with its
# log, while the sqlite3 shell reads the cache once a second; at the end the
# program is killed (kill -9), started again until its check passed, and
# the records handed are counted in the cache: lost and doubled.
#   readers_beside.sh TEST_DATA [SECONDS]   (default 300)
set -uo pipefail
test_data=$1
seconds=${2:-300}
command -v sqlite3 >/dev/null || { echo "needs the sqlite3 command line" >&2; exit 2; }
dir=$(mktemp -d /tmp/velox-readers.XXXXXX)
child=
cleanup() {
  [ -n "$child" ] && kill -9 "$child" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
export QT_QPA_PLATFORM=offscreen VELOX_LOCKS_CHILD_FOLDER=$dir ASAN_OPTIONS=detect_leaks=0

# One run of the program handing records of `group` into out.$group; waits
# for its line "checked" (the whole check passed, what it held stored).
start() {
  local group=$1
  VELOX_LOCKS_CHILD_GROUP=$group VELOX_LOCKS_CHILD_MS=100 \
    "$test_data" --gtest_filter=CacheLocksChild.HandsRecordsUntilKilled >"$dir/out.$group" 2>"$dir/err.$group" &
  child=$!
  for _ in $(seq 600); do
    grep -q '^checked' "$dir/out.$group" && return 0
    sleep 0.5
  done
  echo "run $group: no check passed" >&2
  exit 1
}
stop() {
  kill -9 "$child"
  wait "$child" 2>/dev/null
  child=
}

# An earlier run, killed: the cache with its log left beside it.
start 1
sleep 3
stop
ls "$dir" | grep -q 'firstResponse.sqlite-wal' || echo "note: no log left by the earlier run"

start 2
reads=0 failed=0 gone=0
end=$((SECONDS + seconds))
while [ $SECONDS -lt $end ]; do
  sqlite3 "$dir/firstResponse.sqlite" 'select count(*) from db_upload_data' >/dev/null 2>&1 || failed=$((failed + 1))
  reads=$((reads + 1))
  [ -e "$dir/firstResponse.sqlite-wal" ] && [ -e "$dir/firstResponse.sqlite-shm" ] || gone=$((gone + 1))
  sleep 1
done
stop

# The next start, until its check passed and what it held is stored.
start 3
stop
handed=$(grep -c '^handed ' "$dir/out.2")
rows() { sqlite3 "$dir/firstResponse.sqlite" "$1"; }
lost=0
for id in $(sed -n 's/^handed //p' "$dir/out.2"); do
  [ "$(rows "select count(*) from db_upload_data where groupId = 2 and spectId = $id")" -ge 1 ] || lost=$((lost + 1))
done
doubled=$(rows 'select count(*) from (select spectId from db_upload_data where groupId = 2 group by spectId having count(*) > 1)')
echo "outside reads: $reads (failed $failed); log or index missing after $gone of them"
echo "records handed: $handed, lost: $lost, doubled: $doubled"
[ "$lost" -eq 0 ] && [ "$doubled" -eq 0 ] && [ "$gone" -eq 0 ]
