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
# round, default 3), PEERS (the peer benchmark folder).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
PELMAR_BIN=$(realpath "${1:-$here/../../build/pelmar}")
PEERS=${PEERS:-/work/shared/bench-peers}
ROUNDS=${ROUNDS:-2}
export RUNS=${RUNS:-3} MSGS=${MSGS:-999}
[ -x "$PELMAR_BIN" ] || { echo "no server binary at $PELMAR_BIN" >&2; exit 1; }

# pelmar serves the peer script's mailboxes, converted into its own boxes.
export PELMAR_BIN HERE="$here"
pelmar_cmd='python3 "$HERE/maildir_to_boxes.py" "$T/mail" "$T/p" "${PORT:-1110}" &&
exec "$PELMAR_BIN" --service --data-dir "$T/p"'

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for round in $(seq 1 "$ROUNDS"); do
    (cd "$PEERS" && ./pop3_retr.sh) 2>&1 | tee -a "$out/dovecot" | grep -E '^=='
    (cd "$PEERS" && SERVER_CMD="$pelmar_cmd" ./pop3_retr.sh) 2>&1 | tee -a "$out/pelmar" | grep -E '^=='
done

# Median over every run of a case, from the per-run lines.
median() { # FILE CASE FIELD
    grep -E "^$2 run [0-9]+:" "$1" | sed -E "s/.*$3=([0-9.]+).*/\1/" |
        sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'
}
for mode in poplib raw; do
    for c in 1 10; do
        case="$mode clients=$c"
        d=$(median "$out/dovecot" "$case" msg_per_s); p=$(median "$out/pelmar" "$case" msg_per_s)
        dm=$(median "$out/dovecot" "$case" MB_per_s); pm=$(median "$out/pelmar" "$case" MB_per_s)
        awk -v c="$case" -v d="$d" -v p="$p" -v dm="$dm" -v pm="$pm" 'BEGIN {
            printf "%-18s dovecot=%.0f msg/s %.1f MB/s  pelmar=%.0f msg/s %.1f MB/s  ratio=%.2f\n",
                   c, d, dm, p, pm, p / d }'
    done
done
