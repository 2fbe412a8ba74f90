#!/usr/bin/env python3
"""Times the acceptance of single messages: every PERIOD seconds a new
connection, EHLO, then MAIL, RCPT, DATA and the message up to the 250 that
accepts it (the time printed, in milliseconds, one a line), then QUIT.

    probe.py PORT RCPT PERIOD [COUNT] [STOPFILE]

Sends COUNT messages (0: no limit), or stops once STOPFILE exists. With
STOPFILE, STOPFILE.started is made as the first message goes out. The
server is on BENCH_ADDR (default 127.0.0.1).
"""

import os
import smtplib
import sys
import time

port, rcpt, period = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
count = int(sys.argv[4]) if len(sys.argv) > 4 else 0
stop = sys.argv[5] if len(sys.argv) > 5 else None
host = os.environ.get("BENCH_ADDR", "127.0.0.1")
body = ("Subject: probe\r\n\r\n" + "x" * 76 + "\r\n") * 50

sent = 0
next_at = time.monotonic()
while (count == 0 or sent < count) and not (stop and os.path.exists(stop)):
    with smtplib.SMTP(host, port) as smtp:
        smtp.ehlo("probe.bench.test")
        if stop and sent == 0:
            open(stop + ".started", "w").close()
        start = time.perf_counter()
        smtp.sendmail("sender@here.test", [rcpt], body)
        took = time.perf_counter() - start
    print("%.3f" % (took * 1000), flush=True)
    sent += 1
    next_at += period
    time.sleep(max(0.0, next_at - time.monotonic()))
