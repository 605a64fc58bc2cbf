"""Length-prefixed messages on an inherited socket (4-byte big-endian length,
then the bytes), as the C++ side of the GSS peer tests frames them."""
import socket
import struct
import sys


class Framed:
    def __init__(self, fd):
        self.sock = socket.socket(fileno=fd)

    def send(self, b):
        self.sock.sendall(struct.pack(">I", len(b)) + b)

    def recv(self):
        """The next message; the process ends when the other side has closed."""
        def exact(n):
            buf = b""
            while len(buf) < n:
                c = self.sock.recv(n - len(buf))
                if not c:
                    sys.exit(0)
                buf += c
            return buf
        (n,) = struct.unpack(">I", exact(4))
        return exact(n)
