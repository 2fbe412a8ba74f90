"""A small mail filter of the tests' own, speaking the filter side of the
milter protocol (version 6) on a loopback port.

    with TestMilter(behaviour) as milter:   # milter.port
        ...
        milter.seen  # [(code, data)] of every packet received, all connections
        milter.macros  # {name: value} of every macro received

`behaviour(milter, code, data)` answers one packet: a list of (code, data)
replies (empty for none), or the string "hang" (answer nothing and keep the
connection open until the test ends) or "close" (close the connection); a
list of replies that ends with "close" sends those replies, then closes.
Option negotiation and the packets that take no reply (macros, abort,
quit) are answered here. `steps` and `actions` go into the negotiation.
"""

import socket
import struct
import threading

ALL_ACTIONS = 0x1FF


def packet(code, data=b""):
    return struct.pack("!I", len(data) + 1) + code.encode() + data


def nul(*texts):
    return b"".join(t.encode() + b"\0" for t in texts)


def continue_all(milter, code, data):
    return [("c", b"")]


class TestMilter:
    def __init__(self, behaviour=continue_all, steps=0, actions=ALL_ACTIONS, symlists=None):
        self.behaviour = behaviour
        self.steps = steps
        self.actions = actions
        self.symlists = symlists or {}
        self.seen = []
        self.macros = {}
        self.connections = 0
        self.lock = threading.Lock()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.stopping = threading.Event()
        self.held = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def milters_entry(self, options=""):
        return "inet:127.0.0.1:%d%s" % (self.port, options)

    def codes(self):
        with self.lock:
            return [code for code, _ in self.seen]

    def _accept(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _read(self, conn, count):
        data = b""
        while len(data) < count:
            piece = conn.recv(count - len(data))
            if not piece:
                raise EOFError
            data += piece
        return data

    def _serve(self, conn):
        try:
            while True:
                length = struct.unpack("!I", self._read(conn, 4))[0]
                body = self._read(conn, length)
                code, data = chr(body[0]), body[1:]
                with self.lock:
                    self.seen.append((code, data))
                if code == "O":
                    reply = struct.pack("!III", 6, self.actions, self.steps)
                    for stage, names in self.symlists.items():
                        reply += struct.pack("!I", stage) + names.encode() + b"\0"
                    conn.sendall(packet("O", reply))
                    continue
                if code == "D":
                    texts = data[1:].split(b"\0")
                    with self.lock:
                        for i in range(0, len(texts) - 1, 2):
                            self.macros[texts[i].decode()] = texts[i + 1].decode()
                    continue
                if code in "AQ":
                    if code == "Q":
                        break
                    continue
                answer = self.behaviour(self, code, data)
                if answer == "hang":
                    self.held.append(conn)
                    self.stopping.wait()
                    return
                if answer == "close":
                    break
                closing = bool(answer) and answer[-1] == "close"
                if closing:
                    answer = answer[:-1]
                conn.sendall(b"".join(packet(c, d) for c, d in answer))
                if closing:
                    break
        except (EOFError, OSError):
            pass
        conn.close()

    def close(self):
        self.stopping.set()
        self.listener.close()
        for conn in self.held:
            conn.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
