"""MemoryRepository, store side: construction, embedding calls, saving, the
main graph's lifecycle, supersede, listing and deletion.

The repository is exercised over small in-test fakes (a backend with the
storage-backend method set, a concept graph and an embedding generator) so each
test sees exactly what the repository asked of them.
"""

import logging
import os
import re
import threading
import uuid

import pytest

from korvel.memory import repository as repo_mod
from korvel.memory.backends.base import match_tenant
from korvel.memory.repository import PRIVATE_FIELDS, MemoryRepository, public_record

TYPE_ERROR = "Argument '{}' has incorrect type (expected {}, got {})"
LOGGER = "korvel.memory.repository"


class FakeBackend:
    """The storage-backend method set over one list that keeps the very mappings."""

    def __init__(self, records=()):
        self.records = list(records)
        self.lock = None  # the repository lock, to check it is held during writes
        self.lock_held = []
        self.fail_writes = None

    def _write(self):
        if self.lock is not None:
            self.lock_held.append(self.lock._is_owned())
        if self.fail_writes is not None:
            raise self.fail_writes

    def add(self, record):
        self._write()
        for i, stored in enumerate(self.records):
            if stored["id"] == record["id"]:
                self.records[i] = record
                return
        self.records.append(record)

    def add_batch(self, records):
        self._write()
        self.records.extend(records)
        return len(records)

    def get(self, memory_id):
        return next((r for r in self.records if r.get("id") == memory_id), None)

    def update(self, memory_id, fields):
        record = self.get(memory_id)
        if record is None:
            return False
        record.update(fields)
        return True

    def delete(self, memory_id):
        record = self.get(memory_id)
        if record is None:
            return False
        self.records.remove(record)
        return True

    def all_records(self, *, user_id=None, session_id=None, tenant_id=None):
        if user_id is None and session_id is None and tenant_id is None:
            return self.records
        return [r for r in self.records if match_tenant(r, user_id, session_id, tenant_id)]

    def stats(self, *, user_id=None, session_id=None, tenant_id=None):
        return {"count": len(self.all_records(user_id=user_id, session_id=session_id, tenant_id=tenant_id))}

    # The PostgreSQL order, unlike the file backend: only keywords reach both alike.
    def clear(self, tenant_id=None, user_id=None, session_id=None):
        if user_id is None and session_id is None and tenant_id is None:
            self.records = []
        else:
            self.records = [r for r in self.records if not match_tenant(r, user_id, session_id, tenant_id)]

    def vector_search(self, query_embedding, *, top_k=5, threshold=0.0, allowed_ids=None):
        return []


class FakeNode:
    def __init__(self, record):
        self.session_id = record["id"]
        self.memoria = record
        self.tags = set(record.get("tags") or [])
        self.neighbors = {}


class FakeGraph:
    """Links records that share a tag; records every call the repository makes."""

    def __init__(self, **weights):
        self.weights = weights
        self.nodes = {}
        self.calls = []

    def add_conversation(self, record):
        self.calls.append("add_conversation")
        node = self.nodes.get(record["id"])
        if node is None:
            node = self.nodes[record["id"]] = FakeNode(record)
            for other in self.nodes.values():
                if other is not node and other.tags & node.tags:
                    node.neighbors[other.session_id] = {"weight": 1.0}
                    other.neighbors[node.session_id] = {"weight": 1.0}
        return node

    def add_conversations(self, memorias):
        self.calls.append("add_conversations")
        return [self.add_conversation(r) for r in memorias]

    def calculate_densities(self):
        self.calls.append("calculate_densities")

    def calculate_centralities(self):
        self.calls.append("calculate_centralities")

    def calculate_densities_for(self, node_ids):
        self.calls.append(("densities_for", set(node_ids)))

    def calculate_centralities_for(self, node_ids):
        self.calls.append(("centralities_for", set(node_ids)))

    def clear(self):
        self.calls.append("clear")
        self.nodes.clear()

    def get_stats(self):
        edges = sum(len(n.neighbors) for n in self.nodes.values()) // 2
        return {"total_nodes": len(self.nodes), "total_edges": edges}


class FakeGenerator:
    """Vectors [len(text), 1.0]; records each call with its strict flag."""

    def __init__(self, model=None, embedding_dim=None):
        self.model, self.embedding_dim = model, embedding_dim
        self.calls = []

    def generate(self, text, strict=False):
        self.calls.append(("generate", text, strict))
        return [float(len(text)), 1.0]

    def generate_batch(self, texts, strict=False):
        self.calls.append(("generate_batch", list(texts), strict))
        return [[float(len(t)), 1.0] for t in texts]


@pytest.fixture
def fakes(monkeypatch):
    monkeypatch.setattr(repo_mod, "ConceptGraph", FakeGraph)
    monkeypatch.setattr(repo_mod, "EmbeddingGenerator", FakeGenerator)
    monkeypatch.delenv("KORVEL_STRICT_EMBEDDINGS", raising=False)
    monkeypatch.delenv("KORVEL_ORIGIN", raising=False)


@pytest.fixture
def make_repo(fakes, tmp_path):
    def make(records=(), **kwargs):
        kwargs.setdefault("memory_file", str(tmp_path / "memory.json"))
        kwargs.setdefault("backend", FakeBackend(records))
        repo = MemoryRepository(**kwargs)
        repo._backend.lock = repo._lock
        return repo

    return make


