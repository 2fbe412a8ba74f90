#!/bin/bash
# The cost of mail authentication on the SMTP path: smtp-source (20 sessions
# and one) sending a 10 KiB message that dkimpy signed (rsa-sha256) through
# the peer script smtp_accept.sh, pelmar against pelmar in one run, the
# cases alternating round by round:
#
#   plain  mail from outside (the client is not in AllowHosts) to a local
#          user, MailAuth=0: nothing checked
#   auth   the same with MailAuth=1: SPF of MAIL FROM and HELO, the DKIM
#          signature verified, DMARC (p=reject, passed), Authentication-Results
#   relay  mail from AllowHosts to a remote domain, into the queue unsigned
#          (DkimSign=0); the queue hands it to smtp-sink
#   sign   the same signed with an RSA 2048 and an Ed25519 key (DkimSign=1)
#
# The records (SPF, the DKIM key, DMARC, the remote domain's MX) come from
# nsd on 127.0.0.10, the only root of named.ca, and after the warm-up from
# the server's cache. Prints each case's median rates and the time per
# message of auth against plain and of sign against relay.
#
#   bench/smtp/mailauth.sh [PELMAR_BIN]     (default: the pelmar of build/)
# Knobs: ROUNDS (default 2), RUNS (runs per case and round, default 3),
# CASES (default "plain auth relay sign"), PEERS (the peer benchmark folder).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

PELMAR_BIN=$(bench_pelmar "${1:-}")
PEERS=${PEERS:-$BENCH_ROOT/../shared/bench-peers}
bench_netns -n "$@"
bench_tmpdir mailauth
ROUNDS=${ROUNDS:-2}
export RUNS=${RUNS:-3} NO_SINK=1 PELMAR_BIN BENCH_IN_NETNS=1
CASES=${CASES:-plain auth relay sign}

# The message and its signer's key record.
mkdir -p "$T/nsd" "$T/key"
dknewkey --ktype rsa "$T/key/sel" >/dev/null 2>&1
python3 - "$T/message" <<'EOF'
import sys
lines = ["From: Sender <sender@bench.test>", "To: user@bench.test", "Subject: benchmark",
         "Date: Mon, 4 Jan 2027 09:00:00 +0000", "Message-ID: <bench@bench.test>", ""]
