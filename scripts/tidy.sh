#!/bin/bash
# Checks the names in src/ against .clang-tidy, from the compilation database
# of a configured build tree (default build/, configured with the tests).
#   bash scripts/tidy.sh [BUILD_DIR] [FILE...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
if [ ! -f "$build/compile_commands.json" ]; then
  echo "tidy.sh: no $build/compile_commands.json: configure $build first" >&2
  exit 1
fi
# Only what the tree itself compiles; the files given, or every one of src/.
if [ $# -gt 0 ]; then files=("$@"); else files=("$PWD/src/"); fi
# What the compiler warns of is the build's to say (with its own -Wshadow and
# -Wconversion, which clang reads wider than gcc): here only the names count.
run-clang-tidy -p "$build" -j "$(nproc)" -quiet -extra-arg=-Wno-conversion -extra-arg=-Wno-shadow "${files[@]}" >"$build/tidy.log" 2>&1 || {
  grep -E "(error|warning):" "$build/tidy.log" | sort -u >&2
  echo "tidy.sh: names that break the rules of .clang-tidy (all of it in $build/tidy.log)" >&2
  exit 1
}
