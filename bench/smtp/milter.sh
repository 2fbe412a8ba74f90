#!/bin/bash
# The cost of the mail filter path: smtp-source (20 sessions and one, 10 KiB
# messages to a local user) against pelmar without a filter, pelmar and
# Postfix with a minimal accept-all filter (acceptall_milter.c on the milter
# library, libmilter-dev: it accepts every connection at its first stage), and pelmar and Postfix with rspamd
# (its proxy in milter mode, the configuration of tests/lib/rspamd_peer.py),
# each through the peer script smtp_accept.sh in one run, the cases
# alternating round by round, in reverse order every other round. Prints
# each case's median rates and the ratios: pelmar with the filter / pelmar
# without, pelmar / Postfix with the same filter.
#
#   bench/smtp/milter.sh [PELMAR_BIN]     (default: the pelmar of build/)
# Knobs: ROUNDS (default 2), RUNS (runs per case and round, default 3),
# CASES (default "plain accept postfix-accept rspamd postfix-rspamd"),
# PEERS (the peer benchmark folder), BENCH_ADDR (::1: the servers and the
# client over IPv6; the filters stay on 127.0.0.1).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

PELMAR_BIN=$(bench_pelmar "${1:-}")
PEERS=${PEERS:-$BENCH_ROOT/../shared/bench-peers}
ROUNDS=${ROUNDS:-2}
export RUNS=${RUNS:-3} NO_SINK=1 PELMAR_BIN BENCH_ROOT LISTEN="$(bench_listen_addrs)"
CASES=${CASES:-plain accept postfix-accept rspamd postfix-rspamd}
FILTER_PORT=2600

# Each case's server command starts its filter first, in the server's process
# group, which the peer script ends as a whole.
rspamd_start='rdir=$(cd "$BENCH_ROOT/tests/lib" && python3 -c "import rspamd_peer, sys; print(rspamd_peer.RspamdPeer(directory=sys.argv[1]).dir)" "$T/rspamd") &&
rspamd -f -u _rspamd -g _rspamd -c "$rdir/rspamd.conf" >/dev/null 2>&1 &
for _ in $(seq 1 200); do (exec 3<>/dev/tcp/127.0.0.1/11332) 2>/dev/null && break; sleep 0.05; done;'
accept_start="\"\$MILTER_BIN\" inet:$FILTER_PORT@127.0.0.1 &
for _ in \$(seq 1 200); do (exec 3<>/dev/tcp/127.0.0.1/$FILTER_PORT) 2>/dev/null && break; sleep 0.05; done;"

pelmar_cmd() { # MILTERS
    echo 'mkdir -p "$T/p" &&
printf "ServerName=mx.bench.test\r\nDomain=bench.test\r\nSmtpBindAddr=%s\r\nSmtpPort=%s\r\nQueueAlways=0\r\nAutoMuaAlways=0\r\nConnectionsPerHost=100\r\nMailAuth=0\r\nMilters='"$1"'\r\n" "$LISTEN" "${PORT:-2525}" >"$T/p/mail.conf" &&
printf "user\tBench-pw1\r\n" >"$T/p/user.conf" &&
exec "$PELMAR_BIN" --service --data-dir "$T/p"'
}
pelmar_count='ls "$T/p/mbox/user" 2>/dev/null | grep -c ^DF_ || true'

# Postfix as the peer script sets it up for itself, with the filter.
postfix_cmd() { # MILTER
    echo 'getent passwd benchmail >/dev/null || useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin benchmail
python3 "$BENCH_ROOT/tests/lib/postfix_peer.py" "$T/pf" "${PORT:-2525}" mx.bench.test &&
mkdir -p "$T/pf/mail" && chown benchmail:benchmail "$T/pf/mail" &&
cat >>"$T/pf/etc/main.cf" <<EOF2
virtual_mailbox_domains = bench.test
virtual_mailbox_base = $T/pf/mail
virtual_mailbox_maps = static:user/Maildir/
virtual_uid_maps = static:$(id -u benchmail)
virtual_gid_maps = static:$(id -g benchmail)
virtual_minimum_uid = 1
smtpd_milters = '"$1"'
milter_default_action = tempfail
EOF2
exec postfix -c "$T/pf/etc" start-fg'
}
postfix_count='find "$T/pf/mail/user/Maildir/new" -type f 2>/dev/null | wc -l'

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
bench_addr_peers
export MILTER_BIN=$out/acceptall_milter
gcc -O2 -o "$MILTER_BIN" "$BENCH_ROOT/bench/smtp/acceptall_milter.c" -lmilter -lpthread
for round in $(seq 1 "$ROUNDS"); do
    # Every other round runs the cases backwards: a case that follows a busy
    # one meets a disk still writing its data out.
    order=$CASES
    if ((round % 2 == 0)); then order=$(printf '%s\n' $CASES | tac); fi
    for c in $order; do
        case $c in
            plain) cmd=$(pelmar_cmd ""); count=$pelmar_count ;;
            accept) cmd="$accept_start $(pelmar_cmd inet:127.0.0.1:$FILTER_PORT)"; count=$pelmar_count ;;
            rspamd) cmd="$rspamd_start $(pelmar_cmd inet:127.0.0.1:11332)"; count=$pelmar_count ;;
            postfix-accept) cmd="$accept_start $(postfix_cmd inet:127.0.0.1:$FILTER_PORT)"; count=$postfix_count ;;
            postfix-rspamd) cmd="$rspamd_start $(postfix_cmd inet:127.0.0.1:11332)"; count=$postfix_count ;;
        esac
        (cd "$PEERS" && env KEEP=1 SERVER_CMD="$cmd" COUNT_CMD="$count" ./smtp_accept.sh) 2>&1 |
            tee -a "$out/$c" | grep -E '^(==|disk)' | sed "s/^/$c: /"
    done
done

rate() { # CASE SESSIONS
    grep -E "^server s=$2 run [0-9]+:" "$out/$1" | sed -E 's/.*accept=([0-9.]+) msg\/s.*/\1/' | median
}
for s in 20 1; do
    line="sessions=$s"
    declare -A r=()
    for c in $CASES; do r[$c]=$(rate "$c" "$s"); line+="  $c=${r[$c]}"; done
    echo "$line msg/s"
    ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
    # A ratio is shown when both of its cases ran (CASES may leave some out).
    for pair in accept/plain accept/postfix-accept rspamd/postfix-rspamd; do
        a=${pair%/*} b=${pair#*/}
        if [ -n "${r[$a]:-}" ] && [ -n "${r[$b]:-}" ]; then
            echo "  $pair=$(ratio "${r[$a]}" "${r[$b]}")"
        fi
    done
done
