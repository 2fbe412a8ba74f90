#!/bin/bash
# Installs everything Pelmar needs to build and to run its tests on Debian 12
# (run as root). Services that come with the test peers are never started.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
if [ "$(id -u)" != 0 ]; then
  echo "install-deps.sh: installs Debian packages: run it as root (sudo bash scripts/install-deps.sh)" >&2
  exit 1
fi

# Build, and the root zone's DNSSEC key the resolver starts from
build=(g++ cmake ninja-build pkg-config libpcre2-dev libssl-dev libsystemd-dev libcurl4-openssl-dev nlohmann-json3-dev libpsl-dev publicsuffix dpkg-dev file dns-root-data)
# Desktop window and dialogs, and the glyphs of their Japanese texts
ui=(qt6-base-dev fonts-ipafont-gothic)
# Unit tests, sanitizers, the fuzz targets and the check of the names
unit=(libgtest-dev libgmock-dev clang libclang-rt-14-dev clang-tidy)
# End-to-end tests: real clients and real peers, all on loopback
e2e=(python3 iproute2 util-linux swaks libnet-ssleay-perl libio-socket-ssl-perl libio-socket-inet6-perl bind9-dnsutils nsd unbound ldnsutils postfix libsasl2-modules sasl2-bin
     dovecot-pop3d dovecot-imapd fetchmail isync s-nail neomutt offlineimap3 curl openssl testssl.sh ca-certificates systemd pebble
     # spamassassin imports its update keys with gpg, which needs the agent (not a dependency)
     rspamd clamav clamav-daemon clamav-milter spamassassin gpg-agent spamc spamd spamass-milter fail2ban
     xvfb openbox trayer xdotool x11-apps x11-utils imagemagick
     python3-dkim python3-nacl opendkim opendkim-tools python3-spf python3-yaml)
# The package test: a minimal Debian root to install the built .deb into, booted
# with systemd-nspawn; the checkers of the packages and of the files they hold
package=(debootstrap systemd-container lintian desktop-file-utils man-db groff-base)
# Benchmarks (run by hand): the load generators beside the peers above
bench=(dnsperf strace libmilter-dev)

echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
created=""
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  created=1
fi
apt-get update
apt-get install -y --no-install-recommends "${build[@]}" "${ui[@]}" "${unit[@]}" "${e2e[@]}" "${package[@]}" "${bench[@]}"
[ -z "$created" ] || rm -f /usr/sbin/policy-rc.d
