#!/bin/bash
# SMTP acceptance benchmark: smtp-source with 20 sessions (2,000 messages of
# 10 KiB to a local user) and with one session, against Postfix delivering
# to a local mailbox and against pelmar, interleaved in one run (peer,
# pelmar, peer, pelmar, ...). Prints each case's median rates and the ratio
# pelmar / Postfix. Every message is committed to disk (fsync) before the
# 250 reply, as Postfix does.
#
#   bench/smtp/run.sh [PELMAR_BIN]     (default: the pelmar of build/)
# Knobs: ROUNDS (interleaved rounds, default 2), RUNS (runs per case and
# round, default 3), PEERS (the peer benchmark folder), SERVER_CPUS,
# CLIENT_CPUS and CLIENT_PROCS (below; SERVER_CPUS= runs everything
# unpinned, CLIENT_PROCS=1 one smtp-source for all sessions), BENCH_ADDR
# (::1 runs both servers and the client over IPv6).
#
# The client must not be what is measured. One smtp-source process at 20
# sessions saturates its processor against a server that wakes a thread per
# command, so the 20 sessions are shared by CLIENT_PROCS (default 2)
# processes (split-source.sh). The client runs on processors of its own,
# CLIENT_CPUS (default the last two that do not take the disk's interrupts,
# whose handling would be charged to it); both servers run on SERVER_CPUS
# (default all the others).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

PELMAR_BIN=$(bench_pelmar "${1:-}")
PEERS=${PEERS:-$BENCH_ROOT/../shared/bench-peers}
ROUNDS=${ROUNDS:-2}
export RUNS=${RUNS:-3} NO_SINK=1

# The data directory pelmar runs from: the port the peer script chooses,
# the local domain bench.test and its user "user"; smtp-source opens a new
# connection per message, so 20 sessions briefly hold more than the default
# 20 connections of one peer address.
export PELMAR_BIN LISTEN="$(bench_listen_addrs)"
pelmar_cmd='mkdir -p "$T/p" &&
printf "ServerName=mx.bench.test\r\nDomain=bench.test\r\nSmtpBindAddr=%s\r\nSmtpPort=%s\r\nQueueAlways=0\r\nAutoMuaAlways=0\r\nConnectionsPerHost=100\r\n" "$LISTEN" "${PORT:-2525}" >"$T/p/mail.conf" &&
printf "user\tBench-pw1\r\n" >"$T/p/user.conf" &&
exec "$PELMAR_BIN" --service --data-dir "$T/p"'
count_cmd='ls "$T/p/mbox/user" 2>/dev/null | grep -c ^DF_ || true'

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
if [ -z "${SERVER_CPUS+set}" ]; then
    read -r SERVER_CPUS CLIENT_CPUS < <(bench_split_cpus /tmp 2) || true
fi
CLIENT_PROCS=${CLIENT_PROCS:-2}
bench_addr_peers
# The peer script finds the client on PATH.
source_bin=$(command -v smtp-source || echo /usr/sbin/smtp-source)
mkdir "$out/bin"
printf '#!/bin/sh\nexec env SOURCE_BIN=%s CLIENT_CPUS=%s CLIENT_PROCS=%s %s "$@"\n' \
    "$source_bin" "${SERVER_CPUS:+${CLIENT_CPUS:-}}" "$CLIENT_PROCS" "$BENCH_ROOT/bench/smtp/split-source.sh" \
    >"$out/bin/smtp-source"
chmod +x "$out/bin/smtp-source"
export PATH="$out/bin:$PATH"
if [ -n "${SERVER_CPUS:-}" ]; then
    export BENCH_CPUS=$SERVER_CPUS
    echo "servers on CPUs $SERVER_CPUS, $CLIENT_PROCS smtp-source on CPUs $CLIENT_CPUS, over $BENCH_ADDR"
else
    echo "unpinned, $CLIENT_PROCS smtp-source, over $BENCH_ADDR"
fi
bench_alternate smtp_accept.sh '^(==|disk)' "$out/postfix" "$out/pelmar" \
    SERVER_CMD="$pelmar_cmd" COUNT_CMD="$count_cmd"

# Median over every run of a case, from the per-run lines.
rate() { # FILE CASE
    grep -E "^$2 run [0-9]+:" "$1" | sed -E 's/.*accept=([0-9.]+) msg\/s.*/\1/' | median
}
for s in 20 1; do
    p=$(rate "$out/postfix" "postfix s=$s")
    q=$(rate "$out/pelmar" "server s=$s")
    awk -v s="$s" -v p="$p" -v q="$q" 'BEGIN {
        printf "sessions=%s  postfix=%.1f msg/s  pelmar=%.1f msg/s  ratio=%.2f\n", s, p, q, q / p }'
done
