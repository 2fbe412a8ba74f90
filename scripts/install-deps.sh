#!/bin/bash
# Installs everything Pelmar needs to build and to run its tests on Debian 12
# (run as root). Services that come with the test peers are never started.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

# Build
build=(g++ cmake ninja-build pkg-config libpcre2-dev)
# Desktop window and dialogs, and the glyphs of their Japanese texts
ui=(qt6-base-dev fonts-ipafont-gothic)
# Unit tests, sanitizers and the fuzz targets
unit=(libgtest-dev libgmock-dev clang libclang-rt-14-dev)
# End-to-end tests: real clients and real peers, all on loopback
e2e=(python3 iproute2 util-linux swaks bind9-dnsutils nsd postfix fetchmail curl)

echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
created=""
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  created=1
fi
apt-get update
apt-get install -y --no-install-recommends "${build[@]}" "${ui[@]}" "${unit[@]}" "${e2e[@]}"
[ -z "$created" ] || rm -f /usr/sbin/policy-rc.d
