"""MSZIP chunk streams against Python's zlib (raw deflate, each chunk's plain
text the dictionary of the next).
  pull FILE: the plain text of the chunk stream in FILE, as hex
  push FILE: a chunk stream of the plain text in FILE, as hex"""
import struct
import sys
import zlib


def pull(data):
    out, prev, pos = b'', b'', 0
    while pos < len(data):
        plain_size, comp_size = struct.unpack_from('<LL', data, pos)
        pos += 8
        chunk = data[pos:pos + comp_size]
        pos += comp_size
        assert chunk[:2] == b'CK'
        d = zlib.decompressobj(-15, zdict=prev) if prev else zlib.decompressobj(-15)
        plain = d.decompress(chunk[2:])
        assert d.eof and len(plain) == plain_size
        out += plain
        prev = plain
        if plain_size < 0x8000:
            break
    return out


def push(plain):
    out, prev, pos = b'', b'', 0
    while True:
        piece = plain[pos:pos + 0x8000]
        pos += len(piece)
        c = zlib.compressobj(6, zlib.DEFLATED, -15, 9, zdict=prev) if prev else zlib.compressobj(6, zlib.DEFLATED, -15, 9)
        comp = b'CK' + c.compress(piece) + c.flush()
        out += struct.pack('<LL', len(piece), len(comp)) + comp
        prev = piece
        if len(piece) < 0x8000:
            return out


mode = sys.argv[1]
with open(sys.argv[2], 'rb') as fh:
    arg = fh.read()
print((pull(arg) if mode == 'pull' else push(arg)).hex())
