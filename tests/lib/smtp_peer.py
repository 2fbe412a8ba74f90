"""A small receiving SMTP server for tests, whose replies a test chooses.

It checks SMTP AUTH itself (PLAIN, LOGIN and CRAM-MD5 with Python's base64
and hmac), answers each RCPT with the code given for that address, and keeps
every transaction with the DATA bytes exactly as they came over the wire
(dot-stuffing included, up to but not including the final "." line).
"""

import base64
import hashlib
import hmac
import socketserver
import threading
import time


class Transaction:
    def __init__(self):
        self.mail_from = None
        self.rcpts = []  # accepted recipients
        self.data = b""
        self.auth_user = None


class SmtpPeer:
    """Listens on (host, port) until stop().

    rcpt_replies: address -> reply line for RCPT (default "250 OK").
    data_reply: the reply after the final "." (default "250 OK").
    reply_to_data: the reply to DATA itself (default "354 go ahead"); None
      never answers it (the session then waits until the client goes).
    users: user -> password; when given, AUTH is offered with `mechanisms`
      and MAIL is refused with 530 until a login succeeded.
    close_after_dot: drop the connection instead of answering the final ".".
    quit_reply: the reply to QUIT (default "221 bye"); None never answers it
      (the session then waits until the client goes).
    dot_delay: seconds to wait before answering the final ".".
    max_sessions: the most sessions that were open at the same time;
    connections: how many sessions there were in all.
    broken_starttls: EHLO offers STARTTLS, whose 220 is followed by plain
      text instead of a TLS handshake.
    """

    def __init__(self, host, port=25, rcpt_replies=None, data_reply="250 OK",
                 reply_to_data="354 go ahead", users=None,
                 mechanisms=("PLAIN", "LOGIN", "CRAM-MD5"), close_after_dot=False,
                 dot_delay=0, quit_reply="221 bye", broken_starttls=False):
        self.rcpt_replies = rcpt_replies or {}
        self.data_reply = data_reply
        self.reply_to_data = reply_to_data
        self.users = users
        self.mechanisms = mechanisms
        self.close_after_dot = close_after_dot
        self.dot_delay = dot_delay
        self.quit_reply = quit_reply
        self.broken_starttls = broken_starttls
        self.sessions = 0
        self.max_sessions = 0
        self.connections = 0
        self.transactions = []
        self.auth_results = []  # (mechanism, user, accepted)
        self.commands = []      # every command line received, in order
        self.lock = threading.Lock()
        peer = self

        class Handler(socketserver.StreamRequestHandler):
            def handle(self):
                with peer.lock:
                    peer.sessions += 1
                    peer.connections += 1
                    peer.max_sessions = max(peer.max_sessions, peer.sessions)
                try:
                    peer._session(self.rfile, self.wfile)
                finally:
                    with peer.lock:
                        peer.sessions -= 1

        socketserver.ThreadingTCPServer.allow_reuse_address = True
        self.server = socketserver.ThreadingTCPServer((host, port), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def delivered(self):
        with self.lock:
            return [t for t in self.transactions if t.data]

    # -- one session ---------------------------------------------------
    def _session(self, rfile, wfile):
        def send(line):
            wfile.write(line.encode() + b"\r\n")
            wfile.flush()

        def recv():
            line = rfile.readline()
            if not line:
                raise EOFError
            return line.rstrip(b"\r\n").decode("latin-1")

        send("220 peer.test ESMTP ready")
        tx = Transaction()
        authed = None
        try:
            while True:
                line = recv()
                with self.lock:
                    self.commands.append(line)
                verb = line.split(" ", 1)[0].upper()
                if verb == "EHLO":
                    extra = []
                    if self.users is not None:
                        extra.append("AUTH " + " ".join(self.mechanisms))
                    if self.broken_starttls:
                        extra.append("STARTTLS")
                    lines = ["peer.test"] + extra + ["8BITMIME"]
                    for i, text in enumerate(lines):
                        send(("250 " if i == len(lines) - 1 else "250-") + text)
                elif verb == "HELO":
                    send("250 peer.test")
                elif verb == "STARTTLS" and self.broken_starttls:
                    send("220 go ahead")
                    send("this is no TLS handshake")
                elif verb == "AUTH":
                    authed = self._auth(line, send, recv)
                elif verb == "MAIL":
                    if self.users is not None and authed is None:
                        send("530 authentication required")
                        continue
                    tx = Transaction()
                    tx.auth_user = authed
                    tx.mail_from = line.split(":", 1)[1].strip()
                    send("250 OK")
                elif verb == "RCPT":
                    address = line.split(":", 1)[1].strip().strip("<>")
                    reply = self.rcpt_replies.get(address, "250 OK")
                    if reply.startswith("2"):
                        tx.rcpts.append(address)
                    send(reply)
                elif verb == "DATA":
                    if self.reply_to_data is None:
                        while rfile.readline():
                            pass
                        return
                    send(self.reply_to_data)
                    if not self.reply_to_data.startswith("354"):
                        continue
                    data = b""
                    while True:
                        raw = rfile.readline()
                        if not raw:
                            raise EOFError
                        if raw == b".\r\n":
                            break
                        data += raw
                    tx.data = data
                    if self.close_after_dot:
                        return
                    time.sleep(self.dot_delay)
                    with self.lock:
                        self.transactions.append(tx)
                    send(self.data_reply)
                elif verb == "RSET":
                    tx = Transaction()
                    send("250 OK")
                elif verb == "QUIT":
                    if self.quit_reply is None:
                        while rfile.readline():
                            pass
                        return
                    send(self.quit_reply)
                    return
                else:
                    send("502 unknown command")
        except (EOFError, ConnectionError):
            return

    def _auth(self, line, send, recv):
        parts = line.split()
        mechanism = parts[1].upper() if len(parts) > 1 else ""
        user = password = None
        if mechanism == "PLAIN":
            token = parts[2] if len(parts) > 2 else None
            if token is None:
                send("334 ")
                token = recv()
            fields = base64.b64decode(token).split(b"\0")
            if len(fields) == 3:
                user, password = fields[1].decode(), fields[2].decode()
            ok = user is not None and self.users.get(user) == password
        elif mechanism == "LOGIN":
            send("334 " + base64.b64encode(b"Username:").decode())
            user = base64.b64decode(recv()).decode()
            send("334 " + base64.b64encode(b"Password:").decode())
            password = base64.b64decode(recv()).decode()
            ok = self.users.get(user) == password
        elif mechanism == "CRAM-MD5":
            challenge = b"<4711.1234567890@peer.test>"
            send("334 " + base64.b64encode(challenge).decode())
            answer = base64.b64decode(recv()).decode()
            user, _, digest = answer.rpartition(" ")
            expected = None
            if user in self.users:
                expected = hmac.new(self.users[user].encode(), challenge,
                                    hashlib.md5).hexdigest()
            ok = expected is not None and hmac.compare_digest(expected, digest)
        else:
            send("504 unknown mechanism")
            return None
        with self.lock:
            self.auth_results.append((mechanism, user, ok))
        if ok:
            send("235 authenticated")
            return user
        send("535 authentication failed")
        return None
