#!/bin/bash
# The Debian packages as an administrator meets them on a minimal Debian 12.
# Builds them (cpack in a tree of their own: prefix /usr, Debian's hardening
# flags) and runs lintian on them; installs pelmar into a copy of a
# debootstrap'ed root booted with systemd (systemd-nspawn, its network
# loopback alone) and checks there: no Qt comes with it, nothing is enabled
# or started; a start fails while another program holds a listener's port,
# naming the address in the journal; start, one message over SMTP and POP3, a reload that takes a
# changed setting, a restart after kill -9, an upgrade that keeps the settings
# and restarts the service, stop; the unit's exposure (systemd-analyze
# security) at most 2.0; purge (every link to the unit goes, the account and
# the data stay) and a reinstall that is not enabled again. Where nspawn
# can't boot the root, the service steps run the unit's command as its
# account with its capabilities, in a network namespace of their own.
# Run as root, with the Debian mirror reachable.
#
#   tests/package/deb_test.sh [BUILD-DIR]
# The minimal root is made once and kept in $PELMAR_DEB_ROOT (default
# /var/cache/pelmar/debian12-systemd), so that a re-run is fast.
# PELMAR_DEB_BOOT=no takes the way without booting.
set -euo pipefail
cd "$(dirname "$0")/../.."
project=$PWD
build=${1:-build-deb}
pristine=${PELMAR_DEB_ROOT:-/var/cache/pelmar/debian12-systemd}
began=$SECONDS

step() { echo "deb_test: $*"; }
fail() { echo "deb_test: FAILED: $*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || fail "needs root (debootstrap, systemd-nspawn, the package's account)"

step "building the packages in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DPELMAR_TESTS=OFF -DPELMAR_DPKG_BUILDFLAGS=ON >/dev/null
cmake --build "$build" -j "${PELMAR_BUILD_JOBS:-$(nproc)}" >/dev/null
rm -f "$build"/*.deb "$build"/*.ddeb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/pelmar_*.deb)
desktop=$(ls "$build"/pelmar-desktop_*.deb)
version=$(dpkg-deb -f "$deb" Version)
depends=$(dpkg-deb -f "$deb" Depends)
step "$(basename "$deb"): Depends: $depends"
case $depends in *libc6*) ;; *) fail "no library dependencies found by dpkg-shlibdeps" ;; esac
case $depends in *[Qq]t6*) fail "the server package depends on Qt" ;; esac
case $(dpkg-deb -f "$desktop" Depends) in
  *"pelmar (= $version)"*libqt6widgets6*) ;;
  *) fail "pelmar-desktop depends on: $(dpkg-deb -f "$desktop" Depends)" ;;
esac
[ "$(dpkg-deb -f "$desktop" Recommends)" = fonts-ipafont-gothic ] || fail "pelmar-desktop recommends no Japanese font"
for package in pelmar pelmar-desktop; do
  ddeb=$(ls "$build/${package}-dbgsym_${version}_"*.ddeb)
  build_id=$(dpkg-deb -f "$ddeb" Build-Ids)
  grep -q "usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug" <<<"$(dpkg-deb -c "$ddeb")" ||
    fail "$package-dbgsym holds no debug symbols of its program"
done

step "lintian"
report=$(lintian --fail-on error,warning --display-level ">=warning" "$build"/*.deb "$build"/*.ddeb 2>&1) ||
  fail "lintian:
$report"
report=$(grep -v "running with root privileges" <<<"$report" || true)
[ -z "$report" ] || fail "lintian:
$report"

if [ ! -x "$pristine/usr/bin/systemctl" ]; then
  mirror=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  [ -n "$mirror" ] || mirror=$(awk '$1 == "deb" {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
  [ -n "$mirror" ] || mirror=http://deb.debian.org/debian
  step "making a minimal Debian 12 root with systemd in $pristine from $mirror"
  mkdir -p "$(dirname "$pristine")"
  rm -rf --one-file-system "$pristine.new"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus bookworm "$pristine.new" "$mirror" \
    >"$pristine.log" 2>&1 || fail "debootstrap failed (see $pristine.log)"
  mv "$pristine.new" "$pristine"
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/pelmar-deb.XXXX")
root=$work/root
nspawn=""
netns=""
server=""
cleanup() {
  if [ -n "$server" ]; then kill -KILL "$server" 2>/dev/null || true; fi
  if [ -n "$nspawn" ]; then kill -TERM "$nspawn" 2>/dev/null && wait "$nspawn" || true; fi
  if [ -n "$netns" ]; then umount "$netns" 2>/dev/null || true; fi
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
cp -a "$pristine" "$root"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/root/"

step "apt-get fetches what pelmar needs (the booted root has no network: the install takes them from its cache)"
"$project/tests/package/in_root.sh" "$root" bash -c 'export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null && apt-get install -y -qq --download-only /root/pelmar_*.deb >/root/apt.log 2>&1 ||
  { tail -20 /root/apt.log; exit 1; }' || fail "the dependencies of pelmar can't be had"

# The root booted with systemd, or (where that can't be) only a network
# namespace of its own; `box` runs a command in it.
leader=""
if [ "${PELMAR_DEB_BOOT:-yes}" != no ]; then
  step "booting the root with systemd-nspawn --private-network"
  systemd-nspawn -q -D "$root" --private-network --register=no --keep-unit -b >"$work/console.log" 2>&1 &
  nspawn=$!
  deadline=$((SECONDS + 60))
  while [ -z "$leader" ] && kill -0 "$nspawn" 2>/dev/null && [ $SECONDS -lt $deadline ]; do
    for child in $(cat /proc/"$nspawn"/task/*/children 2>/dev/null); do
      [ "$(cat /proc/"$child"/comm 2>/dev/null)" = systemd ] && leader=$child
    done
    [ -n "$leader" ] || sleep 0.05
  done
fi
if [ -n "$leader" ]; then
  box() { nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
  # Until systemd in the root answers, and then until it has booted.
  state=""
  until [[ $state == running || $state == degraded ]] || [ $SECONDS -ge $deadline ]; do
    state=$(timeout 60 nsenter -t "$leader" -a systemctl is-system-running --wait 2>/dev/null) || true
    [[ $state == running || $state == degraded ]] || sleep 0.05
  done
  case $state in running | degraded) step "the root runs systemd ($state)" ;; *) leader="" ;; esac
