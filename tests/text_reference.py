"""Plain-Python statement of the term rules, the reference that the native
text functions are checked against (tests) and measured against (benchmarks)."""

import re
import unicodedata

from korvel.utils.text import STOP_WORDS

IRREGULAR = {"carros": "carro", "automoveis": "automovel", "veiculos": "veiculo"}
_EDGE = re.compile(r"^[^\w]+|[^\w]+$")


def ref_normalize_term(term):
    t = _EDGE.sub("", term.strip().lower())
    t = "".join(c for c in unicodedata.normalize("NFD", t) if unicodedata.category(c) != "Mn")
    if t in IRREGULAR:
        return IRREGULAR[t]
    if t.endswith("oes"):
        return t[:-3] + "ao"
    if t.endswith("as") or t.endswith("os"):
        return t[:-1]
    if t.endswith("ns"):
        return t[:-2] + "m"
    return t


def ref_normalize_items(items):
    return {n for n in (ref_normalize_term(i) for i in items if isinstance(i, str) and i.strip()) if n}


def ref_extract_concepts(query, min_length=2):
    terms = (ref_normalize_term(w) for w in query.lower().split())
    return [t for t in terms if len(t) > int(min_length) and t not in STOP_WORDS]