line = "The quick brown fox jumps over the lazy dog, again and again and again."
lines += [line] * (10240 // (len(line) + 2))
open(sys.argv[1] + ".plain", "w").write("\n".join(lines) + "\n")
EOF
dkimsign sel bench.test "$T/key/sel.key" <"$T/message.plain" | tr -d '\r' >"$T/message"
txt() { # TEXT: the character strings of a TXT record
    local text=$1 out=""
    while [ -n "$text" ]; do out+=" \"${text:0:250}\""; text=${text:250}; done
    echo "$out"
}
cat >"$T/nsd/root.zone" <<EOF
\$ORIGIN .
\$TTL 3600
. IN SOA a.root. hostmaster.invalid. 1 3600 900 86400 3600
. IN NS a.root.
a.root. IN A 127.0.0.10
bench.test. IN TXT "v=spf1 ip4:127.0.0.1 -all"
client.bench.test. IN A 127.0.0.1
client.bench.test. IN TXT "v=spf1 a -all"
sel._domainkey.bench.test. IN TXT $(txt "$(cat "$T/key/sel.dns")")
_dmarc.bench.test. IN TXT "v=DMARC1; p=reject"
remote.bench.test. IN MX 10 mx.remote.bench.test.
mx.remote.bench.test. IN A 127.0.0.1
EOF
bench_nsd .="$T/nsd/root.zone"
for _ in $(seq 1 100); do
    dig +short +norec @127.0.0.10 . SOA | grep -q a.root. && break
    sleep 0.05
done
# The remote domain's exchanger takes whatever the queue sends.
smtp-sink -u nobody -h mx.remote.bench.test 127.0.0.1:25 256 &
PIDS+=($!)

# The peer script's client, sending the signed message instead of one of
# the length asked for (-l, which smtp-source does not take with -F).
mkdir "$T/bin"
cat >"$T/bin/smtp-source" <<EOF
#!/bin/bash
args=()
while [ \$# -gt 0 ]; do
    if [ "\$1" = -l ]; then shift 2; else args+=("\$1"); shift; fi
done
exec $(command -v smtp-source || echo /usr/sbin/smtp-source) -F "$T/message" "\${args[@]}"
EOF
chmod +x "$T/bin/smtp-source"
export PATH="$T/bin:$PATH"

export NAMED_CA=". 3600000 IN NS a.root.\na.root. 3600000 IN A 127.0.0.10\n"
pelmar_cmd() { # SETTINGS (mail.conf lines, CRLF-separated) [KEYS]
    echo 'mkdir -p "$T/p" &&
printf "ServerName=mx.bench.test\r\nDomain=bench.test\r\nSmtpPort=%s\r\nQueueAlways=0\r\nAutoMuaAlways=0\r\nConnectionsPerHost=100\r\n'"$1"'\r\n" "${PORT:-2525}" >"$T/p/mail.conf" &&
printf "user\tBench-pw1\r\n" >"$T/p/user.conf" &&
printf "DnssecValidation=0\r\n" >"$T/p/dns.conf" &&
printf "$NAMED_CA" >"$T/p/named.ca" &&
'"${2:-}"'exec "$PELMAR_BIN" --service --data-dir "$T/p"'
}
keys='"$PELMAR_BIN" --data-dir "$T/p" dkim keygen bench.test r1 >/dev/null &&
"$PELMAR_BIN" --data-dir "$T/p" dkim keygen bench.test e1 ed25519 >/dev/null && '
pelmar_count='ls "$T/p/mbox/user" 2>/dev/null | grep -c ^DF_ || true'

out=$T/out
mkdir "$out"
for round in $(seq 1 "$ROUNDS"); do
    for c in $CASES; do
        rcpt=user@bench.test count=$pelmar_count
        case $c in
            plain) cmd=$(pelmar_cmd 'AllowHosts=127.0.0.2\r\nMailAuth=0') ;;
            auth) cmd=$(pelmar_cmd 'AllowHosts=127.0.0.2\r\nMailAuth=1') ;;
            relay) cmd=$(pelmar_cmd 'DkimSign=0'); rcpt=user@remote.bench.test count= ;;
            sign) cmd=$(pelmar_cmd 'DkimSign=1' "$keys"); rcpt=user@remote.bench.test count= ;;
        esac
        (cd "$PEERS" && env RCPT="$rcpt" SERVER_CMD="$cmd" COUNT_CMD="$count" ./smtp_accept.sh) 2>&1 |
            tee -a "$out/$c" | grep -E '^(==|disk)' | sed "s/^/$c: /"
    done
done

rate() { # CASE SESSIONS
    grep -E "^server s=$2 run [0-9]+:" "$out/$1" | sed -E 's/.*accept=([0-9.]+) msg\/s.*/\1/' | median
}
# Time per message of A against B: B's rate over A's.
more() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0) printf "%+.1f%%", (b / a - 1) * 100; else print "-" }'; }
for s in 20 1; do
    line="sessions=$s"
    declare -A r=()
    for c in $CASES; do r[$c]=$(rate "$c" "$s"); line+="  $c=${r[$c]}"; done
    echo "$line msg/s"
    [ -n "${r[auth]:-}" ] && [ -n "${r[plain]:-}" ] &&
        echo "  time per message, auth against plain: $(more "${r[auth]}" "${r[plain]}")"
    [ -n "${r[sign]:-}" ] && [ -n "${r[relay]:-}" ] &&
        echo "  time per message, sign against relay: $(more "${r[sign]}" "${r[relay]}")"
done
