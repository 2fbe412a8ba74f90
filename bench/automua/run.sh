#!/bin/bash
# Auto-receive benchmark: fetching $MSGS messages of $SIZE bytes from one
# remote POP3 account, pelmar's auto-receive side by side in the same run
# with fetchmail fetching the same messages from the same server.
#
#   bench/automua/run.sh [path/to/pelmar]      (default: build/pelmar)
#
# Inside a private network namespace (only loopback), once:
#   a pelmar on 127.0.0.2 (SMTP 2525, POP3 1110) serves the account bob,
#     filled over SMTP; on BENCH_ADDR instead when that is an IPv6 address
#     (::1), so that both clients fetch over IPv6.
# Per round, each from an empty local store:
#   pelmar on 127.0.0.1 with one account (keep on the server, interval 0):
#     measured from the pass request (SIGUSR2) until the account's UID
#     store is written at the end of the session, every message then
#     committed (synced) in alice's box.
#   fetchmail (--all --keep) handing each message to an MDA that writes it
#     to its own file and syncs it; measured until fetchmail ends.
# Prints messages per second of each, $RUNS rounds, medians, and the ratio
# pelmar / fetchmail.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
bench_netns -rn "$@"
PELMAR=$(bench_pelmar "${1:-}")
MSGS=${MSGS:-500}
SIZE=${SIZE:-10240}
RUNS=${RUNS:-3}
PASSWORD='Bench-Passw0rd!'

bench_tmpdir automuabench

wait_for() { # COMMAND...: up to 120 s
    for _ in $(seq 1 12000); do "$@" && return 0; sleep 0.01; done
    echo "timed out: $*" >&2; return 1
}
listening() { ss -ltn "sport = :$1" | grep -q LISTEN; }

conf() { # DOMAIN ADDRESS SMTPPORT POP3PORT
    printf 'ServerName=mx.%s\r\nDomain=%s\r\nSmtpBindAddr=%s\r\nPop3BindAddr=%s\r\n' "$1" "$1" "$2" "$2"
    printf 'SmtpPort=%s\r\nPop3Port=%s\r\nLogLevel=1\r\nQueueAlways=0\r\nAutoMuaAlways=1\r\n' "$3" "$4"
}

# The remote account.
REMOTE=127.0.0.2
[ "$(bench_ip6)" = no ] || REMOTE=$BENCH_ADDR
export REMOTE
mkdir -p "$T/remote"
conf remote.test "$REMOTE" 2525 1110 >"$T/remote/mail.conf"
printf 'bob\t%s\r\n' "$PASSWORD" >"$T/remote/user.conf"
"$PELMAR" --service --data-dir "$T/remote" >/dev/null 2>&1 &
PIDS+=($!)
wait_for listening 1110
python3 - "$MSGS" "$SIZE" <<'PY'
import os, smtplib, sys
count, size = int(sys.argv[1]), int(sys.argv[2])
line = "The quick brown fox jumps over the lazy dog; 0123456789 abcdefghijklmnop.\r\n"
with smtplib.SMTP(os.environ["REMOTE"], 2525) as client:
    for i in range(count):
        body = f"Subject: bench message {i}\r\nFrom: sender@bench.test\r\n\r\n"
        body += (line * (size // len(line) + 1))[: size - len(body)]
        client.sendmail("sender@bench.test", ["bob@remote.test"], body)
PY

pelmar_round() {
    local dir="$T/local.$1"
    mkdir -p "$dir"
    conf local.test 127.0.0.1 2526 1111 >"$dir/mail.conf"
    printf 'alice\t%s\r\n' "$PASSWORD" >"$dir/user.conf"
    printf 'Interval=0\r\nServer=%s\r\nPort=1110\r\nUser=bob\r\nPass=%s\r\nDistnation=alice\r\nAction=keep 0\r\n' \
        "$REMOTE" "$PASSWORD" >"$dir/auto0000.conf"
    "$PELMAR" --service --data-dir "$dir" >/dev/null 2>&1 &
    local pid=$!
    wait_for listening 1111
    local start end
    start=$(now)
    kill -USR2 "$pid"
    wait_for test -s "$dir/Uid.$REMOTE.bob"
    end=$(now)
    kill "$pid"; wait "$pid" || true
    local got
    got=$(ls "$dir/mbox/alice" | grep -c '^MF_')
    [ "$got" = "$MSGS" ] || { echo "pelmar fetched $got of $MSGS" >&2; exit 1; }
    rm -rf "$dir"
    echo "$MSGS / ($end - $start)" | bc -l
}

fetchmail_round() {
    local dir="$T/fm.$1"
    mkdir -p "$dir/out"
    # One file per message, written and synced before fetchmail goes on.
    printf '#!/bin/sh\nf=$(mktemp %s/out/m.XXXXXX) && cat >"$f" && sync "$f"\n' "$dir" >"$dir/mda"
    chmod 755 "$dir/mda"
    cat >"$dir/rc" <<RC
set no syslog
poll "$REMOTE" port 1110 protocol pop3 user bob password "$PASSWORD" is alice here
    sslproto '' mda "$dir/mda"
RC
    chmod 600 "$dir/rc"
    local start end
    start=$(now)
    HOME=$dir fetchmail -f "$dir/rc" --all --keep --silent --pidfile "$dir/pid" -i "$dir/ids" 2>"$T/fetchmail.err" || true
    end=$(now)
    local got
    got=$(ls "$dir/out" | wc -l)
    [ "$got" = "$MSGS" ] || { echo "fetchmail fetched $got of $MSGS" >&2; exit 1; }
    rm -rf "$dir"
    echo "$MSGS / ($end - $start)" | bc -l
}

: >"$T/pelmar.rates"; : >"$T/fetchmail.rates"
for run in $(seq 1 "$RUNS"); do
    p=$(pelmar_round "$run"); f=$(fetchmail_round "$run")
    printf 'run %d: pelmar %.1f msg/s  fetchmail %.1f msg/s\n' "$run" "$p" "$f"
    echo "$p" >>"$T/pelmar.rates"; echo "$f" >>"$T/fetchmail.rates"
done
p=$(median <"$T/pelmar.rates"); f=$(median <"$T/fetchmail.rates")
printf '== fetch %d x %d B: pelmar %.1f msg/s, fetchmail %.1f msg/s, ratio pelmar/fetchmail %.2f\n' \
    "$MSGS" "$SIZE" "$p" "$f" "$(echo "$p / $f" | bc -l)"
