"""Term normalisation and concept extraction against plain Python versions of the same rules.

100,000 words of a realistic mix: mostly ASCII identifiers and English words, some
accented Portuguese, capitals, plurals and surrounding punctuation.
"""

import pathlib
import random
import sys

from harness import best_time, report

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from text_reference import (  # noqa: E402
    ref_extract_concepts as py_extract_concepts,
    ref_normalize_items as py_normalize_items,
    ref_normalize_term as py_normalize_term,
)

from korvel.utils.text import extract_concepts, normalize_items, normalize_term

WORDS = 100_000
TARGET = 5.0

ASCII_WORDS = ("the memory graph stores projects about python postgresql docker kubernetes api "
               "tokens search embeddings users sessions was did and with from node.js K8s "
               "deploy configs bugs fixes tests reviews notes ideas tasks agents models").split()
PORTUGUESE_WORDS = ("ações limões memória configuração usuários sessões automóveis veículos "
                    "relatório próximos reuniões decisões histórico índice também já").split()


def make_words(rng):
    words = []
    for _ in range(WORDS):
        w = rng.choice(PORTUGUESE_WORDS if rng.random() < 0.15 else ASCII_WORDS)
        r = rng.random()
        if r < 0.2:
            w = w.capitalize()
        elif r < 0.25:
            w = w.upper()
        if rng.random() < 0.1:
            w += rng.choice("?!.,;:")
        if rng.random() < 0.05:
            w = rng.choice("\"'(") + w
        words.append(w)
    return words


def main():
    words = make_words(random.Random(7))
    queries = [" ".join(words[i:i + 10]) for i in range(0, len(words), 10)]
    item_lists = [words[i:i + 8] for i in range(0, len(words), 8)]
    assert [normalize_term(w) for w in words] == [py_normalize_term(w) for w in words]
    assert [extract_concepts(q) for q in queries] == [py_extract_concepts(q) for q in queries]

    cases = [
        ("normalize_term, 100k words", lambda: [normalize_term(w) for w in words],
         lambda: [py_normalize_term(w) for w in words]),
        ("extract_concepts, 10k queries of 10 words", lambda: [extract_concepts(q) for q in queries],
         lambda: [py_extract_concepts(q) for q in queries]),
        ("normalize_items, 12.5k lists of 8 words", lambda: [normalize_items(i) for i in item_lists],
         lambda: [py_normalize_items(i) for i in item_lists]),
    ]
    for name, ours, baseline in cases:
        report(name, best_time(ours, repeat=5), best_time(baseline, repeat=3), TARGET)


if __name__ == "__main__":
    main()
