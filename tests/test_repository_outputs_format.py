"""Context text for language models: the text, JSON, TOON and raw renderings,
format dispatch and the token estimate."""

import json
import logging

import pytest

import korvel.memory.repository as repo_module
from korvel.memory.repository import MemoryRepository
from repository_outputs_fakes import ListBackend

HEADER = "\n\n\U0001f9e0 BACKGROUND MEMORY (relevant conversations from previous sessions):\n"
CLOSING = "\nUse this information as additional context for more personalized responses.\n"


@pytest.fixture
def repo(tmp_path):
    return MemoryRepository(memory_file=str(tmp_path / "m.json"), enable_embeddings=False, backend=ListBackend())


def hit(record, score=0.5):
    return {"memoria": record, "similaridade": score, "method": "graph"}


DEPLOY = {"summary": "Deploy notes", "tags": ["ci", "prod"]}


def test_text_rendering_of_one_hit(repo):
    assert repo.format_background([hit(DEPLOY)], "text") == (
        HEADER
        + "\n1. Deploy notes\n   Tags: ci, prod\n   Entities: \n   Sentiment: N/A\n   Relevance: 0.500\n"
        + CLOSING
    )


def test_text_rendering_defaults_only_for_absent_keys(repo):
    hits = [hit({}, 1), hit({"summary": "", "sentiment": None, "entities": ["x"]}, 0.87654)]
    assert repo._format_as_text(hits) == (
        HEADER
        + "\n1. No summary\n   Tags: \n   Entities: \n   Sentiment: N/A\n   Relevance: 1.000\n"
        + "\n2. \n   Tags: \n   Entities: x\n   Sentiment: None\n   Relevance: 0.877\n"
        + CLOSING
    )


@pytest.mark.parametrize("score", [0.0005, 0.0625, 2.5e-4, -0.0, 1e20, 1e300, float("nan"), float("-inf"), 7, True])
def test_relevance_is_written_as_python_formats_it(repo, score):
    assert f"   Relevance: {score:.3f}\n" in repo._format_as_text([hit({}, score)])


def test_text_rendering_keeps_lone_surrogates(repo):
    assert "\n1. half \ud83e\n" in repo._format_as_text([hit({"summary": "half \ud83e"})])


@pytest.mark.parametrize("record, error", [({"tags": None}, TypeError), ({"tags": [1]}, TypeError)])
def test_text_rendering_errors(repo, record, error):
    with pytest.raises(error):
        repo._format_as_text([hit(record)])


class ComparingKey(str):
    """A key whose comparison runs Python code: the context is built from owned pairs."""

    def __eq__(self, other):
        return str.__eq__(self, other)

    __hash__ = str.__hash__


@pytest.mark.parametrize("calibration_key", ["embedding_calibration", ComparingKey("embedding_calibration")])
def test_json_rendering_keeps_everything_but_the_summary_vector_and_its_calibration(repo, calibration_key):
    record = {"id": "a", "summary": "café", "embedding": [0.1], calibration_key: "e5/1", "embedding_identifier": [0.2],
              "identifiers": ["V1"]}
    text = repo.format_background([hit(record, 0.25)], "json")
    assert text == (
        '[\n  {\n    "id": "a",\n    "summary": "café",\n    "embedding_identifier": [\n      0.2\n    ],\n'
        '    "identifiers": [\n      "V1"\n    ],\n    "relevance": 0.25\n  }\n]'
    )
    assert "embedding" in record and "embedding_calibration" in record  # the stored record is untouched
    assert "e5/1" not in repo.format_background([hit(record, 0.25)], "toon")
    assert "e5/1" not in repo.format_background([hit(record, 0.25)], "text")


def test_json_context_writes_what_json_dumps_writes(repo, monkeypatch):
    # As read back from a memory file: an escaped lone surrogate, and DEL
    # beside non-ASCII text.
    record = json.loads('{"id": "a", "summary": "half \\ud83e", "note": "caf\\u00e9 \\u007f"}')
    hits = [hit(record, 0.25)]
    expected = json.dumps([{**record, "relevance": 0.25}], indent=2, ensure_ascii=False)
    assert repo._format_as_json(hits) == expected
    # The TOON encoder refuses a lone surrogate: that context is the JSON one.
    assert repo.format_background(hits, "toon") == expected
    assert repo.get_token_estimate(hits)["toon_chars"] == len(expected)
    monkeypatch.setattr(repo_module, "TOON_AVAILABLE", False)
    assert repo.format_background(hits, "toon") == expected
    assert repo.get_token_estimate(hits)["json_chars"] == len(expected)


def test_json_relevance_replaces_a_stored_relevance_in_place(repo):
    text = repo._format_as_json([hit({"relevance": 9, "id": "a"}, 0.123456)])
    assert list(json.loads(text)[0].items()) == [("relevance", 0.123456), ("id", "a")]


def test_toon_rendering_rounds_relevance(repo):
    hits = [hit({"id": "a", "summary": "Deploy notes", "embedding": [1.0]}, 0.87654), hit({"id": "b", "summary": "x"}, 1)]
    assert repo.format_background(hits, "toon") == "[2]{id,summary,relevance}:\n  a,Deploy notes,0.877\n  b,x,1"