def record(id, tags=(), **fields):
    return {"id": id, "summary": f"summary {id}", "tags": list(tags), **fields}


# ---------------------------------------------------------------- public views


def test_public_record_drops_private_fields_and_shares_values():
    tags = ["a"]
    stored = {"id": "1", "embedding": [1.0], "tags": tags, "identifiers": ["X"], "embedding_identifier": [2.0],
              "embedding_calibration": "e5/1", "extra": 3}
    view = public_record(stored)
    assert PRIVATE_FIELDS == ("embedding", "embedding_identifier", "embedding_calibration")
    assert list(view) == ["id", "tags", "identifiers", "extra"]
    view["tags"].append("b")
    assert stored["tags"] == ["a", "b"] and "embedding" in stored
    plain = {"id": "2"}
    assert public_record(plain) == plain and public_record(plain) is not plain
    assert public_record({"embedding": [], "embedding_identifier": [], "embedding_calibration": None}) == {}


@pytest.mark.parametrize("value, type_name", [(None, "NoneType"), (type("D", (dict,), {})(), "D")])
def test_public_record_refuses_other_types(value, type_name):
    with pytest.raises(TypeError, match=re.escape(TYPE_ERROR.format("record", "dict", type_name))):
        public_record(value)


# ---------------------------------------------------------------- construction


def test_defaults_build_generator_and_file_backend(fakes, monkeypatch, tmp_path):
    built = {}

    class RecordingBackend(FakeBackend):
        def __init__(self, **kwargs):
            super().__init__()
            built.update(kwargs)

    monkeypatch.setattr(repo_mod, "FileStorageBackend", RecordingBackend)
    monkeypatch.chdir(tmp_path)
    repo = MemoryRepository()
    assert repo.memory_file == os.path.join(os.path.realpath(tmp_path), "korvel_memory.json")
    assert (repo.storage_format, repo.output_format, repo.memory_limit, repo.threshold) == ("json", "json", 5, 0.3)
    assert repo.strict_embeddings is False and repo._query_cache_ttl == 60.0 and repo._graph_dirty is True
    assert (repo.embedding_generator.model, repo.embedding_generator.embedding_dim) == ("text-embedding-3-small", None)
    assert built == {"memory_file": repo.memory_file, "storage_format": "json", "encryptor": None,
                     "lazy_load": False, "enable_embeddings": True, "debug": False}
    assert isinstance(repo._lock, type(threading.RLock())) and repo._conceptgraph.weights == {
        name: getattr(repo._graph_weights, name)
        for name in ("similarity_threshold", "tag_weight", "entity_weight", "key_point_weight", "embedding_weight")}


@pytest.mark.parametrize(
    "kwargs, name, expected, got",
    [
        ({"memory_file": None}, "memory_file", "str", "NoneType"),
        ({"embedding_model": None, "enable_embeddings": False}, "embedding_model", "str", "NoneType"),
        ({"memory_limit": None}, "memory_limit", "int", "NoneType"),
        ({"memory_limit": "5"}, "memory_limit", "int", "str"),
        ({"embedding_dim": "8"}, "embedding_dim", "int", "str"),
        ({"strict_embeddings": 1}, "strict_embeddings", "bool", "int"),
        ({"encryption_key": b"k"}, "encryption_key", "str", "bytes"),
        ({"identifier_regex": 3}, "identifier_regex", "str", "int"),
    ],
)
def test_constructor_argument_types(make_repo, kwargs, name, expected, got):
    with pytest.raises(TypeError, match=re.escape(TYPE_ERROR.format(name, expected, got))):
        make_repo(**kwargs)


def test_constructor_conversions_and_switches(make_repo):
    repo = make_repo(memory_limit=7.9, threshold=1, enable_embeddings=False, encryption_key="", debug="yes")
    assert (repo.memory_limit, repo.threshold, repo.debug) == (7, 1.0, True)
    assert type(repo.threshold) is float and repo.embedding_generator is None and repo._encryptor is None
    assert make_repo(memory_limit=True).memory_limit == 1
    with pytest.raises(TypeError):
        make_repo(threshold=None)


def test_path_traversal_refused_even_with_backend(make_repo):
    with pytest.raises(ValueError, match=r"Path traversal detected in 'data/\.\./m\.json'"):
        make_repo(memory_file="data/../m.json")


@pytest.mark.parametrize(
    "env, explicit, expected",
    [("TRUE", None, True), (" true", None, False), ("1", None, False), (None, None, False), ("true", False, False)],
)
def test_strict_embeddings_from_environment(make_repo, monkeypatch, env, explicit, expected):
    if env is not None:
        monkeypatch.setenv("KORVEL_STRICT_EMBEDDINGS", env)
    assert make_repo(strict_embeddings=explicit).strict_embeddings is expected


def test_identifier_pattern(make_repo):
    from korvel.core.config import DEFAULT_IDENTIFIER_REGEX

    off = make_repo(identifier_regex="(")
    assert off.identifier_regex == "(" and off._identifier_pattern is None
    assert make_repo(identifier_regex="", preserve_identifiers=True).identifier_regex == DEFAULT_IDENTIFIER_REGEX
    with pytest.raises(ValueError) as info:
        make_repo(identifier_regex="(", preserve_identifiers=True)
    assert str(info.value).startswith("Invalid identifier_regex '(': missing )")
    assert isinstance(info.value.__cause__, re.error)


