"""Every native entry point that takes a number, fed numbers whose
conversions raise or change the store being read.

Each call runs in a child interpreter (tests/hostile.py, all calls of a table
in one child, reported one by one): a crash fails that call. A conversion
that fails gives the number's own exception, or a TypeError, ValueError or
OverflowError that names the parameter; never SystemError.
"""

import pytest

from hostile import clean_exit, run_batch

# Every test reads the one batch of its table: one process runs them all.
pytestmark = pytest.mark.xdist_group("hostile_numbers")

# The hostile numbers: each dunder raises Boom, or (Clearing) empties the
# repository and the graph before answering 3.
NUMBERS_SETUP = """
class Boom(Exception):
    pass


def boom(self, *args):
    raise Boom("hostile number")


class IntRaisingInt(int):
    __int__ = boom


class IndexRaisingInt(int):
    __index__ = boom


class BoolRaisingInt(int):
    __bool__ = boom


class AllRaisingInt(int):
    __int__ = __index__ = __float__ = __bool__ = boom


class FloatRaisingFloat(float):
    __float__ = __int__ = __index__ = __bool__ = boom


class RaisingInt:
    __int__ = boom


class RaisingIndex:
    __index__ = boom


class RaisingFloat:
    __float__ = boom


class RaisingBool:
    __bool__ = boom


class WrongIndex:
    def __index__(self):
        return "7"

    def __float__(self):
        return "7.0"


class IndexReturningBool:
    def __index__(self):
        return True


class IntReturningFloat:
    def __int__(self):
        return 3.5


class FloatReturningInt:
    def __float__(self):
        return 3


class Clearing:
    def clear_all(self):
        for store in STORES:
            store.clear()
        return 3

    def __index__(self):
        return self.clear_all()

    def __float__(self):
        return float(self.clear_all())

    def __bool__(self):
        return bool(self.clear_all())
"""

NUMBERS = {
    "int_subclass_raising_int": "IntRaisingInt(3)",
    "int_subclass_raising_index": "IndexRaisingInt(3)",
    "int_subclass_raising_bool": "BoolRaisingInt(3)",
    "int_subclass_raising_all": "AllRaisingInt(3)",
    "float_subclass_raising_all": "FloatRaisingFloat(0.5)",
    "raising_int": "RaisingInt()",
    "raising_index": "RaisingIndex()",
    "raising_float": "RaisingFloat()",
    "raising_bool": "RaisingBool()",
    "index_returning_text": "WrongIndex()",
    "clearing_the_store": "Clearing()",
    "index_returning_bool": "IndexReturningBool()",
    "int_returning_float": "IntReturningFloat()",
    "float_returning_int": "FloatReturningInt()",
    "numpy_integer": "__import__('numpy').int64(3)",
    "numpy_not_a_number": "__import__('numpy').float64('nan')",
    "huge": "2**80",
    "huge_negative": "-2**80",
    "not_a_number": "float('nan')",
    "negative_infinity": "float('-inf')",
}