fi
if [ -z "$leader" ]; then
  [ -z "$nspawn" ] || { tail -5 "$work/console.log"; kill -TERM "$nspawn" 2>/dev/null; wait "$nspawn" || true; }
  nspawn=""
  step "without a booted systemd: the unit's command as its account, in a network namespace"
  netns=$work/netns
  touch "$netns"
  unshare --net="$netns" ip link set lo up
  box() { nsenter --net="$netns" "$project/tests/package/in_root.sh" "$root" "$@"; }
fi
client() { nsenter ${leader:+-t "$leader" -n} ${netns:+--net="$netns"} python3 "$project/tests/package/roundtrip.py" "$@"; }
unit_state() { box systemctl is-enabled pelmar.service 2>/dev/null || true; }

# The service's steps: systemctl in the booted root, otherwise what systemd
# would do with the unit, done by hand.
unit=$root/usr/lib/systemd/system/pelmar.service
service() {
  if [ -n "$leader" ]; then
    case $1 in
      kill9) box systemctl kill --kill-whom=main --signal=KILL pelmar.service ;;
      mainpid) box systemctl show -p MainPID --value pelmar.service ;;
      journal) box journalctl -u pelmar.service --no-pager -o cat ;;
      *) box systemctl "$1" pelmar.service ;;
    esac
    return
  fi
  case $1 in
    start)
      local command account caps
      command=$(sed -n 's/^ExecStart=//p' "$unit")
      account=$(sed -n 's/^User=//p' "$unit")
      caps=$(sed -n 's/^AmbientCapabilities=CAP_//p' "$unit" | tr 'A-Z' 'a-z')
      # Started here (not through box) so that its process id is the program's.
      nsenter --net="$netns" "$project/tests/package/in_root.sh" "$root" setpriv --reuid="$account" \
        --regid="$account" --init-groups --inh-caps=+"$caps" --ambient-caps=+"$caps" \
        sh -c "umask $(sed -n 's/^UMask=//p' "$unit"); exec $command" >>"$work/journal" 2>&1 &
      server=$!
      ;;
    journal) cat "$work/journal" ;;
    reload) kill -HUP "$server" ;;
    stop) kill -TERM "$server" && wait "$server" && server="" ;;
    kill9)
      grep -qx "Restart=on-failure" "$unit" || fail "the unit is not restarted after a failure"
      kill -KILL "$server"
      { wait "$server"; } 2>/dev/null || true
      service start
      ;;
    mainpid) echo "$server" ;;
    is-active) [ -n "$server" ] && kill -0 "$server" 2>/dev/null && echo active || echo inactive ;;
    *) box systemctl "$1" pelmar.service ;;
  esac
}

