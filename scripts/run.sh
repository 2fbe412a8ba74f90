#!/bin/bash
# Builds the program (not the tests) in build-run/ and runs the server on its
# defaults, headless, with build-run/ as its data directory. It says where it
# listens, where its data and logs are, its process id and how to stop it
# (Ctrl-C) and reload it.
#
# SMTP's port 25 is below 1024: only root, or a program given the capability
# CAP_NET_BIND_SERVICE, may listen there. Run by any other user, the server
# runs as that user with that one capability, granted through sudo.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=build-run
cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMAR_TESTS=OFF >/dev/null
cmake --build "$tree" --target pelmar -j "$(nproc)"
if [ "$(id -u)" = 0 ]; then
  exec "./$tree/pelmar" --service
fi
if ! command -v sudo >/dev/null; then
  echo "run.sh: port 25 needs root or CAP_NET_BIND_SERVICE: run this as root, or install sudo" >&2
  exit 1
fi
exec sudo setpriv --reuid="$(id -u)" --regid="$(id -g)" --init-groups \
  --inh-caps=+net_bind_service --ambient-caps=+net_bind_service -- "./$tree/pelmar" --service
