"""Term normalisation and concept extraction against plain Python versions of the same rules.

100,000 words of a realistic mix: mostly ASCII identifiers and English words, some
accented Portuguese, capitals, plurals and surrounding punctuation.
"""

import random
import re
import unicodedata

from harness import best_time, report

from korvel.utils.text import STOP_WORDS, extract_concepts, normalize_items, normalize_term

WORDS = 100_000
TARGET = 5.0

_IRREGULAR = {"carros": "carro", "automoveis": "automovel", "veiculos": "veiculo"}
_EDGE = re.compile(r"^[^\w]+|[^\w]+$")


def py_normalize_term(term):
    t = _EDGE.sub("", term.strip().lower())
    t = "".join(c for c in unicodedata.normalize("NFD", t) if unicodedata.category(c) != "Mn")
    if t in _IRREGULAR:
        return _IRREGULAR[t]
    if t.endswith("oes"):
        return t[:-3] + "ao"
    if t.endswith("as") or t.endswith("os"):
        return t[:-1]
    if t.endswith("ns"):
        return t[:-2] + "m"
    return t


def py_normalize_items(items):
    return {n for n in (py_normalize_term(i) for i in items if isinstance(i, str) and i.strip()) if n}


def py_extract_concepts(query, min_length=2):
    terms = (py_normalize_term(w) for w in query.lower().split())
    return [t for t in terms if len(t) > min_length and t not in STOP_WORDS]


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
