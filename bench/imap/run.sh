#!/bin/bash
# IMAP benchmark against Dovecot's IMAP server, both serving the same
# mailboxes on loopback in one run, the cases alternating (Dovecot, pelmar,
# Dovecot, pelmar, ...):
#   fetch   login, SELECT and FETCH 1:* (FLAGS ENVELOPE) of a 10,000-message
#           INBOX (messages/s), after a warm-up; coldfetch is the first one
#           after the servers started;
#   search  SEARCH CHARSET UTF-8 SUBJECT of a Japanese word over it (searches/s);
#   append  1,000 APPENDs of 10 KiB from 10 clients at once, each stored
#           durably before its OK (Dovecot's mail_fsync=optimized syncs the
#           message file; pelmar syncs file and folder) (messages/s);
#   idle    memory (PSS of all the server's processes) per IDLE session of
#           IDLE (2,000) sessions over TLS;
#   push    from a delivery (pelmar: the 250 of SMTP; Dovecot: the file
#           renamed into Maildir/new, as an MTA delivers) to the EXISTS of
#           an IDLE session (ms); from_start also counts the delivery itself.
# Prints each case's medians and the ratio pelmar / Dovecot.
#
#   bench/imap/run.sh [PELMAR_BIN]     (default: the pelmar of build/)
# Knobs: ROUNDS (interleaved rounds, default 3), IDLE (sessions of the idle
# case, default 2000). Runs as root (Dovecot switches to its own accounts),
# in a private network namespace.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
bench_netns -n "$@"

here=$(cd "$(dirname "$0")" && pwd)
PELMAR_BIN=$(bench_pelmar "${1:-}")
ROUNDS=${ROUNDS:-3}
IDLE=${IDLE:-2000}
ulimit -n 20000

bench_tmpdir imap
chmod 755 "$T"
client() { python3 "$here/imapbench.py" "$@"; }

echo "making the mailboxes" >&2
client make "$T/mail"
python3 "$BENCH_ROOT/tests/lib/testca.py" "$T/ca" imap imap.bench.test >/dev/null
client pelmar "$T/mail" "$T/p" 2143 2993 2525 "$T/ca/imap.pem" "$T/ca/imap.key"
chown -R nobody:nogroup "$T/mail"

mkdir -p "$T/dovecot"
for u in "$T"/mail/*; do echo "$(basename "$u"):{PLAIN}$(basename "$u")"; done >"$T/dovecot/passwd"
cat >"$T/dovecot/dovecot.conf" <<CONF
base_dir = $T/dovecot/run
state_dir = $T/dovecot/state
log_path = $T/dovecot/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = yes
ssl_cert = <$T/ca/imap.pem
ssl_key = <$T/ca/imap.key
ssl_dh = </usr/share/dovecot/dh.pem
disable_plaintext_auth = no
auth_mechanisms = plain
first_valid_uid = 1
mail_location = maildir:~/Maildir
mail_fsync = optimized
default_client_limit = 5000
passdb {
  driver = passwd-file
  args = scheme=PLAIN $T/dovecot/passwd
}
userdb {
  driver = static
  args = uid=nobody gid=nogroup home=$T/mail/%u
}
# The many-connections form of the login processes, as a server with
# thousands of clients is set up.
service imap-login {
  inet_listener imap {
    port = 1143
  }
  inet_listener imaps {
    port = 1993
    ssl = yes
  }
  service_count = 0
  process_min_avail = 4
  client_limit = 1000
}
service imap {
  process_limit = $((IDLE + 100))
}
# An IDLE session moves to the hibernation process after a second, so that
# it no longer keeps an imap process of its own.
imap_hibernate_timeout = 1s
service imap-hibernate {
  unix_listener imap-hibernate {
    mode = 0666
  }
}
CONF

# Each server leads a session of its own: the idle case sums its processes.
start_servers() {
    setsid dovecot -F -c "$T/dovecot/dovecot.conf" 2>>"$T/dovecot/stderr" &
    dovecot_sid=$!
    setsid "$PELMAR_BIN" --service --data-dir "$T/p" >>"$T/pelmar.out" 2>&1 &
    pelmar_sid=$!
    PIDS+=("$dovecot_sid" "$pelmar_sid")
    local port
    for port in 1143 1993 2143 2993 2525; do
        for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done
    done
}
stop_servers() {
    kill "$dovecot_sid" "$pelmar_sid"
    wait "$dovecot_sid" "$pelmar_sid" || true
}
start_servers

# Dovecot builds its index at the first SELECT and its cache of the fields
# asked for at the next FETCH (both on disk); pelmar its folder state at the
# first SELECT and its header cache (in memory and on disk) at the first
# FETCH or SEARCH.
warm_up() {
    local port
    for port in 1143 2143; do
        for _ in 1 2; do client fetch $port >/dev/null; done
        client search $port 1 >/dev/null
    done
}
echo "warming up" >&2
warm_up

out=$T/results
mkdir -p "$out"
side() { # NAME CASE ARGS...
    local name=$1
    shift
    client "$@" | tee -a "$out/$name" | sed "s/^/$name /"
}
for round in $(seq "$ROUNDS"); do
    for case in fetch search append; do
        side dovecot $case 1143
        side pelmar $case 2143
    done
    side dovecot push 1143 "maildir:$T/mail/u211/Maildir"
    side pelmar push 2143 smtp:2525
    # The memory an IDLE session adds, on servers started afresh: what an
    # earlier case left allocated would be taken for free.
    stop_servers
    start_servers
    side dovecot idle 1993 "$IDLE" "$dovecot_sid"
    side pelmar idle 2993 "$IDLE" "$pelmar_sid"
    stop_servers
    start_servers
    # The first FETCH after a start: both servers find their caches on disk.
    side dovecot coldfetch 1143
    side pelmar coldfetch 2143
    warm_up
done

field() { # SIDE CASE FIELD
    grep "^$2 " "$out/$1" | sed -E "s/.* $3=([-0-9.]+).*/\1/" | median
}
echo
for row in "fetch msg_per_s" "coldfetch msg_per_s" "search per_s" "append msg_per_s" "idle per_session_kib" \
           "push median_ms" "push max_ms" "push from_start_median_ms"; do
    set -- $row
    d=$(field dovecot "$1" "$2")
    p=$(field pelmar "$1" "$2")
    awk -v c="$1 $2" -v d="$d" -v p="$p" 'BEGIN {
        printf "%-28s dovecot=%-10.1f pelmar=%-10.1f ratio=%.2f\n", c, d, p, d != 0 ? p / d : 0 }'
done
