#!/bin/bash
# Sync calls per message: pelmar under strace -f while smtp-source sends N
# messages of 10 KiB to a local user over SESSIONS sessions, counted by kind
# (fsync, fdatasync, directory syncs); then Postfix's count by the peer
# script smtp_fsync_count.sh (one session), for the same table.
#
#   bench/smtp/fsync_count.sh [PELMAR_BIN]     (default: the pelmar of build/)
# Knobs: N (messages, default 500), SESSIONS (default "1 20"), PORT (2525),
# PEERS (the peer benchmark folder), BENCH_ADDR (pelmar's address).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
bench_netns -n "$@"

PELMAR_BIN=$(bench_pelmar "${1:-}")
PEERS=${PEERS:-$BENCH_ROOT/../shared/bench-peers}
N=${N:-500}
PORT=${PORT:-2525}
bench_tmpdir fsync

for s in ${SESSIONS:-1 20}; do
    rm -rf "$T/p"
    mkdir -p "$T/p"
    printf 'ServerName=mx.bench.test\r\nDomain=bench.test\r\nSmtpBindAddr=%s\r\nSmtpPort=%s\r\nQueueAlways=0\r\nAutoMuaAlways=0\r\nConnectionsPerHost=100\r\n' \
        "$BENCH_ADDR" "$PORT" >"$T/p/mail.conf"
    printf 'user\tBench-pw1\r\n' >"$T/p/user.conf"
    "$PELMAR_BIN" --service --data-dir "$T/p" &
    pid=$!
    PIDS+=("$pid")
    for _ in $(seq 1 100); do (exec 3<>/dev/tcp/"$BENCH_ADDR"/"$PORT") 2>/dev/null && break; sleep 0.1; done
    strace -f -qq -y -e trace=fsync,fdatasync -o "$T/strace.out" -p "$pid" &
    tracer=$!
    sleep 1  # strace attaches to every thread
    smtp-source -s "$s" -m "$N" -l 10240 -f sender@bench.test -t user@bench.test "$(bench_hostport "$BENCH_ADDR" "$PORT")"
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    wait "$tracer" 2>/dev/null || true
    stored=$(ls "$T/p/mbox/user" | grep -c '^DF_' || true)
    calls() { grep -cE "$1" "$T/strace.out" || true; }
    all=$(calls '(fsync|fdatasync)\(')
    dirs=$(calls 'sync\([0-9]+<[^>]*/mbox/user>')
    # A copy's text and record are synced before they have names: unnamed
    # files show as "#inode", the named way's as MT_ and DT_.
    files=$(calls 'sync\([0-9]+<[^>]*/mbox/user/(#[0-9]+|MT_|DT_|MF_|DF_)')
    awk -v s="$s" -v n="$stored" -v a="$all" -v d="$dirs" -v f="$files" 'BEGIN {
        printf "pelmar sessions=%s messages=%d sync calls=%d (%.2f per message: texts and records %.2f, directory %.2f)\n",
               s, n, a, a / n, f / n, d / n }'
done
(cd "$PEERS" && N="$N" ./smtp_fsync_count.sh) 2>&1 | grep -E '^messages=' | sed 's/^/postfix sessions=1 /'
