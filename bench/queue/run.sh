#!/bin/bash
# Queue delivery benchmark: 1,000 queued messages of 10 KiB handed to a
# smart host that is Postfix's smtp-sink on loopback, side by side in the
# same run with Postfix relaying the same 1,000 messages to the same sink.
#
#   bench/queue/run.sh [path/to/pelmar]      (default: build/pelmar)
#
# Inside a private network namespace (only loopback), per round:
#   smtp-sink on 127.0.0.1:2526 takes every message.
#   pelmar (Multiple 19, QueueAlways 0, hosts.conf "*" -> 127.0.0.1:2526) on
#     127.0.0.1:2525 is given the messages by smtp-source; nothing leaves the
#     queue until a pass is asked for (SIGUSR1). Measured: from that request
#     until the queue directory holds no record. Its connections carry
#     several messages each, as Postfix's connection cache does. Multiple
#     19 lets 20 deliveries run at once: Postfix's stock concurrency towards
#     one destination, so both sides keep 20 connections to the sink.
#   Postfix (relayhost [127.0.0.1]:2526, stock concurrency) is given the
#     same messages with delivery deferred; measured: from the flush until
#     its queue is empty.
# Prints messages per second of each, $RUNS rounds (default 7: a pass of
# 1,000 messages lasts a few tenths of a second, so single rounds swing),
# medians, and the ratio pelmar / Postfix. Needs root (Postfix switches to
# its own user).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
bench_netns -n "$@"
PELMAR=$(bench_pelmar "${1:-}")
MSGS=${MSGS:-1000}
SIZE=${SIZE:-10240}
RUNS=${RUNS:-7}
MULTIPLE=${MULTIPLE:-19}
PORT=2525
SINK_PORT=2526
SOURCE=$(command -v smtp-source || echo /usr/sbin/smtp-source)
SINK=$(command -v smtp-sink || echo /usr/sbin/smtp-sink)

bench_tmpdir queuebench
chmod 755 "$T"
POSTFIX_CONF=""
bench_before_cleanup() {
    [ -n "$POSTFIX_CONF" ] && postfix -c "$POSTFIX_CONF" stop >/dev/null 2>&1 || true
}

wait_tcp() { # PORT
    for _ in $(seq 1 200); do
        (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
        sleep 0.05
    done
    echo "nothing listens on 127.0.0.1:$1" >&2
    exit 1
}
inject() { # PORT
    "$SOURCE" -c -s 10 -m "$MSGS" -l "$SIZE" -f sender@here.test -t rcpt@remote.test \
        "127.0.0.1:$1" >/dev/null
}

"$SINK" -u nobody -h sink.bench.test "127.0.0.1:$SINK_PORT" 256 &
PIDS+=($!)
wait_tcp "$SINK_PORT"

run_pelmar() {
    local d="$T/pelmar" pid start end
    rm -rf "$d"; mkdir -p "$d"
    printf 'ServerName=mx.here.test\r\nDomain=here.test\r\nSmtpBindAddr=127.0.0.1\r\nSmtpPort=%d\r\nQueueAlways=0\r\nMultiple=%d\r\nLogLevel=2\r\n' \
        "$PORT" "$MULTIPLE" >"$d/mail.conf"
    printf '*\t127.0.0.1\t%d\t\t\n' "$SINK_PORT" >"$d/hosts.conf"
    chmod 600 "$d/hosts.conf"
    : >"$d/named.ca"
    "$PELMAR" --service --data-dir "$d" &
    pid=$!
    wait_tcp "$PORT"
    inject "$PORT"
    [ "$(ls "$d/mqueue" | grep -c '^DF_')" -eq "$MSGS" ] || { echo "pelmar queued too few" >&2; exit 1; }
    start=$(now)
    kill -USR1 "$pid"
    while compgen -G "$d/mqueue/DF_*" >/dev/null; do sleep 0.01; done
    end=$(now)
    kill -TERM "$pid"; wait "$pid" || true
    local relayed
    relayed=$(cat "$d"/log/mail* | grep -c 'Relay Success' || true)
    [ "$relayed" -eq "$MSGS" ] || { echo "pelmar relayed $relayed of $MSGS" >&2; exit 1; }
    echo "$MSGS / ($end - $start)" | bc -l
}

run_postfix() {
    local d="$T/postfix" start end
    rm -rf "$d"
    bench_postfix_conf "$d" "$PORT" mx.here.test
    cat >>"$d/etc/main.cf" <<CONF
mydomain = here.test
relayhost = [127.0.0.1]:$SINK_PORT
smtp_host_lookup = native
smtpd_relay_restrictions = permit_mynetworks, reject
defer_transports = smtp
CONF
    POSTFIX_CONF="$d/etc"
    postfix -c "$d/etc" start >/dev/null 2>&1 || { cat "$d/postfix.log" >&2; exit 1; }
    wait_tcp "$PORT"
    inject "$PORT"
    local queued
    queued() { find "$d/queue/incoming" "$d/queue/active" "$d/queue/deferred" \
                    "$d/queue/maildrop" -type f 2>/dev/null | wc -l; }
    # Wait until every message has been deferred, then let them go.
    for _ in $(seq 1 600); do
        [ "$(find "$d/queue/deferred" -type f | wc -l)" -ge "$MSGS" ] && break
        sleep 0.1
    done
    postconf -c "$d/etc" -e 'defer_transports =' >/dev/null
    postfix -c "$d/etc" reload >/dev/null 2>&1
    sleep 1
    start=$(now)
    postqueue -c "$d/etc" -f
    while [ "$(queued)" -gt 0 ]; do sleep 0.01; done
    end=$(now)
    postfix -c "$d/etc" stop >/dev/null 2>&1 || true
    POSTFIX_CONF=""
    local relayed
    relayed=$(grep -c 'status=sent' "$d/postfix.log" || true)
    [ "$relayed" -eq "$MSGS" ] || { echo "postfix relayed $relayed of $MSGS" >&2; exit 1; }
    echo "$MSGS / ($end - $start)" | bc -l
}

P=(); F=()
for run in $(seq 1 "$RUNS"); do
    p=$(run_pelmar); f=$(run_postfix)
    printf 'run %d: pelmar %.1f msg/s, postfix %.1f msg/s\n' "$run" "$p" "$f"
    P+=("$p"); F+=("$f")
done
pm=$(printf '%s\n' "${P[@]}" | median); fm=$(printf '%s\n' "${F[@]}" | median)
printf '== queue delivery %d x %d B to smtp-sink: pelmar (Multiple %d) median %.1f msg/s, postfix median %.1f msg/s, ratio pelmar/postfix %.2f\n' \
    "$MSGS" "$SIZE" "$MULTIPLE" "$pm" "$fm" "$(echo "$pm / $fm" | bc -l)"
