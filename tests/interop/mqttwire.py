"""The two MQTT field encodings the raw-socket tests and benchmarks build packets from."""

import struct


def varint(n):
    """A variable byte integer (remaining length, property lengths)."""
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | 0x80 if n else b)
        if not n:
            return bytes(out)


def utf8(s):
    """A length-prefixed string; bytes are taken as they are."""
    b = s.encode() if isinstance(s, str) else s
    return struct.pack(">H", len(b)) + b
