"""The decisions of TP:chance, computed as the library makes them: draw k
of a request seeded with seed fires when output k of splitmix64(seed),
modulo 10**9, is below the chance in parts per billion. A harness predicts
with it which let-through hits of a seeded request inject the fault."""

from .target import chance_text

_MASK = (1 << 64) - 1


def _splitmix64(seed, k):
    z = (seed + (k + 1) * 0x9E3779B97F4A7C15) & _MASK
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & _MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & _MASK
    return z ^ (z >> 31)


def _ppb(chance):
    whole, _, frac = chance_text(chance).partition(".")
    return int(whole) * 10**9 + int((frac + "000000000")[:9])


def fires(seed, chance, n):
    """Which of a request's first n draws fire: a list of n booleans."""
    ppb = _ppb(chance)
    return [_splitmix64(seed, k) % 10**9 < ppb for k in range(n)]
