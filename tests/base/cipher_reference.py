#!/usr/bin/env python3
"""Independent reference for the stored-password cipher.

Written step by step from the description of the format, without looking at
the C++ code, so that the known answers in password_cipher_test.cpp do not
share its mistakes. Run it to print the tables pasted into that test:

    python3 tests/base/cipher_reference.py
"""

M32 = 0xFFFFFFFF
M64 = 0xFFFFFFFFFFFFFFFF

KEY = b"Tembrel kv-agent, Stamp:Ovadim, Lorem quanta 7!!"
SALT = b"qzv-harlomint-sx7k"
assert len(KEY) == 48 and len(SALT) == 18


def rotl64(x, r):
    x &= M64
    return ((x << r) | (x >> (64 - r))) & M64


def lo(h):
    return h & M32


def hi(h):
    return (h >> 32) & M32


def join(h_hi, h_lo):
    return ((h_hi & M32) << 32) | (h_lo & M32)


def abs32(w):
    s = w - (1 << 32) if w & 0x80000000 else w
    return -s if s < 0 else s  # the most negative value gives 2**31


def schedule(L, key, salt):
    h, c, d, i = 0, 1975, 2008, 0
    for j, k in enumerate(key):
        if j % 2 == 1:
            c = (c + k) & M32
        else:
            d = (d + k) & M32
        h ^= k << (8 * i)
        if i == 7:
            h = rotl64(~h, 3)
            i = 0
        else:
            i += 1
    f = rotl64(~h, 5)
    h = join(d + (c ^ hi(f)), c + (d ^ lo(f)))
    h = rotl64(h, (L % 21) + 1)
    if len(salt) > 0:
        j = 0
        for k, s in enumerate(salt):
            h ^= s << (8 * j)
            if k % 3 == 0:
                h = join(hi(h) + s, lo(h))
            else:
                h = join(hi(h), lo(h) + s)
            if j == 7:
                h = rotl64(~h, 7)
                j = 0
            else:
                j += 1
        h = rotl64(~h, 5)
    if lo(h) == 0:
        h = join(hi(h), 2008)
    if hi(h) == 0:
        h = join(12345678, lo(h))
    return h