# A repository, a graph, a token keeper, a rate limiter, the facade and the
# tool server's tools over a few saved memories; STORES are what Clearing
# empties.
SETUP = NUMBERS_SETUP + """
import asyncio
import os
import tempfile

import korvel.sessionhooks as hooks
import korvel.toolserver as ts
import korvel.toolserver.listening as listening
from korvel.auth.tokenkeeper import Token, TokenKeeper
from korvel.core.config import GraphWeights, MemoryConfig
from korvel.core.korvel import Korvel
from korvel.graph.conceptgraph import ConceptGraph, GraphEdge, GraphNode, _density_entropy, _short
from korvel.memory.backends.filestore import FileStorageBackend, _json_dumps
from korvel.memory.repository import MemoryRepository, _mmr_select
from korvel.sessionhooks import _summary_limit, truncate_at_boundary
from korvel.utils.text import extract_concepts

folder = tempfile.mkdtemp()
repo = MemoryRepository(memory_file=folder + "/m.json", enable_embeddings=False)
for i in range(12):
    repo.save({"summary": f"deploy billing {i}", "tags": ["deploy", f"t{i % 3}"], "entities": ["billing"],
               "tenant_id": "t", "embedding": [1.0, float(i), 0.5]})
repo.search("deploy")
graph = repo.conceptgraph
pair = ConceptGraph()
pair.add_conversations([{"id": "a", "tags": ["x"]}, {"id": "b", "tags": ["x"]}])
backend = FileStorageBackend(folder + "/b.json")
for i in range(6):
    backend.add({"id": f"b{i}", "summary": "s", "embedding": [1.0, float(i), 0.5]})


class Agent:
    def chat(self, message, **context):
        return "ok"

    def chat_with_history(self, messages, **context):
        return "ok"


kv = Korvel(MemoryConfig(memory_file=folder + "/f.json", tenant_id="t"))
for i in range(6):
    kv.save_memory({"summary": f"deploy {i}", "tags": ["deploy"]})
kv._agent = Agent()
keeper = TokenKeeper(folder + "/tokens.json")
token_id = keeper.create_token("ci")[1].token_id
limiter = ts.SlidingWindowLimiter(5)
tools = ts.create_server(repo)._tool_manager
tool = lambda name: tools.get_tool(name).fn
STORES = [repo.memories, graph.nodes, backend.all_records(), kv.repository.memories]


class Refused(Exception):
    pass


def refuse(*args, **kwargs):
    raise Refused("no listening in this test")


listening.bind = refuse  # serve_http stops where it would listen


class OddLimiter:  # a limiter of the caller's own, answering with the given values
    def __init__(self, allowed, wait):
        self.allowed, self.wait = allowed, wait

    def allow(self, key):
        return self.allowed

    def retry_after(self, key):
        return self.wait


async def _inner_app(scope, receive, send):
    pass


async def _receive():
    return {"type": "http.request"}


async def _send(message):
    pass


def through_limiter(allowed, wait):  # one request through the transport's checks
    scope = {"type": "http", "path": "/t/tok/mcp", "raw_path": b"/t/tok/mcp", "headers": [], "query_string": b""}
    app = ts.auth_middleware(_inner_app, lambda token: {"source": "static"}, limiter=OddLimiter(allowed, wait))
    return asyncio.run(app(scope, _receive, _send))


def knob_weights(name, value):  # graph weights with one of them set to value
    weights = GraphWeights()
    object.__setattr__(weights, name, value)
    return weights


def knob(owner, name, value, call):  # call() with owner.name tuned to value
    kept = getattr(owner, name)
    setattr(owner, name, value)
    try:
        return call()
    finally:
        setattr(owner, name, kept)
"""

