#!/bin/bash
# Builds Pelmar and runs the server on its defaults, headless, with the build
# directory as its data directory. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
exec ./build/pelmar --service
