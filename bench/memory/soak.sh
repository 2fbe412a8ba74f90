#!/bin/bash
# Memory under steady load: one pelmar takes mail over SMTP at a fixed rate
# (a session per message, sizes from 512 bytes to 128 KiB, to a few local
# users) while POP3 clients fetch and delete it, for MINUTES minutes. Prints
# the server's resident memory each minute and its growth from minute FROM
# to the end. The target: less than 5 MB from minute 30 to minute 120.
#
#   bench/memory/soak.sh [PELMAR_BIN]     (default: the pelmar of build/)
# Knobs: MINUTES (default 120), FROM (default 30), RATE (messages a second,
# default 40), SMTP_CLIENTS (default 8), USERS (default 8), BENCH_ADDR (the
# server's address, default 127.0.0.1). MALLOC_ARENA_MAX
# passes through to the server: the program bounds glibc's arenas itself,
# and e.g. MALLOC_ARENA_MAX=$((8 * $(nproc))) measures glibc's own bound.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
bench_netns -rn "$@"

here=$(cd "$(dirname "$0")" && pwd)
PELMAR_BIN=$(bench_pelmar "${1:-}")
MINUTES=${MINUTES:-120} FROM=${FROM:-30} RATE=${RATE:-40}
SMTP_CLIENTS=${SMTP_CLIENTS:-8} USERS=${USERS:-8}

bench_tmpdir memory
mkdir -p "$T/p"
printf 'ServerName=mx.bench.test\r\nDomain=bench.test\r\nQueueAlways=0\r\nAutoMuaAlways=0\r\nConnectionsPerHost=100\r\nSmtpBindAddr=%s\r\nPop3BindAddr=%s\r\nLogLevel=1\r\n' \
    "$BENCH_ADDR" "$BENCH_ADDR" >"$T/p/mail.conf"
for ((i = 0; i < USERS; i++)); do printf 'user%d\tBench-pw1\r\n' "$i"; done >"$T/p/user.conf"
"$PELMAR_BIN" --service --data-dir "$T/p" >"$T/pelmar.out" 2>&1 &
pid=$!
PIDS+=("$pid")
for _ in $(seq 100); do
    grep -q "listening on" "$T/pelmar.out" 2>/dev/null && break
    sleep 0.1
done
python3 "$here/soak.py" "$pid" "$MINUTES" "$FROM" "$RATE" "$SMTP_CLIENTS" "$USERS"