# (entry point, parameter, call with NUMBER for the number). Every parameter of a
# native entry point that takes a number or a truth value.
ENTRIES = [
    ("ConceptGraph", "similarity_threshold", "ConceptGraph(similarity_threshold=NUMBER)"),
    ("ConceptGraph", "tag_weight", "ConceptGraph(tag_weight=NUMBER)"),
    ("ConceptGraph", "entity_weight", "ConceptGraph(entity_weight=NUMBER)"),
    ("ConceptGraph", "key_point_weight", "ConceptGraph(key_point_weight=NUMBER)"),
    ("ConceptGraph", "embedding_weight", "ConceptGraph(embedding_weight=NUMBER)"),
    ("ConceptGraph._update_edge", "shared_tags", "pair._update_edge('a', 'b', NUMBER, 0, 0, 0.5)"),
    ("ConceptGraph._update_edge", "shared_entities", "pair._update_edge('a', 'b', 0, NUMBER, 0, 0.5)"),
    ("ConceptGraph._update_edge", "shared_key_points", "pair._update_edge('a', 'b', 0, 0, NUMBER, 0.5)"),
    ("ConceptGraph._update_edge", "embedding_similarity", "pair._update_edge('a', 'b', 1, 0, 0, NUMBER)"),
    ("ConceptGraph.get_top_centrality_nodes", "limit", "graph.get_top_centrality_nodes(limit=NUMBER)"),
    ("ConceptGraph.get_top_density_nodes", "limit", "graph.get_top_density_nodes(limit=NUMBER)"),
    ("ConceptGraph.to_dict", "max_nodes", "graph.to_dict(max_nodes=NUMBER)"),
    ("ConceptGraph.to_dict", "max_edges_per_node", "graph.to_dict(max_edges_per_node=NUMBER)"),
    ("ConceptGraph.to_dict", "summary_chars", "graph.to_dict(summary_chars=NUMBER)"),
    ("GraphEdge", "shared_tags", "GraphEdge(shared_tags=NUMBER)"),
    ("GraphEdge", "shared_entities", "GraphEdge(shared_entities=NUMBER)"),
    ("GraphEdge", "shared_key_points", "GraphEdge(shared_key_points=NUMBER)"),
    ("GraphEdge", "embedding_similarity", "GraphEdge(embedding_similarity=NUMBER)"),
    ("GraphEdge", "weight", "GraphEdge(weight=NUMBER)"),
    ("GraphNode", "density", "GraphNode('a', 's', density=NUMBER)"),
    ("GraphNode", "centrality", "GraphNode('a', 's', centrality=NUMBER)"),
    ("_density_entropy", "n_bins", "_density_entropy([0.1, 0.5, 0.9], n_bins=NUMBER)"),
    ("_density_entropy", "values", "_density_entropy([0.1, NUMBER, 0.9])"),
    ("_short", "limit", "_short('some summary text', NUMBER)"),
    ("TokenKeeper.create_token", "expires_days", "keeper.create_token('n', expires_days=NUMBER)"),
    ("TokenKeeper.create_token", "rate_limit", "keeper.create_token('n', rate_limit=NUMBER)"),
    ("TokenKeeper.update_token", "rate_limit", "keeper.update_token(token_id, rate_limit=NUMBER)"),
    ("TokenKeeper.list_tokens", "include_inactive", "keeper.list_tokens(include_inactive=NUMBER)"),
    ("Token", "rate_limit", "Token('i', 'n', 'h', '2024-01-01T00:00:00', rate_limit=NUMBER).is_rate_limited()"),
    ("Token", "is_active", "Token('i', 'n', 'h', '2024-01-01T00:00:00', is_active=NUMBER)"),
    ("Token", "_request_timestamps",
     "Token('i', 'n', 'h', '2024-01-01T00:00:00', rate_limit=1, _request_timestamps=[NUMBER]).is_rate_limited()"),
    ("truncate_at_boundary", "limit", "truncate_at_boundary('some words to cut here', NUMBER)"),
    ("_summary_limit", "default", "_summary_limit('KVL_NO_SUCH_SETTING', NUMBER)"),
    ("SlidingWindowLimiter", "per_minute", "ts.SlidingWindowLimiter(NUMBER)"),
    ("SlidingWindowLimiter", "window", "ts.SlidingWindowLimiter(5, window=NUMBER)"),
    ("SlidingWindowLimiter.allow", "now", "limiter.allow('k', now=NUMBER)"),
    ("SlidingWindowLimiter.retry_after", "now", "limiter.retry_after('k', now=NUMBER)"),
    ("search_memory", "limit", "ts.search_memory(repo, 'deploy', limit=NUMBER)"),
    ("memory_stats", "include_superseded", "ts.memory_stats(repo, include_superseded=NUMBER)"),
    ("serve_http", "port", "ts.serve_http('127.0.0.1', NUMBER)"),
    ("memory_search tool", "limit", "tool('memory_search')(query='deploy', limit=NUMBER)"),
    ("memory_list tool", "limit", "tool('memory_list')(limit=NUMBER)"),
    ("memory_list tool", "offset", "tool('memory_list')(offset=NUMBER)"),
    ("memory_list tool", "include_superseded", "tool('memory_list')(include_superseded=NUMBER)"),
    ("memory_graph tool", "max_nodes", "tool('memory_graph')(max_nodes=NUMBER)"),
    ("memory_graph tool", "include_superseded", "tool('memory_graph')(include_superseded=NUMBER)"),
    ("memory_stats_tool tool", "include_superseded", "tool('memory_stats_tool')(include_superseded=NUMBER)"),
    ("Korvel.get_top_memories", "limit", "kv.get_top_memories(limit=NUMBER)"),
    ("Korvel.list_memories", "limit", "kv.list_memories(limit=NUMBER)"),
    ("Korvel.list_memories", "include_embeddings", "kv.list_memories(include_embeddings=NUMBER)"),
    ("Korvel.search", "limit", "kv.search('deploy', limit=NUMBER)"),
    ("Korvel.search_async", "limit", "asyncio.run(kv.search_async('deploy', limit=NUMBER))"),
    ("Korvel.chat", "include_memory", "kv.chat('deploy?', include_memory=NUMBER)"),
    ("Korvel.chat_with_history", "include_memory",
     "kv.chat_with_history([{'role': 'user', 'content': 'deploy?'}], include_memory=NUMBER)"),
    ("Korvel.delete_memories", "dry_run", "kv.delete_memories(predicate=lambda r: False, dry_run=NUMBER)"),
    ("Korvel.get_stats", "include_superseded", "kv.get_stats(include_superseded=NUMBER)"),
    ("extract_concepts", "min_length", "extract_concepts('deploy the billing', min_length=NUMBER)"),
    *[("MemoryRepository", name, f"MemoryRepository(memory_file=folder + '/n.json', {name}=NUMBER)")
      for name in ("embedding_dim", "memory_limit", "threshold", "enable_embeddings", "debug", "lazy_load",
                   "preserve_identifiers", "strict_embeddings")],
    ("MemoryRepository.list_memories", "limit", "repo.list_memories(limit=NUMBER)"),
    ("MemoryRepository.list_memories", "include_embeddings", "repo.list_memories(include_embeddings=NUMBER)"),
    ("MemoryRepository.list_page", "limit", "repo.list_page('t', limit=NUMBER)"),
    ("MemoryRepository.list_page", "offset", "repo.list_page('t', offset=NUMBER)"),
    ("MemoryRepository.list_page", "include_superseded", "repo.list_page('t', include_superseded=NUMBER)"),
    *[(f"MemoryRepository.search {method}", name, f"repo.search('deploy billing', method='{method}', {name}=NUMBER)")
      for method in ("graph", "embedding", "hybrid", "tags", "entities")
      for name in ("limit", "threshold", "diversity")],
    ("MemoryRepository.search_paginated", "page", "repo.search_paginated('deploy', page=NUMBER)"),
    ("MemoryRepository.search_paginated", "page_size", "repo.search_paginated('deploy', page_size=NUMBER)"),
    ("MemoryRepository.search_paginated", "threshold", "repo.search_paginated('deploy', threshold=NUMBER)"),
    ("MemoryRepository.export_graph", "max_nodes", "repo.export_graph('t', max_nodes=NUMBER)"),
    ("MemoryRepository.export_graph", "max_edges_per_node", "repo.export_graph('t', max_edges_per_node=NUMBER)"),
    ("MemoryRepository.export_graph", "include_superseded", "repo.export_graph('t', include_superseded=NUMBER)"),
    ("MemoryRepository.backfill_embeddings", "batch_size", "repo.backfill_embeddings(batch_size=NUMBER)"),
    ("MemoryRepository.backfill_embeddings", "refresh", "repo.backfill_embeddings(refresh=NUMBER)"),
    ("MemoryRepository._backfill_identifier_embeddings", "batch_size",
     "repo._backfill_identifier_embeddings([], NUMBER)"),
    ("MemoryRepository.delete_memories", "dry_run", "repo.delete_memories(predicate=lambda r: False, dry_run=NUMBER)"),
    ("MemoryRepository.get_stats", "include_superseded", "repo.get_stats(include_superseded=NUMBER)"),
    *[(f"MemoryRepository.{search}", name, f"repo.{search}('deploy billing', {args})")
      for search in ("_graph_search", "_tag_search", "_entity_search", "_hybrid_search", "_embedding_search")
      for name, args in (("threshold", "NUMBER, 5"), ("limit", "0.0, NUMBER"))],
    ("MemoryRepository._field_search", "limit", "repo._field_search('deploy', 0.0, NUMBER, 'tags', 'tags')"),
    ("MemoryRepository._field_search", "threshold", "repo._field_search('deploy', NUMBER, 5, 'tags', 'tags')"),
    ("_mmr_select", "limit", "_mmr_select(repo.search('deploy billing', method='tags'), NUMBER, 0.5)"),
    ("_mmr_select", "diversity", "_mmr_select(repo.search('deploy billing', method='tags'), 3, NUMBER)"),
    *[("FileStorageBackend", name, f"FileStorageBackend(folder + '/c.json', {name}=NUMBER)")
      for name in ("lazy_load", "enable_embeddings", "debug")],
    ("FileStorageBackend.vector_search", "top_k", "backend.vector_search([1.0, 2.0, 0.5], top_k=NUMBER, threshold=0.0)"),
    ("FileStorageBackend.vector_search", "threshold",
     "backend.vector_search([1.0, 2.0, 0.5], top_k=3, threshold=NUMBER)"),
    ("FileStorageBackend._faiss_search", "threshold", "backend._faiss_search([1.0, 2.0, 0.5], NUMBER, 3)"),
    ("FileStorageBackend._faiss_search", "limit", "backend._faiss_search([1.0, 2.0, 0.5], 0.0, NUMBER)"),
    ("_json_dumps", "indent", "_json_dumps({'a': [1]}, indent=NUMBER)"),
    ("_json_dumps", "ensure_ascii", "_json_dumps({'a': 'é'}, ensure_ascii=NUMBER)"),
    # Module and repository settings a caller may tune.
    ("supersede_candidates", "_SUPERSEDE_MAX_CANDIDATES",
     "knob(ts, '_SUPERSEDE_MAX_CANDIDATES', NUMBER, lambda: ts.supersede_candidates(repo, "
     "{'id': 'q', 'entities': ['billing', 'deploy']}))"),
    ("MemoryRepository.export_graph", "_SUBGRAPH_CACHE_SIZE",
     "knob(repo, '_SUBGRAPH_CACHE_SIZE', NUMBER, lambda: (repo._subgraph_cache.clear(), repo.export_graph('t')))"),
    ("MemoryRepository.search", "_QUERY_CACHE_SIZE",
     "knob(repo, '_QUERY_CACHE_SIZE', NUMBER, lambda: (repo._query_cache.clear(), repo.search('deploy')))"),
    *[("Korvel.chat", name, f"knob(kv.config, '{name}', NUMBER, lambda: kv.chat('deploy?'))")
      for name in ("background_memory_enabled", "debug")],
    # The facade hands its settings to the repository, whose parameter the error names.
    *[(f"Korvel {setting}", parameter,
       f"Korvel(MemoryConfig(memory_file=folder + '/f.json', {setting}=NUMBER)).search('deploy')")
      for setting, parameter in (("embedding_dim", "embedding_dim"), ("enable_embeddings", "enable_embeddings"),
                                 ("debug", "debug"), ("preserve_identifiers", "preserve_identifiers"),
                                 ("background_memory_limit", "memory_limit"),
                                 ("background_memory_threshold", "threshold"))],
    *[("Korvel", f"graph_weights.{name}",
       f"Korvel(MemoryConfig(memory_file=folder + '/g.json', graph_weights=knob_weights('{name}', NUMBER)))")
      for name in ("tag_weight", "embedding_weight", "score_density_weight", "score_temporal_weight")],
    ("auth_middleware", "allow", "through_limiter(NUMBER, 1)"),
    ("auth_middleware", "seconds", "through_limiter(False, NUMBER)"),
    ("truncate_at_boundary", "_MIN_TRUNCATE_RATIO",
     "knob(hooks, '_MIN_TRUNCATE_RATIO', NUMBER, lambda: truncate_at_boundary('some words to cut here', 8))"),
]

