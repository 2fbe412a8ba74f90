#!/bin/bash
# POP3 retrieval benchmark: clients log in, RETR every one of 999
# messages of 10 KiB and QUIT (a login lists at most 999 messages, so both
# servers hold that many); one client, then 10 clients on 10 mailboxes
# at once, each with Python's poplib and with a bulk-reading raw client.
# Against Dovecot's POP3 server and against pelmar holding the same
# messages, interleaved in one run (peer, pelmar, peer, pelmar, ...).
# Prints each case's median rates and the ratio pelmar / Dovecot.
#
#   bench/pop3/run.sh [PELMAR_BIN]     (default: the pelmar of build/)
# Knobs: ROUNDS (interleaved rounds, default 2), RUNS (runs per case and
# round, default 3), PEERS (the peer benchmark folder), BENCH_ADDR (::1
# runs both servers and the clients over IPv6).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

here=$(cd "$(dirname "$0")" && pwd)
PELMAR_BIN=$(bench_pelmar "${1:-}")
PEERS=${PEERS:-$BENCH_ROOT/../shared/bench-peers}
ROUNDS=${ROUNDS:-2}
export RUNS=${RUNS:-3} MSGS=${MSGS:-999}

# pelmar serves the peer script's mailboxes, converted into its own boxes.
export PELMAR_BIN HERE="$here" LISTEN="$(bench_listen_addrs)"
pelmar_cmd='python3 "$HERE/maildir_to_boxes.py" "$T/mail" "$T/p" "${PORT:-1110}" "$LISTEN" &&
exec "$PELMAR_BIN" --service --data-dir "$T/p"'

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
bench_addr_peers
echo "over $BENCH_ADDR"
bench_alternate pop3_retr.sh '^==' "$out/dovecot" "$out/pelmar" SERVER_CMD="$pelmar_cmd"

# Median over every run of a case, from the per-run lines.
field() { # FILE CASE FIELD
    grep -E "^$2 run [0-9]+:" "$1" | sed -E "s/.*$3=([0-9.]+).*/\1/" | median
}
for mode in poplib raw; do
    for c in 1 10; do
        case="$mode clients=$c"
        d=$(field "$out/dovecot" "$case" msg_per_s); p=$(field "$out/pelmar" "$case" msg_per_s)
        dm=$(field "$out/dovecot" "$case" MB_per_s); pm=$(field "$out/pelmar" "$case" MB_per_s)
        awk -v c="$case" -v d="$d" -v p="$p" -v dm="$dm" -v pm="$pm" 'BEGIN {
            printf "%-18s dovecot=%.0f msg/s %.1f MB/s  pelmar=%.0f msg/s %.1f MB/s  ratio=%.2f\n",
                   c, d, dm, p, pm, p / d }'
    done
done
