"""Random unit vectors and vectors at a chosen cosine, for tests of the
similarity threshold."""

import math


def unit(rng, width):
    v = [rng.gauss(0, 1) for _ in range(width)]
    n = math.sqrt(sum(x * x for x in v))
    return [x / n for x in v]


def near(rng, a, cos):
    """A unit vector whose cosine with the unit vector a is cos (up to rounding)."""
    b = unit(rng, len(a))
    d = sum(x * y for x, y in zip(a, b))
    b = [y - d * x for x, y in zip(a, b)]
    n = math.sqrt(sum(y * y for y in b))
    s = math.sqrt(1 - cos * cos)
    return [cos * x + s * y / n for x, y in zip(a, b)]
