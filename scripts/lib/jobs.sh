# Sourced by the build scripts: the number of parallel jobs of builds and
# test runs, VELOX_JOBS when it is set, else every CPU.
velox_jobs() {
  local j=${VELOX_JOBS:-}
  if [ -z "$j" ]; then
    nproc
  elif [[ "$j" =~ ^[1-9][0-9]*$ ]]; then
    echo "$j"
  else
    echo "VELOX_JOBS must be a positive whole number, not \"$j\"" >&2
    return 1
  fi
}
