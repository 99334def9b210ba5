# Sourced by scripts/run: starts the instrument emulator in the background on
# a TCP port of 127.0.0.1 and waits until it listens.
#   velox_start_emulator EMULATOR LOG PORT [OPTIONS...]
# PORT 0 takes any free port. Sets emu_pid and emu_port; on failure prints
# why (with the emulator's own output) and returns 1.
velox_start_emulator() {
  local emu=$1 log=$2 port=$3 line="" i
  shift 3
  emu_pid=""
  emu_port=""
  "$emu" --tcp "$port" "$@" >"$log" 2>&1 &
  emu_pid=$!
  # The emulator's first line is "tcp PORT" once it listens; a complete line
  # (with its newline) before it is read.
  for ((i = 0; i < 100; ++i)); do
    if [ "$(wc -l <"$log")" -ge 1 ]; then
      line=$(head -n 1 "$log")
      break
    fi
    kill -0 "$emu_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [[ "$line" =~ ^tcp\ ([0-9]+)$ ]] && [ "${BASH_REMATCH[1]}" != 0 ]; then
    emu_port=${BASH_REMATCH[1]}
    return 0
  fi
  kill "$emu_pid" 2>/dev/null || true
  wait "$emu_pid" 2>/dev/null || true
  emu_pid=""
  local where="a free port"
  [ "$port" = 0 ] || where="port $port (VELOX_DEMO_PORT; is it taken?)"
  {
    echo "The instrument emulator did not start on $where of 127.0.0.1."
    if [ -s "$log" ]; then
      echo "It said:"
      sed 's/^/  /' "$log"
    fi
  } >&2
  return 1
}