CALLS = [(f"{entry}({parameter}=) <- {number}", code.replace("NUMBER", value), parameter)
         for entry, parameter, code in ENTRIES for number, value in NUMBERS.items()]


# A Token keeps its fields as given: a value that is no number fails where
# the record compares or subtracts it, with the interpreter's own TypeError.
KEPT_AS_GIVEN = ("Token(",)
# A histogram of no bin fails with IndexError, and one of a single bin (a
# number that converts to 1) divides by ln 1, as they should.
NO_BIN_TO_COUNT_INTO = ("_density_entropy(",)


def acceptable(outcome, name, parameter):
    """A result, the number's own exception, or a conversion error; a
    TypeError that is not the number's own names the parameter. The tool
    server passes an error on as a ToolError "<type>: <message>"."""
    if outcome.crash:
        return False
    error, message = outcome.error, outcome.message
    if error == "ToolError":
        if "std::" in message or "SystemError" in message:
            return False
        kind, _, rest = message.partition(": ")
        if not kind.isidentifier():
            return True  # an anticipated failure, told as it is
        error, message = kind, rest
    if error in (None, "Boom", "ValueError", "OverflowError"):
        return True
    if error in ("IndexError", "ZeroDivisionError"):
        return name.startswith(NO_BIN_TO_COUNT_INTO)
    if error == "TypeError":
        # The interpreter's own words about the value: a failed conversion, or
        # a value inside a record that JSON cannot write.
        own = ("returned non-", "real number", "is not JSON serializable")
        return (parameter in message or any(text in message for text in own)
                or name.startswith(KEPT_AS_GIVEN))
    return False


