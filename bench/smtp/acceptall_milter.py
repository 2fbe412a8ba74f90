"""The smallest mail filter for the milter benchmark: it negotiates, then
accepts every connection at once (no further stage is sent to it), on
127.0.0.1:PORT. Run by hand inside the benchmark's namespace."""

import socket
import struct
import sys
import threading


def serve(conn):
    try:
        with conn:
            buffer = b""
            while True:
                piece = conn.recv(65536)
                if not piece:
                    return
                buffer += piece
                while len(buffer) >= 4:
                    length = struct.unpack("!I", buffer[:4])[0]
                    if len(buffer) < 4 + length:
                        break
                    code = buffer[4:5]
                    buffer = buffer[4 + length:]
                    if code == b"O":
                        reply = struct.pack("!III", 6, 0, 0)
                        conn.sendall(struct.pack("!I", len(reply) + 1) + b"O" + reply)
                    elif code == b"Q":
                        return
                    elif code not in b"DA":
                        conn.sendall(struct.pack("!I", 1) + b"a")
    except OSError:
        pass


def main():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", int(sys.argv[1])))
    listener.listen(256)
    while True:
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
