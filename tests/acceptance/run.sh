#!/usr/bin/env bash
# Runs the OpenAI SDK acceptance tests: a fake OpenAI-compatible provider and Lumivane, both on
# loopback with a settings directory of their own, then `node --test` against Lumivane's /v1.
#   run.sh <lumivane binary> <fake_upstream binary>
set -euo pipefail
lumivane=$1
fake=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
fake_pid=""
lumivane_pid=""
cleanup() {
  [ -n "$lumivane_pid" ] && kill "$lumivane_pid" 2>/dev/null || true
  exec 3>&- || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to $2 tenths of a second for a line matching $1 in file $3; prints the match.
wait_for_line() {
  local pattern=$1 tenths=$2 file=$3
  for _ in $(seq "$tenths"); do
    if grep -m1 -E "$pattern" "$file" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "timed out waiting for /$pattern/ in $file:" >&2
  cat "$file" >&2
  return 1
}

# The fake serves until its standard input closes (descriptor 3, closed at the end).
mkfifo "$work/fake.in"
"$fake" <"$work/fake.in" >"$work/fake.out" 2>&1 &
fake_pid=$!
exec 3>"$work/fake.in"
fake_port=$(wait_for_line '^PORT [0-9]+' 100 "$work/fake.out" | awk '{print $2}')

# Lumivane headless; a port of the ephemeral range (the server moves on when it is taken).
mkdir -p "$work/home" "$work/config"
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" XDG_CONFIG_HOME="$work/config" \
  LUMIVANE_SERVER_PORT=$((20000 + RANDOM % 20000)) LOG_FILTER=info OLLAMA_HOST= \
  "$lumivane" --headless >"$work/lumivane.out" 2>&1 &
lumivane_pid=$!
port=$(wait_for_line 'Lumivane server listening on ' 200 "$work/lumivane.out" | sed -E 's/.*:([0-9]+)$/\1/')

cd "$here"
# The test files run one after another: each sets the providers it needs in the settings.
LUMIVANE_URL="http://127.0.0.1:$port" FAKE_URL="http://127.0.0.1:$fake_port" \
  node --test --test-concurrency=1 --test-reporter=spec "$here"/*.test.mjs || {
  echo "--- lumivane log ---" >&2
  cat "$work/lumivane.out" >&2
  exit 1
}