@pytest.fixture(scope="module")
def number_outcomes():
    return run_batch(SETUP, [(name, code) for name, code, _ in CALLS])


@pytest.mark.parametrize("name, parameter", [(name, parameter) for name, _, parameter in CALLS],
                         ids=[name for name, _, _ in CALLS])
def test_a_hostile_number_is_an_ordinary_error(number_outcomes, name, parameter):
    outcome = number_outcomes[0][name]
    # serve_http stops at `refuse` when the port converted.
    assert acceptable(outcome, name, parameter) or outcome.error == "Refused", outcome


def test_the_hostile_number_batch_ends_clean(number_outcomes):
    assert clean_exit(number_outcomes[1]), number_outcomes[1][-4000:]


# The PostgreSQL backend, against the tests' server (its DSN set in the child).
PG_SETUP = NUMBERS_SETUP + """
from korvel.memory.backends.sqlstore import PostgresVectorBackend

STORES = []
table = "kvl_numbers_" + str(__import__("os").getpid())
pg = PostgresVectorBackend(DSN, embedding_dim=3, table=table, reset=True)
for i in range(4):
    pg.add({"id": f"p{i}", "summary": "s", "tenant_id": "t", "embedding": [1.0, float(i), 0.5]})
"""

PG_ENTRIES = [
    *[("PostgresVectorBackend", name, f"PostgresVectorBackend(DSN, table=table, embedding_dim=3, {name}=NUMBER)")
      for name in ("timeout", "reset")],
    ("PostgresVectorBackend", "embedding_dim", "PostgresVectorBackend(DSN, table=table + 'd', embedding_dim=NUMBER)"),
    ("PostgresVectorBackend.vector_search", "top_k", "pg.vector_search([1.0, 2.0, 0.5], top_k=NUMBER, threshold=0.0)"),
    ("PostgresVectorBackend.vector_search", "top_k in scope",
     "pg.vector_search([1.0, 2.0, 0.5], top_k=NUMBER, threshold=0.0, tenant_id='t')"),
    ("PostgresVectorBackend.vector_search", "threshold", "pg.vector_search([1.0, 2.0, 0.5], top_k=3, threshold=NUMBER)"),
    ("PostgresVectorBackend.vector_search", "query_embedding",
     "pg.vector_search([1.0, NUMBER, 0.5], top_k=3, threshold=0.0)"),
    ("PostgresVectorBackend.add", "embedding", "pg.add({'id': 'h', 'summary': 's', 'embedding': [1.0, NUMBER, 0.5]})"),
    ("PostgresVectorBackend._iterative_scan", "_iterative_scan", "setattr(pg, '_iterative_scan', NUMBER)"),
]


@pytest.fixture(scope="module")
def pg_number_outcomes(postgres):
    calls = [(f"{entry}({parameter}=) <- {number}", code.replace("NUMBER", value), parameter)
             for entry, parameter, code in PG_ENTRIES for number, value in NUMBERS.items()]
    outcomes, stderr = run_batch(f"DSN = {postgres.dsn!r}\n" + PG_SETUP, [(name, code) for name, code, _ in calls])
    return calls, outcomes, stderr


def test_postgres_takes_hostile_numbers_as_ordinary_errors(pg_number_outcomes):
    calls, outcomes, stderr = pg_number_outcomes
    failed = [f"{name}: {outcomes[name]}" for name, _, parameter in calls
              if not acceptable(outcomes[name], name, parameter.split()[0])]
    assert not failed, "\n".join(failed)
    assert clean_exit(stderr), stderr[-4000:]