@pytest.mark.parametrize(
    "available, functional, storage, output, error",
    [
        (False, False, "toon", "json", ImportError),
        (True, False, "toon", "json", RuntimeError),
        (False, False, "json", "toon", ImportError),
    ],
)
def test_toon_checks_refuse(make_repo, monkeypatch, available, functional, storage, output, error):
    monkeypatch.setattr(repo_mod, "TOON_AVAILABLE", available)
    monkeypatch.setattr(repo_mod, "TOON_FUNCTIONAL", functional)
    with pytest.raises(error):
        make_repo(storage_format=storage, output_format=output)


def test_broken_toon_output_falls_back_to_json_with_one_warning(make_repo, monkeypatch, caplog):
    monkeypatch.setattr(repo_mod, "TOON_AVAILABLE", True)
    monkeypatch.setattr(repo_mod, "TOON_FUNCTIONAL", False)
    monkeypatch.setattr(repo_mod, "_TOON_FALLBACK_WARNED", False)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        repos = [make_repo(output_format="toon") for _ in range(3)]
    assert all(r.output_format == "json" for r in repos)
    assert len([r for r in caplog.records if r.name == LOGGER]) == 1
    assert MemoryRepository.is_toon_available() is True


@pytest.mark.parametrize(
    "file_name, asked, expected",
    [("m.json", "toon", "json"), ("m.toon", "json", "toon"), ("m.TOON", "json", "json"), ("m.dat", "xml", "xml")],
)
def test_file_name_decides_storage_format(make_repo, tmp_path, file_name, asked, expected):
    assert make_repo(memory_file=str(tmp_path / file_name), storage_format=asked).storage_format == expected


def test_memories_and_detail(make_repo):
    repo = make_repo([record("a")])
    first = repo.memories
    repo.save({"summary": "later"})
    assert repo.memories is first and len(first) == 2
    assert repo.get_memory_detail("a") is first[0] and repo.get_memory_detail("nope") is None

    class DetailBackend(FakeBackend):
        def get_memory_detail(self, memory_id):
            return {"id": memory_id, "detail": True}

    assert make_repo(backend=DetailBackend()).get_memory_detail("x") == {"id": "x", "detail": True}
    repo._backend.all_records = lambda: (1,)
    with pytest.raises(TypeError, match="Expected list, got tuple"):
        repo.memories


# ---------------------------------------------------------------- embedding calls


class NoStrict:
    def __init__(self, error=None):
        self.calls, self.error = [], error

    def __call__(self, text):
        self.calls.append(text)
        return [1.0]


def test_call_generator_retries_only_for_strict_keyword():
    fn = NoStrict()
    assert MemoryRepository._call_generator(fn, "t", True) == [1.0] and fn.calls == ["t"]

    calls = []

    def other_type_error(text, strict=False):
        calls.append(strict)
        raise TypeError("bad input")

    with pytest.raises(TypeError, match="bad input"):
        MemoryRepository._call_generator(other_type_error, "t", 1)
    assert calls == [True]

    seen = []
    assert MemoryRepository._call_generator(lambda *a, **k: seen.append(k) or [], "t", 0) == [] and seen == [{}]


def test_embed_checks_the_answer(make_repo):
    repo = make_repo()
    repo.embedding_generator.generate = lambda text, strict=False: (1.0,)
    with pytest.raises(TypeError, match="Expected list, got tuple"):
        repo._embed("x", False)
    repo.embedding_generator.generate_batch = lambda texts, strict=False: None
    assert repo._embed_batch(["x"], True) is None
    with pytest.raises(TypeError, match=re.escape(TYPE_ERROR.format("texts", "list", "tuple"))):
        repo._embed_batch(("x",), True)


def test_embed_hands_its_strict_switch_on_as_a_boolean(fakes, tmp_path):
    seen = []

    class Recording(MemoryRepository):
        @staticmethod
        def _call_generator(fn, arg, strict):
            seen.append(strict)
            return []

    repo = Recording(memory_file=str(tmp_path / "m.json"), backend=FakeBackend())
    repo._embed("x", "yes")
    repo._embed_batch(["x"], 0)
    assert seen == [True, False] and all(type(s) is bool for s in seen)


@pytest.mark.parametrize(
    "summary, identifiers, expected",
    [("Deploy", ["MAX_RETRIES", "7.3.1"], "Deploy MAX_RETRIES 7.3.1"), ("", [" X "], " X "), ("Deploy", [], ""),
     ("  s ", ["A"], "s  A")],
)
def test_identifier_embedding_text(make_repo, summary, identifiers, expected):
    assert make_repo()._compute_identifier_embedding_text(summary, identifiers) == expected


@pytest.mark.parametrize(
    "pattern, data, expected",
    [
        (r"v\d+", {"conversation": [{"role": "assistant", "content": "v1 v2 v1"}], "summary": "v9"}, ["v1", "v2"]),
        (r"(a)|(b)", {"summary": "a b a"}, ["a", "b"]),
        (r"(x?)(y?)", {"summary": "y"}, ["y"]),
        (r"v\d", {"conversation": [{"role": "assistant", "content": ""}, {"role": "Assistant", "content": "v1"}],
                  "summary": "v2"}, ["v2"]),
        (r"v\d", {"conversation": {"role": "assistant", "content": "v1"}, "summary": "v3"}, ["v3"]),
        (r"v\d", {"conversation": ["v1", {"role": "assistant", "content": "v4"}, {"role": "user", "content": "v5"}]},
         ["v4"]),
        (r"v\d", {}, []),
    ],
)
def test_extract_identifiers(make_repo, pattern, data, expected):
    assert make_repo(preserve_identifiers=True, identifier_regex=pattern)._extract_identifiers(data) == expected