step "apt-get install ./$(basename "$deb")"
box bash -c 'export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq /root/pelmar_*.deb >/root/apt.log 2>&1 || { tail -20 /root/apt.log; exit 1; }' ||
  fail "the package does not install"
qt=$(box dpkg-query -W -f '${Package}\n' | grep -i '^libqt\|^qt' || true)
[ -z "$qt" ] || fail "the server package brought in $qt"
version_line=$(box pelmar --version)
[[ $version_line == "pelmar $version"* ]] || fail "pelmar --version printed '$version_line'"
box getent passwd pelmar >/dev/null || fail "no account pelmar"
for place in /var/lib/pelmar /var/lib/pelmar/mail.conf /var/lib/pelmar/dns.conf; do
  [ "$(box stat -c "%U:%G" "$place")" = pelmar:pelmar ] || fail "$place is not the service's"
done
[ "$(box stat -c %a /var/lib/pelmar)" = 750 ] || fail "/var/lib/pelmar has mode $(box stat -c %a /var/lib/pelmar)"
[ "$(unit_state)" = disabled ] || fail "the unit is $(unit_state) after installing"
[ "$(service is-active)" = inactive ] || fail "the installation started the service"

step "a listener taken: the start fails and the journal names the address"
coproc HOLDER { client hold 25; }
read -r held <&"${HOLDER[0]}" || true
[ "$held" = held ] || fail "can't take 127.0.0.1:25 for the check"
if [ -n "$leader" ]; then
  ! service start 2>/dev/null || fail "the service started with 127.0.0.1:25 taken"
else
  service start
  ! wait "$server" || fail "the service started with 127.0.0.1:25 taken"
  server=""
fi
deadline=$((SECONDS + 20))
until service journal | grep -q "can't listen on 127.0.0.1:25"; do
  [ $SECONDS -lt $deadline ] || fail "the journal does not name 127.0.0.1:25:
$(service journal)"
  sleep 0.05
done
step "$(service journal | grep "can't listen on 127.0.0.1:25" | tail -1)"
eval "exec ${HOLDER[1]}>&-"
wait "$HOLDER_PID"
# The restarts systemd keeps trying end here, and their count with them.
if [ -n "$leader" ]; then
  service stop || fail "systemctl stop"
  box systemctl reset-failed pelmar.service 2>/dev/null || true
fi