def swap_tables(h):
    x = lo(h) % 125
    y = hi(h) % 31
    if y < 2:
        y = 2
    b = ((hi(h) & 0xFFFF) % 117 + x + y + 1) % 252
    if b == 0:
        b = 1
    o = b + 2 if x == b else b + 1
    pool = set(range(1, 256))
    t1, t2 = [x + 1], [o]
    pool.discard(x + 1)
    pool.discard(o)

    def pick(threshold):
        above = [v for v in pool if v >= threshold]
        v = min(above) if above else min(pool)
        pool.discard(v)
        return v

    for _ in range(1, 16):
        t1.append(pick((x + 1) // 3))
        t2.append(pick(o // 2))
    assert len(set(t1 + t2)) == 32
    return t1, t2


def params(L, key, salt):
    h = schedule(L, key, salt)
    w0, w1 = lo(h), hi(h)
    p = {"h": h}
    p["ks"] = abs32(w0) % len(key)
    p["size1"] = L // 3
    r = abs32(w1) % p["size1"]
    p["start1"] = r - 1 if r > 0 else 0
    if L <= 11:
        p["k0"] = 2
        p["g"] = 1 if (w0 >> 16) & 1 else 2
    elif L <= 67:
        g = (w0 >> 16) % (L // 4)
        p["g"] = g if g != 0 else 2
        p["k0"] = (L // 4) % 3
    else:
        p["k0"] = 1
        g = (w0 >> 16) & 15
        p["g"] = g if g != 0 else 2
    p["size2"] = L // 4 if L <= 32 else L // 8
    p["start2"] = (w1 >> 16) % p["size2"]
    if L in (8, 9):
        P = 2
    elif L <= 31:
        P = L // 5
    else:
        P = min(L // 15, 15)
    p["P"] = P
    p["start3"] = w0 % P
    p["t1"], p["t2"] = swap_tables(h)
    return p


def key_stream(B, key, p):
    h = p["h"]
    for i in range(len(B)):
        hb = (h >> (8 * (i % 8))) & 0xFF
        B[i] ^= key[(p["ks"] + i) % len(key)] ^ (~hb & 0xFF)


def swap_blocks(B, n, a):
    L = len(B)
    if max(a, 7) >= L or n < 1 or n > L // 2:
        return
    a = max(a, 0)
    q = a
    while q + 2 * n < L:
        B[q:q + n], B[q + n:q + 2 * n] = B[q + n:q + 2 * n], B[q:q + n]
        q += 2 * n


def stride_swap(B, p):
    E = len(B) // 2
    q = p["k0"]
    while True:
        B[q], B[E + q] = B[E + q], B[q]
        q += p["g"]
        if not q < E:
            break


def substitute(B, p):
    m = {}
    for a, b in zip(p["t1"], p["t2"]):
        m[a] = b
        m[b] = a
    for i in range(len(B)):
        B[i] = m.get(B[i], B[i])


def swap_pairs(B, P, a):
    L = len(B)
    if a >= L or P >= L or a + P + 1 >= L:
        return
    q = a
    while q + P + 1 < L:
        B[q], B[q + P + 1] = B[q + P + 1], B[q]
        q += P + 2


def cipher(block, key, salt, encipher):
    B = list(block)
    p = params(len(B), key, salt)
    steps = [
        lambda: key_stream(B, key, p),
        lambda: swap_blocks(B, p["size1"], p["start1"]),
        lambda: substitute(B, p),
        lambda: stride_swap(B, p),
        lambda: swap_blocks(B, p["size2"], p["start2"]),
        lambda: swap_pairs(B, p["P"], p["start3"]),
    ]
    for step in (steps if encipher else list(reversed(steps))):
        step()
    return bytes(B)


def seal(password, key, salt, t1, t2):
    n = len(password)
    m = (n + 1) // 8 * 8
    L = m + 16 if m + 16 <= 255 else m + 24
    B = list(password) + [0] * (L - n)
    s = (((n + len(key)) % 60 + 16) % 5) + ((n + 1) % 6) + (t1 % 31) + 2
    B[n + 1] = L % 100 + t2 % 120 + 23
    for i in range(n + 1, L - 1):
        v = (((B[i] + s) ^ (i % 211)) + 101) % 256
        B[i + 1] = v if v != 0 else 1
    return cipher(bytes(B), key, salt, True)


def hex_form(data):
    out = []
    i = 0
    while i + 4 <= len(data):
        out.append("%08x" % int.from_bytes(data[i:i + 4], "little"))
        i += 4
    out.extend("%02x" % b for b in data[i:])
    return "".join(out)


def pattern(L, seed):
    return bytes((i * 37 + seed * 101 + 11) % 256 for i in range(L))


def main():
    # Known answers: (length, pattern seed, key, salt) -> enciphered bytes.
    cases = [
        (8, 1, KEY, SALT), (9, 2, KEY, SALT), (11, 3, KEY, SALT),
        (12, 4, KEY, SALT), (31, 5, KEY, SALT), (32, 6, KEY, SALT),
        (33, 7, KEY, SALT), (67, 8, KEY, SALT), (68, 9, KEY, SALT),
        (144, 10, KEY, SALT), (264, 11, KEY, SALT),
        (16, 12, b"ab", b""), (40, 13, b"k3y-only", b""),
        (24, 14, b"xy", b"s"), (20, 15, bytes(range(200, 256)), b"\xff\x00\x80"),
    ]
    for L, seed, key, salt in cases:
        out = cipher(pattern(L, seed), key, salt, True)
        assert cipher(out, key, salt, False) == pattern(L, seed)
        # "*" stands for the stored key phrase or salt.
        print('  {%d, %d, "%s", "%s", "%s"},' % (
            L, seed, "*" if key == KEY else key.hex(),
            "*" if salt == SALT else salt.hex(), out.hex()))
    print()
    # Sealed passwords with fixed clock readings, in stored (hex) form.
    for pw, t1, t2 in [(b"secret", 12345, 67890), (b"x", 0, 0),
                       (b"A" * 118, 4000000000, 123), (b"B" * 128, 77, 99),
                       (b"C" * 119, 5, 6)]:
        print('  {"%s", %d, %d, "%s"},' % (
            pw.decode(), t1, t2, hex_form(seal(pw, KEY, SALT, t1, t2))))


if __name__ == "__main__":
    main()