def test_extract_identifiers_off_or_bad_text(make_repo):
    assert make_repo(identifier_regex=r"v\d")._extract_identifiers({"summary": "v1"}) == []
    repo = make_repo(preserve_identifiers=True, identifier_regex=r"v\d")
    with pytest.raises(TypeError):
        repo._extract_identifiers({"conversation": [{"role": "assistant", "content": ["v1"]}]})


# ---------------------------------------------------------------- save


def test_save_fills_the_callers_own_mapping(make_repo, monkeypatch):
    monkeypatch.setenv("KORVEL_ORIGIN", " API ")
    repo = make_repo(preserve_identifiers=True, identifier_regex=r"v\d")
    source = {"author": "me"}
    data = {"summary": "ship v2", "source": source}
    assert repo.save(data) is True
    assert repo._backend.records[0] is data and repo._backend.lock_held == [True]
    assert str(uuid.UUID(data["id"], version=4)) == data["id"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?", data["created_at"])
    assert data["source"] == {"author": "me", "origin": "api"} and source == {"author": "me"}
    assert data["embedding"] == [7.0, 1.0] and data["identifiers"] == ["v2"]
    assert data["embedding_identifier"] == [10.0, 1.0]  # "ship v2 v2"
    assert repo.embedding_generator.calls == [("generate", "ship v2", False), ("generate", "ship v2 v2", False)]


@pytest.mark.parametrize(
    "data, expected",
    [
        ({"id": "k", "created_at": None, "embedding": [], "summary": "abc"}, {"embedding": [3.0, 1.0]}),
        ({"id": "k", "created_at": "", "embedding": [5.0], "summary": ""}, {"embedding": [5.0]}),
        ({"id": "k"}, {"embedding": [], "identifiers": [], "embedding_identifier": []}),
        ({"id": "k", "summary": "s", "identifiers": [], "embedding_identifier": None},
         {"identifiers": [], "embedding_identifier": None}),
        ({"id": "k", "summary": "s", "identifiers": []}, {"identifiers": [], "embedding_identifier": []}),
    ],
)
def test_save_keeps_present_keys(make_repo, data, expected):
    repo = make_repo(preserve_identifiers=True)
    before = dict(data)
    assert repo.save(data) is True
    assert data["id"] == "k" and ("created_at" not in before or data["created_at"] == before["created_at"])
    assert {k: data[k] for k in expected} == expected


def test_save_without_embeddings_touches_no_vector(make_repo):
    data = {"summary": "s"}
    assert make_repo(enable_embeddings=False, preserve_identifiers=True).save(data) is True
    assert not {"embedding", "identifiers", "embedding_identifier"} & set(data)


# Each case raises a new exception: one kept by the parameter list would keep
# the traceback, and with it the repository, alive until the interpreter exits.
@pytest.mark.parametrize("make_error", [lambda: OSError("disk full"), lambda: KeyError("id"),
                                        lambda: TypeError("bad"),
                                        lambda: __import__("json").JSONDecodeError("bad", "x", 0)],
                         ids=["OSError", "KeyError", "TypeError", "JSONDecodeError"])
def test_save_reports_handled_failures(make_repo, caplog, make_error):
    error = make_error()
    repo = make_repo()
    repo._backend.fail_writes = error
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert repo.save({"summary": "s"}) is False
        assert repo.save_batch([{"summary": "s"}]) == 0
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert messages == [f"Error saving memory: {error}", f"Error in batch save: {error}"]
    assert repo._last_save_error() is error
    # Every save starts without a reason, so none outlives the failure it explains.
    repo._backend.fail_writes = None
    assert repo.save({"summary": "t"}) is True and repo._last_save_error() is None
    repo._backend.fail_writes = error
    assert repo.save({"summary": "u"}) is False and repo._last_save_error() is error
    assert repo.save_batch([]) == 0 and repo._last_save_error() is None
    assert repo._lock.acquire(blocking=False)


def test_save_lets_provider_errors_through_with_fields_filled(make_repo, monkeypatch):
    repo = make_repo(strict_embeddings=True)

    def refuse(text, strict=False):
        raise RuntimeError("provider down")

    repo.embedding_generator.generate = refuse
    data = {"summary": "s", "source": {"origin": "Codex"}}
    with pytest.raises(RuntimeError, match="provider down"):
        repo.save(data)
    assert repo._backend.records == [] and data["id"] and data["created_at"]
    assert data["source"] == {"origin": "codex"}


@pytest.mark.parametrize("data", [{"summary": ["not", "text"]}, {"summary": 3}])
def test_save_non_text_summary_is_a_handled_type_error(make_repo, data):
    repo = make_repo()
    assert repo.save(dict(data)) is False
    assert make_repo(enable_embeddings=False).save(dict(data)) is True


def test_save_refuses_other_types(make_repo):
    repo = make_repo()
    with pytest.raises(TypeError, match=re.escape(TYPE_ERROR.format("data", "dict", "list"))):
        repo.save([])
    with pytest.raises(TypeError, match=re.escape(TYPE_ERROR.format("data_list", "list", "tuple"))):
        repo.save_batch(())


# ---------------------------------------------------------------- save_batch


def test_save_batch_embeds_in_one_request_each(make_repo):
    repo = make_repo(preserve_identifiers=True, identifier_regex=r"v\d", strict_embeddings=True)
    batch = [{"summary": "ab v1"}, {"summary": "", "embedding": None}, {"summary": "c", "embedding": [9.0]},
             {"id": "x", "summary": "d"}]
    assert repo.save_batch(batch) == 4
    assert repo._backend.records == batch and batch[3]["id"] == "x"
    assert [b.get("embedding") for b in batch] == [[5.0, 1.0], None, [9.0], [1.0, 1.0]]
    assert batch[0]["embedding_identifier"] == [8.0, 1.0] and batch[1]["embedding_identifier"] == []
    assert repo.embedding_generator.calls == [("generate_batch", ["ab v1", "d"], True),
                                              ("generate_batch", ["ab v1 v1"], False)]
    assert "source" not in batch[0]


def test_save_batch_shorter_answer_and_no_provider(make_repo):
    repo = make_repo()
    repo.embedding_generator.generate_batch = lambda texts, strict=False: [[1.0]]
    batch = [{"summary": "a"}, {"summary": "b", "embedding": []}, {"summary": "c"}]
    assert repo.save_batch(batch) == 3
    assert batch[0]["embedding"] == [1.0] and batch[1]["embedding"] == [] and "embedding" not in batch[2]
    off = make_repo(enable_embeddings=False, preserve_identifiers=True)
    batch = [{"summary": "a"}, {"summary": "b", "embedding": [2.0]}]
    assert off.save_batch(batch) == 2
    assert [(b["embedding"], b["embedding_identifier"]) for b in batch] == [([], []), ([2.0], [])]


def test_save_batch_failures(make_repo, caplog):
    repo = make_repo()
    # An empty batch takes no lock at all.
    repo._lock = None
    assert repo.save_batch([]) == 0
    repo = make_repo()
    batch = [{"summary": "a"}, 5]
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert repo.save_batch(batch) == 0
    assert "id" in batch[0] and repo._backend.records == []
    assert caplog.records[-1].getMessage().startswith("Error in batch save: ")
    repo.embedding_generator.generate_batch = lambda texts, strict=False: None
    assert repo.save_batch([{"summary": "a"}]) == 0


# ---------------------------------------------------------------- graph lifecycle


def lifecycle_ops():
    def save_new(repo):
        repo.save(record("n", ["a"]))

    def batch_new(repo):
        repo.save_batch([record("n", ["a"]), record("m")])

    def save_same_id(repo):
        repo.save(record("r1", ["z"]))

    def batch_same_id_twice(repo):
        repo.save_batch([record("n", ["a"]), record("n", ["b"])])

    def supersede(repo):
        assert repo.supersede("r1", "r2") is True

    def supersede_refused(repo):
        assert repo.supersede("missing", "r2") is False

    def delete(repo):
        assert repo.delete_memories(tenant_id="t1", dry_run=False)["deleted"] == 1

    def delete_dry(repo):
        repo.delete_memories(tenant_id="t1")

    def delete_nothing(repo):
        repo.delete_memories(tenant_id="none", dry_run=False)

    def clear_all(repo):
        repo.clear()

    def clear_scope(repo):
        repo.clear(tenant_id="t1")

    # operation, main graph nodes right after it (None: stale), cache emptied
    return [
        (save_new, ["r1", "r2", "n"], True),
        (batch_new, ["r1", "r2", "n", "m"], True),
        (save_same_id, None, True),
        (batch_same_id_twice, None, True),
        (supersede, ["r1", "r2"], True),
        (supersede_refused, ["r1", "r2"], False),
        (delete, None, True),
        (delete_dry, ["r1", "r2"], False),
        (delete_nothing, ["r1", "r2"], False),
        (clear_all, [], False),
        (clear_scope, None, False),
    ]


@pytest.mark.parametrize("operation, nodes, cache_emptied", lifecycle_ops(), ids=lambda v: getattr(v, "__name__", ""))
def test_graph_and_cache_after_each_operation(make_repo, operation, nodes, cache_emptied):
    repo = make_repo([record("r1", ["a"], tenant_id="t1"), record("r2", ["b"], tenant_id="t2")])
    assert list(repo.conceptgraph.nodes) == ["r1", "r2"]
    graph = repo._conceptgraph
    graph.calls.clear()
    cache = repo._query_cache
    cache["q"] = (0.0, {})
    operation(repo)
    assert repo._query_cache is cache and (cache == {}) is cache_emptied
    assert repo._graph_dirty is (nodes is None)
    if nodes is not None:
        assert list(graph.nodes) == nodes
    # Reading the graph brings it in line with the store (the first record of
    # each id, as a rebuild takes them), on the same object.
    assert repo.conceptgraph is graph
    first_of_each_id = {}
    for stored in repo.memories:
        first_of_each_id.setdefault(stored["id"], stored)
    assert [n.memoria for n in graph.nodes.values()] == list(first_of_each_id.values())
    assert ("add_conversations" in graph.calls) is (nodes is None)


def test_incremental_save_refreshes_only_the_new_node_and_neighbours(make_repo):
    repo = make_repo([record("r1", ["a"]), record("r2", ["b"]), record("r3", ["a"])])
    graph = repo.conceptgraph
    graph.calls.clear()
    repo.save(record("n", ["a"]))
    assert graph.calls == ["add_conversation", ("densities_for", {"n", "r1", "r3"}),
                           ("centralities_for", {"n", "r1", "r3"})]
    graph.calls.clear()
    repo.save_batch([record("p", ["b"]), record("q")])
    assert graph.calls == ["add_conversation", "add_conversation", ("densities_for", {"p", "r2", "q"}),
                           ("centralities_for", {"p", "r2", "q"})]


def test_saved_record_replacing_a_node_is_seen_after_rebuild(make_repo):
    repo = make_repo([record("r1", ["old"])])
    repo.conceptgraph
    replacement = record("r1", ["new"])
    assert repo.save(replacement) is True
    assert repo.conceptgraph.nodes["r1"].memoria is replacement
    assert repo.conceptgraph.nodes["r1"].tags == {"new"}


def test_stale_graph_is_left_alone_by_saves_and_built_once(make_repo):
    repo = make_repo()
    repo.save(record("a"))
    assert repo._conceptgraph.calls == []
    assert list(repo.conceptgraph.nodes) == ["a"]
    repo.conceptgraph
    assert repo._conceptgraph.calls.count("add_conversations") == 1


def test_rebuild_logs_and_retries_after_failure(make_repo, caplog):
    repo = make_repo([record("a", ["x"]), record("b", ["x"])], debug=True)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        repo.conceptgraph
    assert [r.getMessage() for r in caplog.records] == ["Rebuilding concept graph...", "Concept graph: 2 nodes, 1 edges"]
    broken = make_repo([{"summary": "no id"}])
    for _ in range(2):
        with pytest.raises(KeyError):
            broken.conceptgraph
        assert broken._graph_dirty is True
    assert broken._lock.acquire(blocking=False)


# ---------------------------------------------------------------- supersede


@pytest.mark.parametrize(
    "new_fields, valid_until, expected",
    [
        ({"valid_from": "2024-05-01", "created_at": "2024-01-01"}, None, "2024-05-01"),
        ({"valid_from": "", "created_at": "2024-01-01"}, "", "2024-01-01"),
        ({"created_at": "2024-01-01"}, "not a date", "not a date"),
    ],
)
def test_supersede_cutoff(make_repo, new_fields, valid_until, expected):
    old = record("old", valid_until="x", superseded_by="y")
    repo = make_repo([old, record("new", **new_fields)])
    assert repo.supersede("old", "new", valid_until=valid_until) is True
    assert (old["valid_until"], old["superseded_by"]) == (expected, "new")
    assert repo.count_memories() == 2


def test_supersede_cutoff_defaults_to_now(make_repo):
    repo = make_repo([record("old"), record("new")])
    repo.supersede("old", "new")
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT[\d:]{8}(\.\d{6})?", repo._backend.get("old")["valid_until"])


def test_supersede_refusals(make_repo):
    old = record("old")
    repo = make_repo([old])
    with pytest.raises(ValueError, match="A memory cannot supersede itself"):
        repo.supersede("ghost", "ghost")
    assert repo.supersede("old", "missing") is False and old == record("old")
    with pytest.raises(TypeError, match=re.escape(TYPE_ERROR.format("valid_until", "str", "int"))):
        repo.supersede("old", "new", 5)


def test_a_replacement_that_is_no_longer_valid_is_refused(make_repo):
    a, b = record("a"), record("b")
    expired, upcoming = record("expired", valid_until="2001-01-01"), record("upcoming", valid_from="2999-01-01")
    repo = make_repo([a, b, expired, upcoming])
    assert repo.supersede("a", "b") is True
    with pytest.raises(ValueError, match="^memory 'a' cannot supersede 'b': it is itself superseded by 'b'$"):
        repo.supersede("b", "a")
    with pytest.raises(ValueError, match="^memory 'expired' cannot supersede 'b': its validity ended at 2001-01-01$"):
        repo.supersede("b", "expired")
    assert b == record("b") and a["superseded_by"] == "b"
    # A replacement that starts later takes over from then on.
    assert repo.supersede("b", "upcoming") is True and b["valid_until"] == "2999-01-01"


# ---------------------------------------------------------------- listing


def test_list_memories_newest_first_as_copies(make_repo):
    records = [record("a", created_at="2024-01-02", embedding=[1.0], identifiers=["X"]),
               record("b", created_at=None), record("c", created_at="2024-01-03"),
               record("d", created_at="2024-01-02"), record("e", tenant_id="t", created_at="2025")]
    repo = make_repo(records)
    listed = repo.list_memories(limit=0)
    assert [r["id"] for r in listed] == ["e", "c", "a", "d", "b"]
    assert "embedding" not in listed[2] and listed[2]["identifiers"] == ["X"]
    listed[2]["summary"] = "changed"
    assert records[0]["summary"] == "summary a"
    assert [r["id"] for r in repo.list_memories(limit=2.9)] == ["e", "c"]
    full = repo.list_memories(tenant_id="t", limit=-1, include_embeddings=True)
    assert full == [records[4]] and full[0] is not records[4]
    assert repo.list_memories(include_embeddings=1)[2]["embedding"] == [1.0]


def test_list_memories_mixed_key_kinds_fail_after_releasing_the_lock(make_repo):
    repo = make_repo([record("a", created_at="2024"), record("b", created_at=5)])
    with pytest.raises(TypeError):
        repo.list_memories()
    assert repo._lock.acquire(blocking=False)


@pytest.mark.parametrize(
    "limit, offset, expected_limit, expected_offset, ids",
    [(50, 0, 50, 0, ["c", "a"]), (0, 0, 1, 0, ["c"]), (-5, 1, 1, 1, ["a"]), (500, -3, 200, 0, ["c", "a"]),
     (2.7, 0, 2, 0, ["c", "a"]), (1, 2, 1, 2, []), (1, 10**30, 1, 10**30, [])],
)
def test_list_page_clamps(make_repo, limit, offset, expected_limit, expected_offset, ids):
    repo = make_repo([record("a", tenant_id="t", created_at="1", embedding=[1.0]),
                      record("b", tenant_id="t", created_at="2", valid_until="2000-01-01"),
                      record("c", tenant_id="t", created_at="3"), record("d", tenant_id="u")])
    page = repo.list_page("t", limit, offset)
    assert [r["id"] for r in page["items"]] == ids
    assert (page["total"], page["limit"], page["offset"]) == (2, expected_limit, expected_offset)
    assert all("embedding" not in r for r in page["items"])


def test_list_page_superseded_and_all_tenants(make_repo):
    repo = make_repo([record("a", tenant_id="t", valid_until="2000-01-01"), record("b", tenant_id="u")])
    assert repo.list_page("t", include_superseded=True)["total"] == 1
    assert repo.list_page(None)["total"] == 1
    assert repo.list_page(tenant_id=None, include_superseded=True)["total"] == 2
    with pytest.raises(TypeError, match=re.escape(TYPE_ERROR.format("limit", "int", "str"))):
        repo.list_page("t", "5")
    with pytest.raises(TypeError):
        repo.list_page()


def test_count_memories(make_repo):
    repo = make_repo([record("a", tenant_id="t"), record("b", tenant_id="t", user_id="u"), record("c")])
    assert (repo.count_memories(), repo.count_memories(tenant_id="t"), repo.count_memories("u")) == (3, 2, 1)
    assert repo.count_memories(tenant_id="t") == len(repo.list_memories(tenant_id="t", limit=0))
    repo._backend.stats = lambda **scope: {"count": 2.0}
    assert repo.count_memories() == 2 and type(repo.count_memories()) is int
    with pytest.raises(TypeError, match=re.escape(TYPE_ERROR.format("tenant_id", "str", "int"))):
        repo.count_memories(tenant_id=1)


# ---------------------------------------------------------------- deletion


EMPTY_FILTER = ("delete_memories requires a scope (tenant_id/user_id/session_id) or a predicate. Refusing to delete "
                "every record on an empty filter \u2014 use clear() when that is the intent.")


def test_delete_refuses_an_empty_filter(make_repo):
    repo = make_repo([record("a")])
    for kwargs in ({}, {"dry_run": False}):
        with pytest.raises(ValueError) as info:
            repo.delete_memories(**kwargs)
        assert str(info.value) == EMPTY_FILTER
    assert len(repo.memories) == 1


def test_delete_dry_run_then_real(make_repo):
    records = [record("a", tenant_id="t"), {"summary": "no id", "tenant_id": "t"}, record("b", tenant_id="u"),
               record("c", tenant_id="t")]
    repo = make_repo(records)
    seen = []

    def predicate(r):
        seen.append(r)
        return r.get("id") != "c"

    expected = {"matched": 2, "deleted": 0, "dry_run": True, "ids": ["a"]}
    assert repo.delete_memories(predicate, tenant_id="t") == expected
    assert seen == [records[0], records[1], records[3]]
    assert repo.delete_memories(predicate, tenant_id="t", dry_run="no") == expected
    assert len(repo.memories) == 4
    assert repo.delete_memories(predicate, tenant_id="t", dry_run=False) == {**expected, "deleted": 1,
                                                                              "dry_run": False}
    assert [r.get("id") for r in repo.memories] == [None, "b", "c"]


def test_delete_predicate_can_call_back_into_the_repository(make_repo):
    repo = make_repo([record("a", tenant_id="t"), record("b", tenant_id="u")])
    result = repo.delete_memories(lambda r: repo.count_memories(tenant_id=r["tenant_id"]) == 1, dry_run=False)
    assert result["ids"] == ["a", "b"] and repo.memories == []


def test_delete_backend_error_stops_and_keeps_earlier(make_repo):
    repo = make_repo([record("a", tenant_id="t"), record("b", tenant_id="t")])
    repo.conceptgraph
    repo._query_cache["q"] = (0.0, {})
    original = repo._backend.delete

    def delete(memory_id):
        if memory_id == "b":
            raise OSError("disk")
        return original(memory_id)

    repo._backend.delete = delete
    with pytest.raises(OSError):
        repo.delete_memories(tenant_id="t", dry_run=False)
    assert [r["id"] for r in repo.memories] == ["b"]
    # The deletion that went through is forgotten by the cache and the graph.
    assert repo._query_cache == {} and list(repo.conceptgraph.nodes) == ["b"]


def test_clear_scopes(make_repo):
    repo = make_repo([record("a", tenant_id="t"), record("b", tenant_id=""), record("c", tenant_id="u")])
    repo.clear(tenant_id="")
    assert [r["id"] for r in repo.memories] == ["a", "c"]
    repo.clear(None, None, "t")
    assert [r["id"] for r in repo.memories] == ["c"]
    with pytest.raises(TypeError, match=re.escape(TYPE_ERROR.format("user_id", "str", "int"))):
        repo.clear(1)


# ---------------------------------------------------------------- locking


def test_writes_wait_for_the_repository_lock(make_repo):
    repo = make_repo()
    results = []
    with repo._lock:
        worker = threading.Thread(target=lambda: results.append(repo.save(record("a"))))
        worker.start()
        worker.join(0.2)
        assert results == [] and repo.memories == []
    worker.join()
    assert results == [True] and repo._backend.lock_held == [True]


def test_subclass_overrides_are_used(make_repo, tmp_path):
    class Counting(MemoryRepository):
        def list_memories(self, user_id=None, session_id=None, tenant_id=None, limit=50, include_embeddings=False):
            return [{"id": "from override"}]

        def _embed(self, text, strict):
            return [42.0]

    repo = Counting(memory_file=str(tmp_path / "m.json"), backend=FakeBackend())
    assert repo.list_page(None)["items"] == [{"id": "from override"}]
    data = {"summary": "s"}
    repo.save(data)
    assert data["embedding"] == [42.0]


# ---------------------------------------------------------------- real neighbours


def test_with_file_backend_and_concept_graph(tmp_path, monkeypatch):
    monkeypatch.delenv("KORVEL_ORIGIN", raising=False)
    path = tmp_path / "memory.json"
    repo = MemoryRepository(memory_file=str(path), enable_embeddings=False)
    first = {"summary": "deploy the api", "tags": ["deploy"], "tenant_id": "t"}
    assert repo.save(first) is True and repo.memories[0] is first
    assert repo.save_batch([record("b", ["deploy"], tenant_id="t"), record("c", ["other"], tenant_id="u")]) == 2
    graph = repo.conceptgraph
    assert list(graph.nodes) == [first["id"], "b", "c"] and "b" in graph.nodes[first["id"]].neighbors

    # Saving over a stored id replaces the node once the graph is read again.
    assert repo.save(record("b", ["fresh"], tenant_id="t")) is True
    assert repo._graph_dirty is True
    assert repo.conceptgraph.nodes["b"].tags == {"fresh"} and "b" not in graph.nodes[first["id"]].neighbors

    assert repo.supersede(first["id"], "b") is True
    assert repo.list_page("t")["total"] == 1
    assert repo.delete_memories(tenant_id="u", dry_run=False)["deleted"] == 1
    assert list(repo.conceptgraph.nodes) == [first["id"], "b"]
    reloaded = MemoryRepository(memory_file=str(path), enable_embeddings=False)
    assert [r["id"] for r in reloaded.list_memories(limit=0, include_embeddings=True)] == \
        [r["id"] for r in repo.list_memories(limit=0, include_embeddings=True)]
    repo.clear()
    assert repo.memories == [] and list(repo.conceptgraph.nodes) == [] and repo._graph_dirty is False


class Interrupt(BaseException):
    """What a signal handler raises (Ctrl-C's KeyboardInterrupt, a timer's own error)."""


def _raise_interrupt(*args, **kwargs):
    raise Interrupt("raised by a signal handler")


def _after_the_write(repo):
    repo._invalidate_query_cache = _raise_interrupt


def _predicate_raising(record):
    raise Interrupt("raised by a signal handler")


# entry: (the call, given what the exception comes in before the store's own
# call, or None when it comes after; what the call makes of the records, by id)
WRITES_CUT_SHORT = {
    "save": (lambda repo, before: repo.save({"id": "n", "summary": "n"}), lambda ids: ids | {"n"}),
    "save_batch": (lambda repo, before: repo.save_batch([{"id": "n", "summary": "n"}]), lambda ids: ids | {"n"}),
    "_save_exclusive": (lambda repo, before: repo._save_exclusive({"id": "n", "summary": "n"}, before or (lambda: None)),
                        lambda ids: ids | {"n"}),
    "supersede": (lambda repo, before: repo.supersede("a", "b"), lambda ids: ids | {"a superseded"}),
    "delete_memories": (lambda repo, before: repo.delete_memories(before or (lambda r: r["id"] == "a"), dry_run=False),
                        lambda ids: ids - {"a"}),
}


@pytest.mark.parametrize("entry", WRITES_CUT_SHORT)
@pytest.mark.parametrize("moment", ["before the store's call", "after the store's call"])
def test_an_exception_ending_a_write_outside_the_stores_call_says_what_it_left(make_repo, monkeypatch, entry, moment):
    repo = make_repo([{"id": "a", "summary": "a"}, {"id": "b", "summary": "b"}])
    call, effect = WRITES_CUT_SHORT[entry]
    before = None
    if moment == "after the store's call":
        _after_the_write(repo)
    elif entry in ("save", "save_batch"):
        repo._embed = repo._embed_batch = _raise_interrupt  # the provider's call
    elif entry == "supersede":
        monkeypatch.setattr(repo_mod, "_is_valid_at", _raise_interrupt)
    else:
        before = _raise_interrupt if entry == "_save_exclusive" else _predicate_raising
    ids = {r["id"] for r in repo._backend.records}
    with pytest.raises(Interrupt) as raised:
        call(repo, before)
    held = {r["id"] for r in repo._backend.records} | {
        f"{r['id']} superseded" for r in repo._backend.records if r.get("superseded_by")}
    name = "save" if entry == "_save_exclusive" else entry
    if moment == "before the store's call":
        assert raised.value.__notes__ == [f"{name} ended before it wrote to the store, which is as it was"]
        assert held == ids
    else:
        assert raised.value.__notes__ == [f"{name} ended after its write to the store was made, and the write stands"]
        assert held == effect(ids)