step "start, one message over SMTP and POP3"
# The service's settings, as its account would edit them (POP3 comes with the reload).
box sed -i 's/^Domain=\r$/Domain=example.test\r/' /var/lib/pelmar/mail.conf
grep -q "^Domain=example.test" "$root/var/lib/pelmar/mail.conf" || fail "no Domain line in the default mail.conf"
echo 'Secret1!x' | box pelmar user add alice --stdin >/dev/null || fail "pelmar user add"
[ "$(box stat -c %U:%G /var/lib/pelmar/mail.conf /var/lib/pelmar/user.conf)" = "pelmar:pelmar
pelmar:pelmar" ] || fail "the settings are not the service's after editing"
service start || fail "systemctl start"
client send first || fail "SMTP after the start"
client closed 110 || fail "POP3 before the setting"

step "reload takes a changed setting"
box sed -i 's/^Pop3BindAddr=\r$/Pop3BindAddr=127.0.0.1\r/' /var/lib/pelmar/mail.conf
service reload || fail "systemctl reload"
client read first || fail "POP3 after the reload"

step "kill -9: the service comes back"
before=$(service mainpid)
service kill9
deadline=$((SECONDS + 60))
until [ "$(service is-active)" = active ] && [ "$(service mainpid)" != "$before" ] &&
  [ "$(service mainpid)" != 0 ]; do
  [ $SECONDS -lt $deadline ] || fail "no restart after kill -9"
  sleep 0.05
done
client send second && client read second || fail "the restarted service does not deliver"

step "an upgrade keeps the settings and restarts the service"
settings=$(cd "$root/var/lib/pelmar" && md5sum mail.conf dns.conf user.conf)
before=$(service mainpid)
box bash -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --reinstall /root/pelmar_*.deb \
  >/root/apt.log 2>&1 || { tail -20 /root/apt.log; exit 1; }' || fail "the upgrade"
[ "$(cd "$root/var/lib/pelmar" && md5sum mail.conf dns.conf user.conf)" = "$settings" ] ||
  fail "the upgrade changed the settings"
if [ -n "$leader" ]; then
  [ "$(service is-active)" = active ] && [ "$(service mainpid)" != "$before" ] ||
    fail "the upgrade did not restart the running service"
fi
client read second || fail "the service after the upgrade"

step "stop"
service stop || fail "systemctl stop"
[ "$(service is-active)" = inactive ] || fail "the service is $(service is-active) after the stop"
client closed 25 || fail "SMTP after the stop"

step "systemd-analyze security pelmar.service"
if [ -n "$leader" ]; then
  security=$(box systemd-analyze security --no-pager pelmar.service 2>&1) || true
else
  security=$(systemd-analyze security --offline=yes --no-pager "$unit" 2>&1) || true
fi
score=$(sed -n 's/.*Overall exposure level for pelmar.service: \([0-9.]*\).*/\1/p' <<<"$security")
[ -n "$score" ] || fail "systemd-analyze security: $security"
awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || fail "exposure $score is over 2.0:
$security"
step "exposure $score"

step "enable, purge, reinstall"
box systemctl enable pelmar.service 2>/dev/null || fail "systemctl enable"
link=$root/etc/systemd/system/multi-user.target.wants/pelmar.service
[ -L "$link" ] || fail "no link after enabling"
box apt-get purge -y -qq pelmar >/dev/null || fail "the package does not purge"
[ ! -e "$root/usr/bin/pelmar" ] || fail "the program stayed"
[ ! -L "$link" ] || fail "the purge left $link"
[ ! -e "$root/var/lib/systemd/deb-systemd-helper-enabled/pelmar.service.dsh-also" ] ||
  fail "the purge left the unit's registration"
box getent passwd pelmar >/dev/null || fail "the purge removed the account"
[ -f "$root/var/lib/pelmar/user.conf" ] && [ -d "$root/var/lib/pelmar/mbox/alice" ] ||
  fail "the data directory went with the package"
box bash -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -qq /root/pelmar_*.deb \
  >/root/apt.log 2>&1 || { tail -20 /root/apt.log; exit 1; }' || fail "the reinstallation"
[ "$(unit_state)" = disabled ] || fail "the unit is $(unit_state) after the reinstallation"
[ "$(service is-active)" = inactive ] || fail "the reinstallation started the service"
grep -q "^Domain=example.test" "$root/var/lib/pelmar/mail.conf" || fail "the reinstallation replaced the settings"

step "passed in $((SECONDS - began)) s"
