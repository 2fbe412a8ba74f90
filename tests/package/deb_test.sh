#!/bin/bash
# The Debian package on a machine that has nothing but a minimal Debian 12:
# builds it (cpack -G DEB in its own tree with the prefix /usr), installs it
# with apt-get into a copy of a debootstrap'ed root, checks `pelmar --version`
# and the account and data directory the maintainer script makes, runs the
# service there as that account in a private network namespace, delivers one
# message over SMTP and reads it back over POP3, and removes the package (the
# data stays). Run as root, with the Debian mirror reachable.
#
#   tests/package/deb_test.sh [BUILD-DIR]
# The minimal root is made once and kept in $PELMAR_DEB_ROOT
# (default /var/cache/pelmar/debian12-minbase), so that a re-run is fast.
set -euo pipefail
cd "$(dirname "$0")/../.."
project=$PWD
build=${1:-build-deb}
pristine=${PELMAR_DEB_ROOT:-/var/cache/pelmar/debian12-minbase}

step() { echo "deb_test: $*"; }
fail() { echo "deb_test: FAILED: $*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || fail "needs root (debootstrap, pivot_root, the package's account)"

step "building the package in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DPELMAR_TESTS=OFF >/dev/null
cmake --build "$build" -j "${PELMAR_BUILD_JOBS:-$(nproc)}" >/dev/null
rm -f "$build"/pelmar_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/pelmar_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
step "$(basename "$deb"): Depends: $depends"
case $depends in *libc6*) ;; *) fail "no library dependencies found by dpkg-shlibdeps" ;; esac

if [ ! -x "$pristine/bin/bash" ]; then
  mirror=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  [ -n "$mirror" ] || mirror=$(awk '$1 == "deb" {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
  [ -n "$mirror" ] || mirror=http://deb.debian.org/debian
  step "making a minimal Debian 12 root in $pristine from $mirror"
  mkdir -p "$(dirname "$pristine")"
  rm -rf --one-file-system "$pristine.new"
  debootstrap --variant=minbase bookworm "$pristine.new" "$mirror" >"$pristine.log" 2>&1 ||
    fail "debootstrap failed (see $pristine.log)"
  mv "$pristine.new" "$pristine"
fi
root=$(mktemp -d "${TMPDIR:-/tmp}/pelmar-deb.XXXX")
trap 'rm -rf --one-file-system "$root"' EXIT
cp -a "$pristine/." "$root/"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/tmp/"

in_root() { "$project/tests/package/in_root.sh" "$root" "$@"; }

step "apt-get install ./$(basename "$deb")"
in_root bash -c 'export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null && apt-get install -y -qq --no-install-recommends /tmp/pelmar_*.deb >/tmp/apt.log 2>&1 ||
  { tail -20 /tmp/apt.log; exit 1; }' || fail "the package does not install"

version=$(in_root pelmar --version)
[[ $version == "pelmar "* ]] || fail "pelmar --version printed '$version'"
step "$version"
in_root getent passwd pelmar >/dev/null || fail "no account pelmar"
mode=$(in_root stat -c "%a %U:%G" /var/lib/pelmar)
[ "$mode" = "750 pelmar:pelmar" ] || fail "/var/lib/pelmar is $mode"
[ -f "$root/lib/systemd/system/pelmar.service" ] || [ -f "$root/usr/lib/systemd/system/pelmar.service" ] ||
  fail "no unit"
[ ! -e "$root/etc/systemd/system/multi-user.target.wants/pelmar.service" ] || fail "the unit was enabled"

step "the service as pelmar on /var/lib/pelmar, in a network namespace"
# The settings of the fresh data directory, written as its account by the verbs.
printf 'Domain=example.test\r\nPop3BindAddr=127.0.0.1\r\n' >"$root/var/lib/pelmar/mail.conf"
chown --reference="$root/var/lib/pelmar" "$root/var/lib/pelmar/mail.conf"
echo 'Secret1!x' | in_root pelmar --data-dir /var/lib/pelmar user add alice --stdin ||
  fail "pelmar user add"
[ "$(in_root stat -c %U /var/lib/pelmar/user.conf)" = pelmar ] || fail "user.conf not the service's"
export root project
unshare -n bash -c '
  ip link set lo up || exit 1
  # As the unit runs it: the service account, allowed to bind the low ports.
  "$project/tests/package/in_root.sh" "$root" setpriv --reuid=pelmar --regid=pelmar --init-groups \
    --inh-caps=+net_bind_service --ambient-caps=+net_bind_service \
    pelmar --service --data-dir /var/lib/pelmar &
  server=$!
  python3 "$project/tests/package/roundtrip.py"
  rc=$?
  kill -TERM $server
  wait $server || rc=1
  exit $rc' || fail "one message through SMTP and POP3, and a clean stop"

step "apt-get remove pelmar"
in_root apt-get remove -y -qq pelmar >/dev/null || fail "the package does not remove"
[ ! -e "$root/usr/bin/pelmar" ] || fail "the program stayed"
[ -f "$root/var/lib/pelmar/user.conf" ] && [ -d "$root/var/lib/pelmar/mbox/alice" ] ||
  fail "the data directory went with the package"
step "passed"
