#!/usr/bin/env bash
# The build stamp follows the tree at every build: a small project using the
# project's own cmake/BuildStamp.cmake is configured once, then built after a
# commit, after a change and with nothing new, and its program prints the
# stamp it was built with.
#   stamp_test.sh <the project's cmake folder>
set -euo pipefail
cmake_dir="$(cd "$1" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
src="$work/src"
mkdir -p "$src"
cd "$src"
git init -q .
git config user.email t@example.invalid
git config user.name t
cat >CMakeLists.txt <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(stamp C)
include(${cmake_dir}/BuildStamp.cmake)
kestrov_build_stamp(OUTPUT \${CMAKE_CURRENT_BINARY_DIR}/stamp.h)
add_executable(show show.c)
target_include_directories(show PRIVATE \${CMAKE_CURRENT_BINARY_DIR})
add_dependencies(show kestrov_build_stamp)
CMAKE
cat >show.c <<'C'
#include <stdio.h>
#include "stamp.h"
int main(void) { printf("%s %s\n", KESTROV_VCS_REVISION, KESTROV_VCS_MODIFIED); return 0; }
C
echo one >file.txt
git add -A && git commit -qm one
cmake -S . -B "$work/build" -G Ninja >/dev/null

fail() { echo "stamp_test: $*" >&2; exit 1; }
build() { cmake --build "$work/build" 2>&1; }
show() { "$work/build/show"; }

build >/dev/null
[ "$(show)" = "$(git rev-parse HEAD) false" ] || fail "first build: $(show)"

echo two >file.txt
git commit -qam two
build >/dev/null
[ "$(show)" = "$(git rev-parse HEAD) false" ] || fail "after a commit, without configuring again: $(show)"

# Nothing new: the stamp is left alone and nothing is compiled again.
out="$(build)"
grep -q "show.c" <<<"$out" && fail "rebuilt with an unchanged stamp: $out"

echo three >file.txt
build >/dev/null
[ "$(show)" = "$(git rev-parse HEAD) true" ] || fail "with a changed tree: $(show)"
echo "stamp_test: ok"
