"""Long case grids: CI runs a sample drawn with a fixed seed, so every run
checks the same cases; `make grids` (KORVEL_FULL_GRIDS=1) runs every case."""

import os
import random

FULL_GRIDS = os.environ.get("KORVEL_FULL_GRIDS") == "1"


def sampled(cases, size, seed=0):
    """`size` of `cases` drawn with `seed`, in their order; all of them under
    KORVEL_FULL_GRIDS=1 or when there are no more than `size`."""
    cases = list(cases)
    if FULL_GRIDS or len(cases) <= size:
        return cases
    kept = sorted(random.Random(seed).sample(range(len(cases)), size))
    return [cases[i] for i in kept]
