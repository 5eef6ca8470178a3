#!/usr/bin/env python3
# Reference outputs for the random generator tests, computed straight from the published
# 1998 MT19937 description (sgenrand with the 69069 multiplier, then genrand), independent
# of the engine's C++ code. Prints the values the tests embed.
N, M = 624, 397
MATRIX_A, UPPER, LOWER = 0x9908B0DF, 0x80000000, 0x7FFFFFFF

def sgenrand(seed):
    mt = []
    for _ in range(N):
        mt.append(seed & 0xFFFF0000)
        seed = (69069 * seed + 1) & 0xFFFFFFFF
        mt[-1] |= (seed & 0xFFFF0000) >> 16
        seed = (69069 * seed + 1) & 0xFFFFFFFF
    return mt

def genrand(mt, count):
    out, mti = [], N
    for _ in range(count):
        if mti >= N:
            for kk in range(N):
                y = (mt[kk] & UPPER) | (mt[(kk + 1) % N] & LOWER)
                mt[kk] = mt[(kk + M) % N] ^ (y >> 1) ^ (MATRIX_A if y & 1 else 0)
            mti = 0
        y = mt[mti]; mti += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        y ^= y >> 18
        out.append(y & 0xFFFFFFFF)
    return out

for seed in (4357, 20261213):
    values = genrand(sgenrand(seed), 1300)
    picks = [0, 1, 2, 3, 623, 624, 625, 1247, 1248, 1299]
    print(seed, ", ".join(f"{{{i}, {values[i]}u}}" for i in picks))
