"""One message to alice@example.test over SMTP, read back over POP3 (the
package test's check that the installed service works)."""

import poplib
import smtplib
import socket
import sys
import time


def wait_for(port):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit("port %d does not listen" % port)


wait_for(25)
wait_for(110)
with smtplib.SMTP("127.0.0.1", 25, timeout=20) as client:
    client.sendmail("bob@remote.test", ["alice@example.test"],
                    b"Subject: from the package\r\n\r\nIt works.\r\n")
pop = poplib.POP3("127.0.0.1", 110, timeout=20)
pop.user("alice")
pop.pass_("Secret1!x")
count, _ = pop.stat()
if count != 1:
    sys.exit("alice has %d messages" % count)
text = b"\n".join(pop.retr(1)[1])
pop.quit()
if b"Subject: from the package" not in text or b"It works." not in text:
    sys.exit("the message read back is not the one sent:\n%r" % text)
print("deb_test: one message delivered and read back")
