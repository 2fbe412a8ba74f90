#!/bin/bash
# Cost as the store grows: one mailbox, then the queue, holding 1,000 /
# 10,000 / 50,000 messages of 2 KiB, and Dovecot serving the same messages
# from a Maildir, in the same run. For each size:
#   pelmar, the box: start-up (until the listeners accept; until a first
#     POP3 login has answered STAT and LIST, which waits for the box's
#     index to be built from its files), a POP3 login with STAT and LIST
#     afterwards and one SMTP delivery into the box (medians of RUNS);
#   pelmar, the queue: start-up, the first delivery into the queue (which
#     waits for the queue's index) and one delivery afterwards;
#   Dovecot: its first login (it builds its own index) and a login
#     afterwards (median of RUNS); the ratio Dovecot / pelmar of the later
#     logins (above 0.5: pelmar within 2x of Dovecot).
# pelmar's POP3 listing holds at most 999 messages; Dovecot lists them all
# ("listed=").
#
#   bench/store/scale.sh [PELMAR_BIN]     (default: the pelmar of build/)
# Knobs: SIZES (default "1000 10000 50000"), RUNS (default 5), PORT (1110),
# BENCH_ADDR (the servers' address, default 127.0.0.1).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
bench_netns -n "$@"

here=$(cd "$(dirname "$0")" && pwd)
PELMAR_BIN=$(bench_pelmar "${1:-}")
SIZES=${SIZES:-"1000 10000 50000"}
RUNS=${RUNS:-5}
PORT=${PORT:-1110}
STEP="python3 $here/scale.py"
bench_tmpdir scale
chmod 755 "$T"  # Dovecot's processes run as other users

getent passwd benchmail >/dev/null ||
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin benchmail
BUID=$(id -u benchmail)
BGID=$(id -g benchmail)

pelmar_data() { # DIR
    mkdir -p "$1"
    printf '%s\r\n' ServerName=mx.bench.test Domain=bench.test "SmtpBindAddr=$BENCH_ADDR" "AllowHosts=$BENCH_ADDR" \
        "SmtpPort=$((PORT + 1))" "Pop3BindAddr=$BENCH_ADDR" "Pop3Port=$PORT" QueueAlways=0 \
        AutoMuaAlways=0 ChpsMax=0 ChpsJoe=0 ChpsNum=0 ChpsLarge=0 ChpsSmall=0 ChpsMark=0 >"$1/mail.conf"
    printf 'u0\tu0\r\n' >"$1/user.conf"
    chmod 600 "$1/user.conf"
}

# Starts pelmar on DIR; START holds its start-up figures, PELMAR_PID the
# process (started by the step, so no child of this shell).
pelmar_start() { # DIR
    local line
    line=$($STEP startup "$PORT" u0 u0 -- "$PELMAR_BIN" --service --data-dir "$1")
    PELMAR_PID=${line##*pid=}
    PIDS+=("$PELMAR_PID")
    START=${line% pid=*}
}

pelmar_stop() {
    kill "$PELMAR_PID"
    while kill -0 "$PELMAR_PID" 2>/dev/null; do sleep 0.05; done
}

# Median of RUNS runs of a step, printed as NAME=VALUE.
median_of() { # NAME STEP ARGS...
    local name=$1 i
    shift
    for i in $(seq 1 "$RUNS"); do $STEP "$@" | sed -E "s/.*$name=([0-9.]+).*/\1/"; done | median
}

dovecot_start() { # MAILROOT
    mkdir -p "$T/dc/run" "$T/dc/state"
    echo "u0:{PLAIN}u0" >"$T/dc/passwd"
    cat >"$T/dc/dovecot.conf" <<CONF
base_dir = $T/dc/run
state_dir = $T/dc/state
log_path = $T/dc/dovecot.log
protocols = pop3
listen = $BENCH_ADDR
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
first_valid_uid = 1
mail_location = maildir:$1/%u/Maildir
pop3_uidl_format = %08Xu%08Xv
passdb {
  driver = passwd-file
  args = scheme=PLAIN $T/dc/passwd
}
userdb {
  driver = static
  args = uid=$BUID gid=$BGID home=$1/%u
}
service pop3-login {
  inet_listener pop3 {
    address = $BENCH_ADDR
    port = $PORT
  }
}
CONF
    dovecot -F -c "$T/dc/dovecot.conf" &
    DOVECOT_PID=$!
    PIDS+=("$DOVECOT_PID")
    local i
    for i in $(seq 1 100); do
        (exec 3<>/dev/tcp/"$BENCH_ADDR"/"$PORT") 2>/dev/null && return 0
        sleep 0.1
    done
    cat "$T/dc/dovecot.log" >&2
    return 1
}

dovecot_stop() { kill "$DOVECOT_PID"; wait "$DOVECOT_PID" 2>/dev/null || true; rm -rf "$T/dc"; }

for n in $SIZES; do
    rm -rf "$T/box" "$T/queue" "$T/mail"
    pelmar_data "$T/box"
    $STEP fill-pelmar "$T/box" "$n" box
    pelmar_data "$T/queue"
    $STEP fill-pelmar "$T/queue" "$n" queue
    $STEP fill-maildir "$T/mail/u0/Maildir" "$n"
    chown -R benchmail:benchmail "$T/mail"
    sync

    pelmar_start "$T/box"
    start=$START
    login=$(median_of login_ms login "$PORT" u0 u0)
    listed=$($STEP login "$PORT" u0 u0 | sed -E 's/.*listed=//')
    deliver=$(median_of deliver_ms deliver $((PORT + 1)) u0@bench.test)
    pelmar_stop
    pelmar_start "$T/queue"
    qstart=$START
    qfirst=$($STEP deliver $((PORT + 1)) someone@remote.test)
    qdeliver=$(median_of deliver_ms deliver $((PORT + 1)) someone@remote.test)
    pelmar_stop

    dovecot_start "$T/mail"
    cold=$($STEP login "$PORT" u0 u0)
    warm=$(median_of login_ms login "$PORT" u0 u0)
    dlisted=${cold##*listed=}
    dovecot_stop

    echo "messages=$n"
    echo "  pelmar box:   $start login_ms=$login listed=$listed deliver_ms=$deliver"
    echo "  pelmar queue: $qstart first_$qfirst deliver_ms=$qdeliver"
    echo "  dovecot:      first_${cold% listed=*} later_login_ms=$warm listed=$dlisted"
    awk -v d="$warm" -v p="$login" 'BEGIN { printf "  login ratio dovecot/pelmar=%.2f\n", d / p }'
done
