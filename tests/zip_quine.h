// A ZIP that holds itself, built in Python for the tests: its one member,
// R.ZIP, deflated, inflates to the very bytes of the whole ZIP, and the
// CRC-32 in its headers is the CRC-32 of those bytes. The script defines:
//   zip_quine(comment)  the ZIP's bytes, with comment (111 to 190 bytes) as
//                       the archive's comment (a few dots are added to it
//                       when the CRC-32 has no fixed point without them)
//
// The deflate stream is a program of two steps, each kStep bytes long so
// that a literal can carry steps as its bytes:
//   L(n)  emits the n bytes that follow it: a stored block, after two empty
//         fixed-code blocks that make it kStep bytes;
//   R(n)  emits the last n bytes emitted once more: a fixed-code block of
//         copies from n bytes back (split so that their codes fill it), and
//         empty fixed-code blocks after it to make it kStep bytes.
// The program emits P, then itself, then S, where P is the local header and
// S the central directory and the end record. L(a) emits P and L(a) itself
// and R(a) emits them again: the output then lacks R(a) alone. Each literal
// after it emits what the output lacks and the steps that follow it, each
// repeat the last steps the literal emitted, which are the steps written
// next; at the end L(b) R(b) L(s) emit R(b), L(s) and S twice. The sizes in
// the headers follow from P's and S's sizes alone; the CRC-32 appears in P
// and S, so the file's CRC-32 is an affine function of it over GF(2), and
// its fixed point is solved as 32 linear equations.
#pragma once

inline const char kZipQuine[] = R"PY(
import functools, struct, zlib
kStep = 7
class Bits:
    def __init__(self): self.value, self.count = 0, 0
    def put(self, value, count): self.value |= value << self.count; self.count += count
    def code(self, code, count): self.put(int(format(code, '0%db' % count)[::-1], 2), count)  # MSB first
    def bytes(self): return self.value.to_bytes((self.count + 7) // 8, 'little')
def fixed_block(bits): bits.put(0, 1); bits.put(1, 2)
def end_of_block(bits): bits.code(0, 7)
def literal(n, final=False):
    bits = Bits()
    for _ in range(2): fixed_block(bits); end_of_block(bits)
    bits.put(int(final), 1); bits.put(0, 2)
    return bits.bytes() + struct.pack('<HH', n, n ^ 0xFFFF)
LENGTH_BASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163,
               195, 227, 258]
DISTANCE_BASE = [1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537, 2049,
                 3073, 4097, 6145, 8193, 12289, 16385, 24577]
def length_code(n):  # (symbol, code bits, extra bits, extra value)
    i = 28 if n == 258 else max(k for k in range(28) if LENGTH_BASE[k] <= n)
    extra = 0 if i < 8 or i == 28 else (i - 4) // 4
    return 257 + i, 7 if i < 23 else 8, extra, n - LENGTH_BASE[i]
def distance_code(d):
    i = max(k for k in range(30) if DISTANCE_BASE[k] <= d)
    return i, max(0, i // 2 - 1), d - DISTANCE_BASE[i]
def copy_size(n, d): return length_code(n)[1] + length_code(n)[2] + 5 + distance_code(d)[1]
def split(n, d, size):
    # Copy lengths that add up to n and whose copies from d back take size bits; None when none do.
    if n == 0: return [] if size == 0 else None
    for first in range(min(n, 258), 2, -1):
        if copy_size(first, d) <= size:
            rest = split(n - first, d, size - copy_size(first, d))
            if rest is not None: return [first] + rest
    return None
@functools.cache
def repeat(n):
    for empty in range(4):
        lengths = split(n, n, 8 * kStep - 10 * (empty + 1))
        if lengths is None: continue
        bits = Bits()
        fixed_block(bits)
        for length in lengths:
            symbol, size, extra, value = length_code(length)
            bits.code(symbol - 256 if size == 7 else symbol - 280 + 0xC0, size)
            bits.put(value, extra)
            code, extra, value = distance_code(n)
            bits.code(code, 5)
            bits.put(value, extra)
        end_of_block(bits)
        for _ in range(empty): fixed_block(bits); end_of_block(bits)
        return bits.bytes()
    raise ValueError('no copy of %d bytes fits in a step' % n)
def program(P, S):
    # The deflate stream that inflates to P, itself and S.
    U, a, b, s = kStep, len(P) + kStep, len(S) + 2 * kStep, len(S)
    L, R, last = literal, repeat, literal(s, True)
    return b''.join([L(a), P, L(a), R(a), L(U), R(a), L(U), L(U),
                     L(4 * U), R(a), L(U), L(U), L(4 * U), R(4 * U),
                     L(4 * U), R(4 * U), L(4 * U), R(4 * U), L(4 * U), R(4 * U),
                     L(4 * U), R(4 * U), L(0), L(0), L(b), R(4 * U), L(0), L(0),
                     L(b), R(b), last, S, R(b), last, S])
QUINE_NAME = b'R.ZIP'
def around(crc, compressed, comment):
    # The local header and the central directory with the end record.
    s = 46 + len(QUINE_NAME) + 22 + len(comment)
    common = struct.pack('<HHHHHIII', 20, 0, 8, 3 << 11 | 4 << 5 | 3, 40 << 9 | 1 << 5 | 2, crc, compressed,
                         30 + len(QUINE_NAME) + compressed + s)
    P = b'PK\3\4' + common + struct.pack('<HH', len(QUINE_NAME), 0) + QUINE_NAME
    S = (b'PK\1\2' + struct.pack('<H', 20) + common + struct.pack('<HHHHHII', len(QUINE_NAME), 0, 0, 0, 0, 0, 0) +
         QUINE_NAME + b'PK\5\6' + struct.pack('<HHHHIIH', 0, 0, 1, 1, 46 + len(QUINE_NAME), len(P) + compressed,
                                              len(comment)) + comment)
    return P, S
def quine_with(crc, comment):
    P, S = around(crc, len(program(*around(crc, 0, comment))), comment)
    return P + program(P, S) + S
def fixed_point(f):
    # The x with f(x) == x for f affine on 32 bits, None when there is none:
    # (A + I) x = f(0), where column i of A is f(1 << i) ^ f(0).
    base = f(0)
    columns = [f(1 << i) ^ base ^ (1 << i) for i in range(32)]
    rows = [(sum((columns[i] >> j & 1) << i for i in range(32)), base >> j & 1) for j in range(32)]
    solved = []
    for i in range(32):
        k = next((k for k, (mask, _) in enumerate(rows) if mask >> i & 1), None)
        if k is None: continue
        pivot = rows.pop(k)
        clear = lambda r: (r[0] ^ pivot[0], r[1] ^ pivot[1]) if r[0] >> i & 1 else r
        rows = [clear(r) for r in rows]
        solved = [(c, clear(r)) for c, r in solved] + [(i, pivot)]
    if any(bit for _, bit in rows): return None
    return sum(bit << c for c, (_, bit) in solved)  # the free bits 0
def zip_quine(comment):
    assert 111 <= len(comment) <= 190, 'the end copied in one step'
    for dots in range(15):
        text = comment + b'.' * dots
        crc = fixed_point(lambda c: zlib.crc32(quine_with(c, text)))
        if crc is None: continue
        data = quine_with(crc, text)
        assert zlib.crc32(data) == crc and zlib.decompress(data[35:-(73 + len(text))], -15) == data
        return data
    raise ValueError('no CRC-32 fixed point')
)PY";
