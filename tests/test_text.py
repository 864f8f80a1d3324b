"""Term normalisation and concept extraction of korvel.utils.text."""

import random

import pytest

from korvel.utils import text
from korvel.utils.text import extract_concepts, normalize_items, normalize_term

from text_reference import IRREGULAR, ref_extract_concepts, ref_normalize_items, ref_normalize_term


_PIECES = (
    list("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_")
    + list("áàâãçéêíóôõúüÁÇÉÕñÑ")  # accented Latin, precomposed
    + ["\u0301", "\u0303", "\u0308", "\u0327", "\u0345", "\u034f", "\u20dd"]  # combining marks (Mn, Me)
    + list("αβγΣσςΑΩάΐ")  # Greek, with final-sigma contexts
    + list("한국어글") + ["\u1100\u1161"]  # Hangul syllables and conjoining jamo
    + list("½²٣Ⅷ①")  # numeric characters of every kind
    + list("?!.,;:-+#()[]{}'\"/\\@&*%…—«»¿¡")
    + [" ", "\t", "\n", "\r", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\x1f", "\x85", "\xa0", "\u2028", "\u3000"]
    + ["İ", "ß", "ﬁ", "ẞ", "ǅ", "ø", "Å", "\u212b", "\u212a", "𐐀", "𝔸", "😀", "\udc80"]  # 4-byte, lone surrogate
    + ["oes", "ões", "as", "os", "ns", "carros", "Automóveis", "VEÍCULOS"]
)


def _random_strings(seed, count, max_pieces):
    rng = random.Random(seed)
    return ["".join(rng.choice(_PIECES) for _ in range(rng.randint(0, max_pieces))) for _ in range(count)]


@pytest.fixture(scope="module")
def random_terms():
    return _random_strings(1, 4000, 8)


@pytest.fixture(scope="module")
def random_queries():
    return _random_strings(2, 1500, 30)


# ---- normalize_term ----


@pytest.mark.parametrize(
    "term, expected",
    [
        ("Carros?", "carro"),
        ("Automóveis", "automovel"),
        ("  Ações! ", "acao"),
        ("limões", "limao"),
        ("Veículos", "veiculo"),
        ("homens", "homem"),
        ("ideias", "ideia"),
        ("projects", "projects"),
        ("cons", "com"),
        ("does", "dao"),
        ("as", "a"),
        ("ns", "m"),
        ("?!", ""),
        ("...", ""),
        ("", ""),
        ("_tag_", "_tag_"),
        ("K8s!", "k8s"),
        ("Q++", "q"),
        ("Q#", "q"),
        ("  PostgreSQL  ", "postgresql"),
        ("naïve", "naive"),
        ("straße", "straße"),
        ("node.js", "node.js"),
        ("--foo bar--", "foo bar"),
        ("\x1c½ tag\u2028", "½ tag"),
        ("İ", "i"),  # lower() gives i + combining dot: a trailing non-word mark
        ("ﬁ", "ﬁ"),
        ("ΟΔΟΣ", "οδος"),  # final sigma, as str.lower() maps it, then NFD
    ],
)
def test_normalize_term_examples(term, expected):
    assert normalize_term(term) == expected


def test_normalize_term_hangul_stays_decomposed():
    assert normalize_term("한국") == "\u1112\u1161\u11ab\u1100\u116e\u11a8"


def test_normalize_term_matches_reference_on_generated_text(random_terms):
    mismatches = [(t, normalize_term(t), ref_normalize_term(t)) for t in random_terms
                  if normalize_term(t) != ref_normalize_term(t)]
    assert mismatches == []


# ---- normalize_items ----


def test_normalize_items_skips_non_text_blank_and_empty_results():
    assert normalize_items(["Carros", "  \t", 42, None, "?!", "carro"]) == {"carro"}
    assert normalize_items([]) == set()


def test_normalize_items_matches_reference_on_generated_text(random_terms):
    for i in range(0, len(random_terms), 10):
        chunk = random_terms[i:i + 10]
        assert normalize_items(chunk) == ref_normalize_items(chunk)


def test_normalize_items_refuses_str_subclass_elements_as_term():
    class Tag(str):
        pass

    with pytest.raises(TypeError, match=r"^Argument 'term' has incorrect type \(expected str, got Tag\)$"):
        normalize_items(["ok", Tag("x")])
    # Blank subclass instances are filtered out before normalize_term sees them.
    assert normalize_items([Tag("  "), "Carros"]) == {"carro"}


# ---- extract_concepts ----


@pytest.mark.parametrize(
    "query, min_length, expected",
    [
        ("What did we discuss about AI projects?", 2, ["what", "discuss", "about", "projects"]),
        ("os carros e os carros", 2, ["carro", "carro"]),
        ("does it work", 2, ["dao", "work"]),
        ("menos pouco muito", 2, ["meno"]),
        ("já os", 0, ["ja"]),
        ("abc", 3, []),
        ("abc", 2.9, ["abc"]),
        ("abc", True, ["abc"]),
        ("abc ab", -5, ["abc", "ab"]),
        # punctuation alone normalises to nothing, which is never a concept
        ("?! abc ...", -1, ["abc"]),
        ("?!", -(10**30), []),
        ("abc", 10**30, []),
        ("The CARS\x1fand\u2028Ações", 2, ["cars", "acao"]),
        ("", 2, []),
    ],
)
def test_extract_concepts_examples(query, min_length, expected):
    assert extract_concepts(query, min_length) == expected


def test_extract_concepts_counts_decomposed_code_points():
    assert extract_concepts("한 국") == ["\u1112\u1161\u11ab", "\u1100\u116e\u11a8"]


def test_extract_concepts_matches_reference_on_generated_text(random_queries):
    for min_length in (0, 2, 4):
        for q in random_queries:
            assert extract_concepts(q, min_length=min_length) == ref_extract_concepts(q, min_length), q


@pytest.mark.parametrize("bad", [float("inf"), float("nan")])
def test_extract_concepts_propagates_numeric_conversion_errors(bad):
    with pytest.raises((OverflowError, ValueError)):
        extract_concepts("abc", bad)


# ---- constants ----


def test_vocabulary_constants():
    assert len(text.STOP_WORDS) == 67
    assert {"já", "this", "that", "o", "a", "do", "pouco"} <= text.STOP_WORDS
    assert text.IRREGULAR_PLURALS == IRREGULAR
    assert text._EDGE_PUNCTUATION.pattern == r"^[^\w]+|[^\w]+$"


# ---- argument checks ----


@pytest.mark.parametrize(
    "call, name, expected, given",
    [
        (lambda: normalize_term(None), "term", "str", "NoneType"),
        (lambda: normalize_term(b"x"), "term", "str", "bytes"),
        (lambda: normalize_items(None), "items", "list", "NoneType"),
        (lambda: normalize_items(("a",)), "items", "list", "tuple"),
        (lambda: extract_concepts(None), "query", "str", "NoneType"),
        (lambda: extract_concepts("x", min_length="2"), "min_length", "int", "str"),
        (lambda: extract_concepts("x", None), "min_length", "int", "NoneType"),
    ],
)
def test_argument_types_are_checked(call, name, expected, given):
    message = f"Argument '{name}' has incorrect type (expected {expected}, got {given})"
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keyword_arguments():
    assert normalize_term(term="Carros") == "carro"
    assert normalize_items(items=["Carros"]) == {"carro"}
    assert extract_concepts(query="abc abcd", min_length=3) == ["abcd"]
