#!/usr/bin/env python3
"""Reference values of the joint-transfer block checksums A and B.

Written from the protocol description alone, without looking at the C++
code, so that the constants in joint_checksum_test.cpp are an independent
cross-check. Run it to print the table that the test embeds.
"""

M64 = (1 << 64) - 1
M32 = (1 << 32) - 1


def rotl(x, r):
    r &= 63
    return ((x << r) | (x >> (64 - r))) & M64 if r else x


def rotr(x, r):
    r &= 63
    return ((x >> r) | (x << (64 - r))) & M64 if r else x


def words(data):
    """Yields the little-endian 64-bit words, the tail padded with zeros."""
    for i in range(0, len(data), 8):
        yield int.from_bytes(data[i:i + 8].ljust(8, b"\0"), "little")


def checksum_a(data):
    if not data:
        return 0x6a2e07c1886012a5
    e = 0x6a2e07c1886012a5
    d = 0x368a02112ae5cc71
    m = 0x2d1933b6f13d4509
    a, c = m & M32, m >> 32
    b = 1
    for w in words(data):
        a2 = a ^ (w >> 32) ^ 0x8d23165c
        x = w ^ e
        h = (x >> 32) ^ 0x7a58471e
        l = (h << 32) | (x & M32)
        g = ((c ^ (w & M32)) << 32) | a2
        if b == 1:
            e = rotl(l, 27)
            m = rotr(g, ((a2 >> 24) & 15) + 7)
            t = (m + d) & M64
            d = t ^ (0xffff << 48)
        else:
            e = rotl(l, ((h >> 24) & 15) + 17)
            m = rotr(g, 15)
            t = (e + rotl(d, (d & 7) + 3)) & M64
            d = (t & ~0xff & M64) | ((t + 1) & 0xff)
        a, c = m & M32, m >> 32
        b = 1 - b
    r = ~rotl(d, 25) & M64
    groups = [(r >> (16 * i)) & 0xffff for i in range(4)]
    r = sum(g << (16 * (3 - i)) for i, g in enumerate(groups))
    h = ~(e ^ r) & M64
    result = ((a ^ (h >> 32)) << 32) | (c ^ (h & M32))
    return result or 1


def mix(x):
    t = rotl(x, 31)
    high = ((t >> 32) + 1) & M32
    return (high << 32) | (t & 0xffff0000) | (~t & 0xffff)


def checksum_b(data):
    if not data:
        return 1
    v = 0x02173857a01e556b
    whole = len(data) // 8 * 8
    for i in range(0, whole, 8):
        v = mix(v ^ int.from_bytes(data[i:i + 8], "little"))
    for i, byte in enumerate(data[whole:]):
        v ^= byte << (8 * i)
    v = mix(v)
    return v or 1


def pattern(n):
    """Bytes that every byte position changes: (i * 131 + 7) mod 256."""
    return bytes((i * 131 + 7) % 256 for i in range(n))


CASES = [
    ("a", b"a"),
    ("abcdefg", b"abcdefg"),
    ("abcdefgh", b"abcdefgh"),
    ("zeros16", bytes(16)),
    ("ones9", b"\xff" * 9),
    ("pattern23", pattern(23)),
    ("pattern4096", pattern(4096)),
    ("pattern512001", pattern(512001)),
]

if __name__ == "__main__":
    for name, data in CASES:
        print('    {"%s", %d, 0x%016xull, 0x%016xull},'
              % (name, len(data), checksum_a(data), checksum_b(data)))
