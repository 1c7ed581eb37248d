#!/usr/bin/env bash
# Runs the dashboard's browser tests (ui/tests/e2e/**/*.test.mjs) with Node's test runner against
# the real server, Debian's Chromium and fake providers.
#   run-e2e.sh <lumivane binary> <screenshots dir> [test files or folders...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export LUMIVANE_BIN=$(realpath "$1")
mkdir -p "$2"
export LUMIVANE_SCREENS_DIR=$(realpath "$2")
shift 2
cd "$here/e2e"
# No argument: every test file; a folder: the files under it.
[ "$#" -eq 0 ] && set -- .
files=()
for arg in "$@"; do
  if [ -d "$arg" ]; then
    mapfile -t -O "${#files[@]}" files < <(find "$arg" -name '*.test.mjs' | sort)
  else
    files+=("$arg")
  fi
done
exec node --test --test-concurrency=2 --test-reporter=spec "${files[@]}"
