#!/bin/bash
# Builds Pelmar three times (plain; with AddressSanitizer + UBSan; with
# ThreadSanitizer, without the window) and runs every test: the check of the
# names (.clang-tidy), unit and end-to-end tests in the plain and the ASan
# builds, the unit tests in the TSan build; then builds the Debian package
# and tries it in a minimal Debian root. Each step says how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."
# Peers that switch to accounts of their own and the package test's Debian
# root need root; found out now rather than after the builds.
if [ "$(id -u)" != 0 ]; then
  echo "test.sh: run it as root (sudo bash scripts/test.sh)" >&2
  exit 1
fi
jobs=$(nproc)

# Every program an end-to-end test starts, with the Debian package that has it
# (scripts/install-deps.sh installs them all). A missing one is a failure,
# never a skipped test.
peers=(
  python3:python3 unshare:util-linux ip:iproute2 swaks:swaks dig:bind9-dnsutils nsd:nsd
  unbound:unbound smtp-sink:postfix curl:curl fetchmail:fetchmail mbsync:isync s-nail:s-nail neomutt:neomutt offlineimap:offlineimap3 openssl:openssl
  pebble:pebble pebble-challtestsrv:pebble
  systemd-analyze:systemd cpack:cmake dpkg-shlibdeps:dpkg-dev
  debootstrap:debootstrap systemd-nspawn:systemd-container nsenter:util-linux lintian:lintian
  desktop-file-validate:desktop-file-utils man:man-db groff:groff-base run-clang-tidy:clang-tidy
  dkimsign:python3-dkim dknewkey:python3-dkim opendkim-testmsg:opendkim-tools opendkim:opendkim
  rspamd:rspamd clamd:clamav-daemon clamav-milter:clamav-milter sigtool:clamav spamd:spamd
  spamass-milter:spamass-milter fail2ban-regex:fail2ban
  ldns-signzone:ldnsutils ldns-keygen:ldnsutils
)
missing=()
for peer in "${peers[@]}"; do
  program=${peer%%:*}
  PATH=$PATH:/usr/sbin:/sbin command -v "$program" >/dev/null || missing+=("$program (package ${peer#*:})")
done
if [ ${#missing[@]} -gt 0 ]; then
  list=$(printf ', %s' "${missing[@]}")
  echo "test.sh: missing peer programs: ${list:2}; run scripts/install-deps.sh" >&2
  exit 1
fi

step() { # NAME COMMAND...
  local name=$1 started=$SECONDS
  shift
  "$@"
  echo "test.sh: $name took $((SECONDS - started)) s"
}

step "plain build" bash -c "cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMAR_TESTS=ON -DPELMAR_WERROR=ON &&
  cmake --build build -j $jobs"
step "ASan build" bash -c "cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELMAR_SANITIZE=ON -DPELMAR_WERROR=ON &&
  cmake --build build-asan -j $jobs"
# The window stays out: Qt is not built with the sanitizer, which would
# report what happens inside it.
step "TSan build" bash -c "cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMAR_TSAN=ON -DPELMAR_UI=OFF -DPELMAR_WERROR=ON &&
  cmake --build build-tsan -j $jobs"
step "names" bash scripts/tidy.sh build

step "tests" ctest --test-dir build --output-on-failure -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
step "ASan unit tests" ctest --test-dir build-asan --output-on-failure -j "$jobs" -L unit
# The servers under ASan and UBSan with real clients. Leaks are looked for
# in the unit tests only: the desktop's D-Bus library leaks at exit.
step "ASan end-to-end tests" env ASAN_OPTIONS=detect_leaks=0 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -L e2e
# A forked test child starts threads, which the sanitizer allows when told.
step "TSan unit tests" env TSAN_OPTIONS=die_after_fork=0 \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L unit
# The Debian packages: lintian, and the server package installed, run,
# upgraded, purged and installed again in a minimal Debian 12 root booted
# with systemd.
step "package" bash tests/package/deb_test.sh build-deb
