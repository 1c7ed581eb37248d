#!/usr/bin/env bash
# The include check on a small tree of three libraries: a file of lumivane_c may include its own
# headers and those of its direct dependencies; an include of lumivane_a, which it reaches only
# through lumivane_b, is refused with a message naming both libraries, until a becomes a DEPS of c.
set -euo pipefail
check=$1/cmake/check_includes.cmake
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/src/a" "$dir/src/b" "$dir/src/c/d"
printf '#pragma once\n' >"$dir/src/a/a.hpp"
printf '#pragma once\n#include "a/a.hpp"\n' >"$dir/src/b/b.hpp"
printf '#include "c/c.hpp"\n#include "b/b.hpp"\n  #  include "a/a.hpp"\n' >"$dir/src/c/c.cpp"
printf '#pragma once\n' >"$dir/src/c/c.hpp"
printf '#include "c/c.hpp"\n' >"$dir/src/c/d/d.cpp"
printf '#include "c/d/d.hpp"\n' >"$dir/src/main.cpp"

run() { cmake -DSRC="$dir/src" -DLAYERS="$dir/layers.txt" -P "$check" >"$dir/out" 2>&1; }
expect_refusal() {
  if run; then echo "FAIL: the check passed; expected: $1"; exit 1; fi
  grep -qF "$1" "$dir/out" || { echo "FAIL: expected: $1"; cat "$dir/out"; exit 1; }
}

printf 'lumivane_a\nlumivane_b lumivane_a\nlumivane_c lumivane_b\nlumivane_c_d lumivane_c\n' >"$dir/layers.txt"
expect_refusal 'src/c/c.cpp: #include "a/a.hpp": lumivane_c includes lumivane_a, which is not one of its direct dependencies (DEPS of lumivane_c: lumivane_b)'
grep -q 'b/b.hpp' "$dir/out" && { echo "FAIL: a direct dependency refused"; cat "$dir/out"; exit 1; }

printf 'lumivane_a\nlumivane_b lumivane_a\nlumivane_c lumivane_b lumivane_a\nlumivane_c_d lumivane_c\n' >"$dir/layers.txt"
run || { echo "FAIL: the check refused a direct dependency"; cat "$dir/out"; exit 1; }

# A folder that is no declared library, and an include of one.
printf 'lumivane_a\nlumivane_b lumivane_a\nlumivane_c lumivane_b lumivane_a\n' >"$dir/layers.txt"
expect_refusal 'src/c/d/d.cpp: the folder src/c/d is no library (lumivane_c_d is not declared in CMakeLists.txt)'
printf 'lumivane_a\nlumivane_b lumivane_a\nlumivane_c lumivane_b lumivane_a\nlumivane_c_d lumivane_c\n' >"$dir/layers.txt"
printf '#include "b/e/e.hpp"\n' >>"$dir/src/c/c.cpp"
expect_refusal 'src/c/c.cpp: #include "b/e/e.hpp": src/b/e is no library (lumivane_b_e is not declared in CMakeLists.txt)'
echo "include check: ok"
