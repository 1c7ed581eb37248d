#!/usr/bin/env bash
# A build with no dashboard files: the embedded table is empty and the application context
# still compiles. Configures a build directory of its own with the dashboard pointed at a
# directory that does not exist, and builds only the table's object (with the embed tool; ccache
# keeps it to seconds).
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$source_dir}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/lumivane-ccache}
cmake -S "$source_dir" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLUMIVANE_UI_BUILD="$work/no-dashboard" >"$work/configure.log" 2>&1 || {
  cat "$work/configure.log"
  exit 1
}
cmake --build "$work/build" --target CMakeFiles/lumivane_appcontext.dir/generated/dashboard_files.cpp.o -j 2 |
  tail -n 20
grep -q "FileTable()" "$work/build/generated/dashboard_files.cpp"
