import math

import pytest

from korvel.utils.embeddings import cosine_similarity


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ([1.0, 0.0], [1.0, 1.0], 1 / math.sqrt(2)),
        ([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], 1.0),
        ([1.0, 2.0], [-1.0, -2.0], -1.0),
        ([], [1.0], 0.0),
        (None, [1.0], 0.0),
        ([0.0, 0.0], [1.0, 1.0], 0.0),
        ([1.0, 2.0, 3.0], [1.0, 2.0], 0.0),
        ([1, 2], [2, 4], 1.0),
    ],
)
def test_cosine_values(a, b, expected):
    assert cosine_similarity(a, b) == pytest.approx(expected, abs=1e-15)


def test_cosine_is_symmetric_and_deterministic_across_widths():
    import random

    rng = random.Random(7)
    for width in (1, 7, 8, 9, 384, 1536):
        a = [rng.uniform(-1, 1) for _ in range(width)]
        b = [rng.uniform(-1, 1) for _ in range(width)]
        assert cosine_similarity(a, b) == cosine_similarity(b, a)
        expected = sum(x * y for x, y in zip(a, b)) / (
            math.sqrt(sum(x * x for x in a)) * math.sqrt(sum(y * y for y in b))
        )
        assert cosine_similarity(a, b) == pytest.approx(expected, rel=1e-12)


def test_cosine_refuses_non_numbers():
    with pytest.raises(TypeError):
        cosine_similarity(["x"], [1.0])
