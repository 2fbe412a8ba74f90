#!/bin/bash
# SMTP acceptance over STARTTLS: 20 sessions, 2,000 messages of 10 KiB to a
# local user, each message on its own connection with STARTTLS before the
# envelope, against Postfix (smtpd with TLS, virtual(8) delivery into a
# Maildir) and against pelmar (TlsCertFile/TlsKeyFile set), interleaved in
# one run. Prints the median acceptance rates and the ratio pelmar / Postfix.
# Both commit each message to disk before the 250 reply; pelmar takes up to
# 100 connections from one address (Postfix: 50 by default), as 20 sessions
# that reconnect for each message briefly hold more than 20. The certificate
# comes from a CA made for the run (tests/lib/testca.py).
#
#   bench/smtp/starttls.sh [PELMAR_BIN]   (run as root: Postfix switches users)
# Needs the build with -DPELMAR_BENCH=ON (bench_smtp_starttls).
# Knobs: ROUNDS (default 3), SESSIONS (20), MSGS (2000), SIZE (10240),
# BENCH_ADDR (both servers' address, default 127.0.0.1).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
bench_netns -n "$@"

PELMAR_BIN=$(bench_pelmar "${1:-}")
LOAD=$(dirname "$PELMAR_BIN")/bench_smtp_starttls
[ -x "$LOAD" ] || { echo "no $LOAD: build with -DPELMAR_BENCH=ON" >&2; exit 1; }
ROUNDS=${ROUNDS:-3} SESSIONS=${SESSIONS:-20} MSGS=${MSGS:-2000} SIZE=${SIZE:-10240}
PF_PORT=2525 PM_PORT=2526

bench_tmpdir starttls
bench_before_cleanup() { postfix -c "$T/etc" stop >/dev/null 2>&1 || true; }
python3 "$BENCH_ROOT/tests/lib/testca.py" "$T/ca" mx mx.bench.test
chmod 644 "$T/ca/mx.key"

getent passwd benchmail >/dev/null ||
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin benchmail
chmod 755 "$T"
bench_postfix_conf "$T" "$PF_PORT" mx.bench.test
mkdir -p "$T/mail"; chown benchmail:benchmail "$T/mail"
cat >>"$T/etc/main.cf" <<CF
smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination
virtual_mailbox_domains = bench.test
virtual_mailbox_base = $T/mail
virtual_mailbox_maps = static:user/Maildir/
virtual_uid_maps = static:$(id -u benchmail)
virtual_gid_maps = static:$(id -g benchmail)
virtual_minimum_uid = 1
smtpd_tls_security_level = may
smtpd_tls_chain_files = $T/ca/mx.key, $T/ca/mx.pem
smtpd_tls_session_cache_database =
CF
postfix -c "$T/etc" start >"$T/postfix.start" 2>&1 || { cat "$T/postfix.start" "$T/postfix.log" >&2; exit 1; }

mkdir -p "$T/p"
printf 'ServerName=mx.bench.test\r\nDomain=bench.test\r\nSmtpBindAddr=%s\r\nSmtpPort=%s\r\nQueueAlways=0\r\nAutoMuaAlways=0\r\nTlsCertFile="%s"\r\nTlsKeyFile="%s"\r\nConnectionsPerHost=100\r\n' \
    "$BENCH_ADDR" "$PM_PORT" "$T/ca/mx.pem" "$T/ca/mx.key" >"$T/p/mail.conf"
printf 'user\tBench-pw1\r\n' >"$T/p/user.conf"
"$PELMAR_BIN" --service --data-dir "$T/p" &
PIDS+=($!)
for port in $PF_PORT $PM_PORT; do
    for _ in $(seq 1 100); do (exec 3<>/dev/tcp/"$BENCH_ADDR"/$port) 2>/dev/null && break; sleep 0.1; done
done

run() { # NAME PORT
    local line
    line=$("$LOAD" "$BENCH_ADDR" "$2" "$SESSIONS" "$MSGS" "$SIZE" user@bench.test)
    echo "$1: $line" >&2
    echo "$line" | sed -E 's/.*rate=([0-9.]+).*/\1/'
}
# Unmeasured warm-up of both, so that Postfix's processes are spawned.
"$LOAD" "$BENCH_ADDR" $PF_PORT "$SESSIONS" 200 "$SIZE" user@bench.test >/dev/null
"$LOAD" "$BENCH_ADDR" $PM_PORT "$SESSIONS" 200 "$SIZE" user@bench.test >/dev/null
pf=() pm=()
for _ in $(seq 1 "$ROUNDS"); do
    pf+=("$(run postfix $PF_PORT)")
    pm+=("$(run pelmar $PM_PORT)")
done
p=$(printf '%s\n' "${pf[@]}" | median)
q=$(printf '%s\n' "${pm[@]}" | median)
awk -v s="$SESSIONS" -v p="$p" -v q="$q" 'BEGIN {
    printf "starttls sessions=%s  postfix=%.1f msg/s  pelmar=%.1f msg/s  ratio=%.2f\n", s, p, q, q / p }'
