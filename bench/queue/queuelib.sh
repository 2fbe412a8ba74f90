# Shell steps the queue benchmarks share; sourced after bench/lib.sh.
# Both servers listen on $BENCH_ADDR:$PORT and relay everything to the smart
# host $BENCH_ADDR:$SMART_PORT; messages come from smtp-source ($SOURCE).
#
#   queue_tmpdir NAME: $T as bench_tmpdir makes it, readable by Postfix's
#     accounts; a Postfix still running ($POSTFIX_CONF) is stopped at exit.
#   wait_tcp PORT: until something listens on $BENCH_ADDR:PORT (10 s at most).
#   inject COUNT SIZE: COUNT messages of SIZE bytes for rcpt@remote.test
#     over 10 sessions to $BENCH_ADDR:$PORT.
#   start_pelmar DIR MULTIPLE: pelmar from the data directory DIR, holding
#     its queue until a pass is asked for (QueueAlways 0); sets $PELMAR_PID.
#     stop_pelmar ends it; one a failed run leaves is ended at exit (the
#     runs are subshells, whose PIDS the exit does not see).
#   start_postfix DIR COUNT SIZE: Postfix from DIR, given COUNT messages of
#     SIZE bytes that it defers (defer_transports) until all are queued;
#     then deferral is lifted, so that a flush sends them.
#   stop_postfix DIR

queue_tmpdir() {
    bench_tmpdir "$1"
    chmod 755 "$T"
    POSTFIX_CONF=""
    bench_before_cleanup() {
        [ -n "$POSTFIX_CONF" ] && postfix -c "$POSTFIX_CONF" stop >/dev/null 2>&1 || true
        [ -f "$T/pelmar.pid" ] && kill "$(cat "$T/pelmar.pid")" 2>/dev/null || true
    }
}

wait_tcp() {
    for _ in $(seq 1 200); do
        (exec 3<>/dev/tcp/"$BENCH_ADDR"/"$1") 2>/dev/null && return 0
        sleep 0.05
    done
    echo "nothing listens on $(bench_hostport "$BENCH_ADDR" "$1")" >&2
    exit 1
}

inject() {
    "$SOURCE" -c -s 10 -m "$1" -l "$2" -f sender@here.test -t rcpt@remote.test \
        "$(bench_hostport "$BENCH_ADDR" "$PORT")" >/dev/null
}

start_pelmar() {
    local d=$1
    rm -rf "$d"; mkdir -p "$d"
    printf 'ServerName=mx.here.test\r\nDomain=here.test\r\nSmtpBindAddr=%s\r\nAllowHosts=%s\r\nSmtpPort=%d\r\nQueueAlways=0\r\nMultiple=%d\r\nLogLevel=2\r\n' \
        "$BENCH_ADDR" "$BENCH_ADDR" "$PORT" "$2" >"$d/mail.conf"
    printf '*\t%s\t%d\t\t\n' "$BENCH_ADDR" "$SMART_PORT" >"$d/hosts.conf"
    chmod 600 "$d/hosts.conf"
    : >"$d/named.ca"
    # Its start lines stay out of what the benchmark prints.
    "$PELMAR" --service --data-dir "$d" >"$d.out" 2>&1 &
    PELMAR_PID=$!
    echo "$PELMAR_PID" >"$T/pelmar.pid"
    wait_tcp "$PORT"
}

stop_pelmar() {
    kill -TERM "$PELMAR_PID"
    wait "$PELMAR_PID" || true
    rm -f "$T/pelmar.pid"
}

start_postfix() {
    local d=$1
    rm -rf "$d"
    bench_postfix_conf "$d" "$PORT" mx.here.test
    cat >>"$d/etc/main.cf" <<CONF
mydomain = here.test
relayhost = [$BENCH_ADDR]:$SMART_PORT
smtp_host_lookup = native
smtpd_relay_restrictions = permit_mynetworks, reject
defer_transports = smtp
CONF
    POSTFIX_CONF="$d/etc"
    postfix -c "$d/etc" start >/dev/null 2>&1 || { cat "$d/postfix.log" >&2; exit 1; }
    wait_tcp "$PORT"
    inject "$2" "$3"
    for _ in $(seq 1 1200); do
        [ "$(find "$d/queue/deferred" -type f | wc -l)" -ge "$2" ] && break
        sleep 0.1
    done
    postconf -c "$d/etc" -e 'defer_transports =' >/dev/null
    postfix -c "$d/etc" reload >/dev/null 2>&1
}

stop_postfix() {
    postfix -c "$1/etc" stop >/dev/null 2>&1 || true
    POSTFIX_CONF=""
}