@pytest.mark.parametrize("flags", [{"TOON_AVAILABLE": False}, {"TOON_FUNCTIONAL": False}])
def test_toon_falls_back_to_json_with_one_warning(repo, monkeypatch, caplog, flags):
    for name, value in flags.items():
        monkeypatch.setattr(repo_module, name, value)
    monkeypatch.setattr(repo_module, "_TOON_FALLBACK_WARNED", False)
    hits = [hit({"id": "a"}, 0.87654)]
    with caplog.at_level(logging.WARNING, logger="korvel.memory.repository"):
        outputs = [repo.format_background(hits, "toon") for _ in range(3)]
    assert outputs == [repo._format_as_json(hits)] * 3
    assert len([r for r in caplog.records if r.levelno == logging.WARNING]) == 1


def test_stub_toon_encoder_falls_back_to_json(repo, monkeypatch):
    def stub(items):
        raise NotImplementedError

    monkeypatch.setattr(repo_module, "toon_encode", stub)
    monkeypatch.setattr(repo_module, "_TOON_FALLBACK_WARNED", True)
    hits = [hit({"id": "a"}, 0.87654)]
    assert repo._format_as_toon(hits) == repo._format_as_json(hits)  # unrounded relevance


def test_other_toon_encoder_errors_propagate(repo, monkeypatch):
    def broken(items):
        raise ValueError("boom")

    monkeypatch.setattr(repo_module, "toon_encode", broken)
    with pytest.raises(ValueError, match="boom"):
        repo._format_as_toon([hit({"id": "a"})])


def turns(*pairs):
    return {"conversation": [{"role": role, "content": content} for role, content in pairs]}


@pytest.mark.parametrize(
    "hits, expected",
    [
        ([hit({}), hit(turns(("assistant", "A")))], "\n\n---\n\nA"),
        ([hit(turns(("assistant", "first"), ("assistant", "second")))], "first"),
        ([hit(turns(("user", "question"), ("assistant", " kept verbatim \n")))], " kept verbatim \n"),
        ([hit(turns(("assistant", None))), hit(turns(("Assistant", "x")))], "\n\n---\n\n"),
        ([{"similaridade": 1}, hit({"conversation": ["not a turn", {"role": "assistant", "content": "B"}]})], "\n\n---\n\nB"),
        ([hit({"conversation": "not a list"})], ""),
    ],
)
def test_raw_rendering(repo, hits, expected):
    assert repo.format_background(hits, "raw") == expected


def test_raw_rendering_refuses_non_text_content(repo):
    with pytest.raises(TypeError):
        repo._format_as_raw([hit(turns(("assistant", 5)))])


def test_dispatch(repo):
    hits = [hit(DEPLOY)]
    json_text = repo._format_as_json(hits)
    assert repo.format_background([], "xml") == ""
    assert repo.format_for_llm([], None) == ""
    assert repo.format_background(hits, "TEXT") == json_text
    assert repo.format_background(hits, "xml") == json_text
    repo.output_format = "raw"
    assert repo.format_background(hits, "") == repo._format_as_raw(hits)
    assert repo.format_for_llm(hits) == repo._format_as_raw(hits)
    repo.output_format = None
    assert repo.format_background(hits) == json_text


@pytest.mark.parametrize("method", ["format_background", "format_for_llm", "_format_as_text", "get_token_estimate"])
@pytest.mark.parametrize("results", [None, (), type("ListChild", (list,), {})()])
def test_results_must_be_exactly_a_list(repo, method, results):
    with pytest.raises(TypeError, match=r"Argument 'results' has incorrect type \(expected list, got "):
        getattr(repo, method)(results)


def test_token_estimate_of_nothing(repo, monkeypatch):
    monkeypatch.setattr(repo_module, "TOON_AVAILABLE", False)
    assert repo.get_token_estimate([]) == {"json": 0, "text": 37, "json_chars": 2, "text_chars": 148}
    monkeypatch.setattr(repo_module, "TOON_AVAILABLE", True)
    estimate = repo.get_token_estimate([])
    assert list(estimate) == ["json", "text", "json_chars", "text_chars", "toon", "toon_chars", "savings_toon_vs_json"]
    assert estimate["savings_toon_vs_json"] == "0.0%"


def test_numbers_read_the_same_under_a_comma_decimal_locale(repo, comma_decimal_locale):
    assert "   Relevance: 0.951\n" in repo._format_as_text([hit(DEPLOY, 0.9512)])
    repo._format_as_json = lambda results: "j" * 400
    repo._format_as_toon = lambda results: "t" * 300
    assert repo.get_token_estimate([hit(DEPLOY)])["savings_toon_vs_json"] == "25.0%"


def test_token_estimate_saving(repo):
    repo._format_as_json = lambda results: "j" * 400
    repo._format_as_toon = lambda results: "t" * 300
    estimate = repo.get_token_estimate([hit(DEPLOY)])
    assert (estimate["json"], estimate["toon"], estimate["savings_toon_vs_json"]) == (100, 75, "25.0%")
    repo._format_as_toon = lambda results: "t" * 410
    assert repo.get_token_estimate([hit(DEPLOY)])["savings_toon_vs_json"] == "-2.0%"
