"""Korvel memory operations: argument and result tests, the defaults read from
the configuration at each call, the asynchronous search, saving into the
default tenant and the top memories of a scope."""

import asyncio
import threading
import time

import pytest

from korvel.memory.backends.base import match_tenant

from facade_fakes import SpyRepository, clean_env, make_facade, record  # noqa: F401 (fixtures)


@pytest.fixture
def spy_facade(make_facade):
    kv = make_facade(tenant_id="acme", background_memory_method="tags")
    kv._repository = SpyRepository()
    return kv


SCOPE_NONE = {"user_id": None, "session_id": None}


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda kv: kv.search("q"),
         ("search", ("q",), {"method": "tags", "limit": None, **SCOPE_NONE, "tenant_id": "acme", "as_of": None})),
        (lambda kv: kv.search("q", "", 2.9, "u", "s", "", "2025-01-01"),
         ("search", ("q",), {"method": "tags", "limit": 2, "user_id": "u", "session_id": "s", "tenant_id": "",
                             "as_of": "2025-01-01"})),
        (lambda kv: kv.search("q", method="hybrid", limit=True, tenant_id="t"),
         ("search", ("q",), {"method": "hybrid", "limit": 1, **SCOPE_NONE, "tenant_id": "t", "as_of": None})),
        (lambda kv: kv.list_memories(),
         ("list_memories", (), {**SCOPE_NONE, "tenant_id": "acme", "limit": 50, "include_embeddings": False})),
        (lambda kv: kv.list_memories("u", limit=-3.5, include_embeddings="yes"),
         ("list_memories", (), {"user_id": "u", "session_id": None, "tenant_id": "acme", "limit": -3,
                                "include_embeddings": True})),
        (lambda kv: kv.delete_memories(dry_run=None),
         ("delete_memories", (), {"predicate": None, **SCOPE_NONE, "tenant_id": "acme", "dry_run": False})),
        (lambda kv: kv.delete_memories(len, tenant_id=""),
         ("delete_memories", (), {"predicate": len, **SCOPE_NONE, "tenant_id": "", "dry_run": True})),
        (lambda kv: kv.get_stats(include_superseded=[0]),
         ("get_stats", (), {**SCOPE_NONE, "tenant_id": "acme", "include_superseded": True})),
        (lambda kv: kv.supersede("old", "new"), ("supersede", ("old", "new"), {"valid_until": None})),
        (lambda kv: kv.format_memory_context([]), ("format_background", ([],), {})),
    ],
)
def test_delegation_with_defaults(spy_facade, call, expected):
    call(spy_facade)
    assert spy_facade._repository.calls == [expected]


def test_defaults_are_read_at_each_call(make_facade):
    kv = make_facade(tenant_id="a")
    kv.repository.save(record("deploy pipeline for billing", "a", tags=["deploy"]))
    kv.repository.save(record("deploy pipeline for search", "b", tags=["deploy"]))
    tenants = lambda hits: sorted(h["memoria"]["tenant_id"] for h in hits)  # noqa: E731
    assert tenants(kv.search("deploy pipeline")) == ["a"]
    kv.config.tenant_id = None
    assert tenants(kv.search("deploy pipeline")) == ["a", "b"]
    kv.config.tenant_id = "b"
    assert [r["tenant_id"] for r in kv.list_memories()] == ["b"]
    assert kv.search("deploy pipeline", tenant_id="") == []
    kv.config.background_memory_method = "tags"
    assert {h["method"] for h in kv.search("deploy")} == {"tags"}


def test_default_configuration_can_search(make_facade, clean_env):
    """A configuration left at its defaults searches with the graph method."""
    from korvel.core.config import MemoryConfig

    assert MemoryConfig.from_env().background_memory_method == "graph"
    kv = make_facade()
    kv.save_memory(record("blue-green deploys for billing", tags=["deploy"]))
    assert [h["method"] for h in kv.search("deploy")] == ["graph"]


def test_search_async_reads_its_defaults_when_it_runs(spy_facade):
    kv = spy_facade
    kv._repository.result = ["hit"]
    pending = kv.search_async("q", limit=3.7)
    kv.config.tenant_id = "later"
    kv.config.background_memory_method = "entities"
    assert kv._repository.calls == []
    assert asyncio.run(pending) == ["hit"]
    assert kv._repository.calls == [("search", ("q",), {"method": "entities", "limit": 3, **SCOPE_NONE,
                                                         "tenant_id": "later", "as_of": None})]
    assert kv._repository.thread != threading.get_ident()


def test_search_async_keeps_the_loop_free_and_serves_gather(make_facade):
    kv = make_facade()
    for i in range(30):
        kv.save_memory(record(f"deploy note {i}", tags=["deploy"]))
    release = threading.Event()
    original = kv.repository.search

    def slow_search(*args, **kwargs):
        release.wait(5)
        return original(*args, **kwargs)

    kv._repository = type("Slow", (), {"search": staticmethod(slow_search)})()

    async def main():
        ticks = 0

        async def tick():
            nonlocal ticks
            while not release.is_set():
                ticks += 1
                if ticks == 5:
                    release.set()
                await asyncio.sleep(0.001)

        results = await asyncio.gather(kv.search_async("deploy"), kv.search_async("deploy", limit=2), tick())
        return results, ticks

    (first, second, _), ticks = asyncio.run(main())
    assert ticks >= 5 and len(first) == 5 and len(second) == 2


ARGUMENT_CASES = [
    ("search", (None,), {}, "query", "str", "NoneType"),
    ("search", ("q",), {"limit": "3"}, "limit", "int", "str"),
    ("search", (None,), {"limit": "3"}, "limit", "int", "str"),  # the limit is converted first
    ("search", ("q", 5), {}, "method", "str", "int"),
    ("search", ("q",), {"tenant_id": b"t"}, "tenant_id", "str", "bytes"),
    ("search_async", ("q",), {"user_id": 1}, "user_id", "str", "int"),
    ("list_memories", (), {"limit": None}, "limit", "int", "NoneType"),
    ("list_memories", (), {"session_id": ["s"]}, "session_id", "str", "list"),
    ("delete_memories", (), {"tenant_id": 3}, "tenant_id", "str", "int"),
    ("get_stats", (), {"user_id": 2.0}, "user_id", "str", "float"),
    ("supersede", ("a", None), {}, "new_id", "str", "NoneType"),
    ("supersede", ("a", "b", 5), {}, "valid_until", "str", "int"),
    ("save_memory", (None,), {}, "data", "dict", "NoneType"),
    ("save_memories_batch", (({},),), {}, "data_list", "list", "tuple"),
    ("format_memory_context", (None,), {}, "results", "list", "NoneType"),
    ("get_top_memories", (), {"by": None}, "by", "str", "NoneType"),
    ("get_top_memories", (None,), {}, "limit", "int", "NoneType"),
    ("chat", (None,), {}, "message", "str", "NoneType"),
    ("chat_async", ("m",), {"method": 1}, "method", "str", "int"),
    ("chat_with_history", ((),), {}, "messages", "list", "tuple"),
    ("chat_with_history_async", ([],), {"session_id": 1}, "session_id", "str", "int"),
    ("save_conversation", ((),), {}, "messages", "list", "tuple"),
    ("save_conversation_async", ([],), {"precomputed_tags": ("a",)}, "precomputed_tags", "list", "tuple"),
    ("save_conversation", ([],), {"precomputed_summary": 1}, "precomputed_summary", "str", "int"),
    ("save_conversation_async", ([],), {"origin": 1}, "origin", "str", "int"),
]


@pytest.mark.parametrize("method, args, kwargs, name, expected, given", ARGUMENT_CASES)
def test_argument_types_fail_at_the_call(spy_facade, method, args, kwargs, name, expected, given):
    with pytest.raises(TypeError) as caught:
        getattr(spy_facade, method)(*args, **kwargs)
    assert str(caught.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {given})"
    assert spy_facade._repository.calls == []


def test_subclasses_of_text_and_list_are_refused(spy_facade):
    class Text(str):
        pass

    class Records(list):
        pass

    with pytest.raises(TypeError, match="'query' has incorrect type .*got Text"):
        spy_facade.search(Text("q"))
    with pytest.raises(TypeError, match="'data_list' has incorrect type .*got Records"):
        spy_facade.save_memories_batch(Records())


@pytest.mark.parametrize(
    "call, answer, message",
    [
        (lambda kv: kv.search("q"), ("hit",), "Expected list, got tuple"),
        (lambda kv: asyncio.run(kv.search_async("q")), {}, "Expected list, got dict"),
        (lambda kv: kv.list_memories(), "x", "Expected list, got str"),
        (lambda kv: kv.get_stats(), [], "Expected dict, got list"),
        (lambda kv: kv.format_memory_context([]), 1, "Expected str, got int"),
        (lambda kv: kv.save_memories_batch([]), "2", "Expected int, got str"),
    ],
)
def test_results_are_type_tested(spy_facade, call, answer, message):
    spy_facade._repository.result = answer
    with pytest.raises(TypeError, match=f"^{message}$"):
        call(spy_facade)


def test_batch_count_is_converted_and_default_tenant_must_be_text(spy_facade):
    spy_facade._repository.result = 2.9
    assert spy_facade.save_memories_batch([]) == 2
    spy_facade.config.tenant_id = 7
    for call in (lambda: spy_facade.search("q"), lambda: spy_facade.get_top_memories(),
                 lambda: spy_facade.save_memory({})):
        with pytest.raises(TypeError, match="^Expected str, got int$"):
            call()
    spy_facade._repository.result = None
    assert spy_facade.search("q", tenant_id="t") is None


def test_saved_records_join_the_default_tenant(make_facade):
    kv = make_facade(tenant_id="acme")
    own, absent, none = record("own tenant deploy", "other"), record("absent tenant deploy"), \
        {"summary": "none tenant deploy", "tenant_id": None}
    assert kv.save_memory(own) and kv.save_memory(absent)
    batch = [none, record("batch deploy")]
    assert kv.save_memories_batch(batch) == 2
    assert (own["tenant_id"], absent["tenant_id"], none["tenant_id"], batch[1]["tenant_id"]) == \
        ("other", "acme", "acme", "acme")
    assert sorted(r["summary"] for r in kv.list_memories()) == \
        ["absent tenant deploy", "batch deploy", "none tenant deploy"]
    kv.config.tenant_id = None
    untouched = record("no default")
    kv.save_memory(untouched)
    assert "tenant_id" not in untouched


def test_delete_memories_scoped_by_the_default_tenant(make_facade):
    kv = make_facade()
    with pytest.raises(ValueError, match="^delete_memories requires a scope"):
        kv.delete_memories()
    kv.save_memory(record("a", "acme"))
    kv.save_memory(record("b", "other"))
    kv.config.tenant_id = "acme"
    report = kv.delete_memories()
    assert (report["matched"], report["deleted"], report["dry_run"]) == (1, 0, True)
    assert kv.delete_memories(dry_run=0)["deleted"] == 1
    assert kv.memory_count == 1


# ---- graph statistics and top memories ----

def shared_graph(kv):
    """Tenant "big": a dense cluster; tenant "small": a sparse pair, one of
    whose summaries also names a dense "big" memory placed before it."""
    for i in range(8):
        kv.save_memory(record(f"big {i}", "big", tags=["deploy", "billing", "infra", f"b{i % 2}"]))
    kv.save_memory(record("shared summary", "big", tags=["deploy", "billing", "infra"]))
    kv.save_memory(record("small one", "small", tags=["lonely", "pair"]))
    kv.save_memory(record("small two", "small", tags=["lonely"]))
    kv.save_memory(record("shared summary", "small", tags=["lonely", "pair", "x"]))
    kv.save_memory(record("small solo", "small", tags=["nothing-shared"]))


def expected_top(kv, measure, limit, **scope):
    kv.graph.calculate_densities()
    kv.graph.calculate_centralities()
    nodes = [n for n in kv.graph.nodes.values() if match_tenant(n.memoria, **scope)]
    ranked = sorted(nodes, key=lambda n: -getattr(n, measure))
    return [(n.summary, getattr(n, measure)) for n in ranked][:limit]


@pytest.mark.parametrize(
    "limit, by, measure",
    [(3, "density", "density"), (10, "Centrality", "density"), (2, "centrality", "centrality"),
     (-1, "density", "density"), (0, "density", "density")],
)
def test_scoped_top_memories_rank_the_scopes_own_nodes(make_facade, limit, by, measure):
    kv = make_facade(tenant_id="small")
    shared_graph(kv)
    top = kv.get_top_memories(limit, by)
    assert top == expected_top(kv, measure, limit, tenant_id="small")
    assert all(summary.startswith(("small", "shared")) for summary, _ in top)


class OddSource(dict):
    """A source whose `get` answers for itself."""

    def get(self, key, default=None):
        return "s1"


class OddRecord(dict):
    """A record whose `get` claims tenant "t" whatever it holds."""

    def get(self, key, default=None):
        return "t" if key == "tenant_id" else super().get(key, default)


class LenientTenant(str):
    """A stored tenant that differs from nothing."""

    def __ne__(self, other):
        return False

    __hash__ = str.__hash__


def varied_records():
    tags = ["deploy", "billing"]
    return [
        record("plain", "t", user_id="u1", source={"session_id": "s1"}, tags=tags),
        record("no source", "t", user_id="u1", tags=tags + ["x"]),
        record("odd source", "t", user_id="u2", source=OddSource(session_id="s2"), tags=tags),
        record("list source", "t", source=["s1"], tags=["deploy"]),
        record("other tenant", "u", user_id="u1", source={"session_id": "s1"}, tags=tags),
        record("no tenant", None, user_id="u1", source={"session_id": "s1"}, tags=["billing"]),
        record("lenient", LenientTenant("v"), tags=tags),
        record("odd record", "u", user_id="u1", tags=tags),
    ]


@pytest.mark.parametrize(
    "scope",
    [{"tenant_id": "t"}, {"tenant_id": "u"}, {"user_id": "u1"}, {"session_id": "s1"},
     {"tenant_id": "t", "user_id": "u1", "session_id": "s1"}, {"user_id": "u2", "session_id": "s1"}],
)
def test_scoped_top_memories_judge_records_as_match_tenant_does(make_facade, scope):
    """Plain records, odd sources and records, lenient stored values and a
    derived node class all land in the scope exactly as the predicate says."""
    from korvel.graph.conceptgraph import GraphNode

    class ScoredNode(GraphNode):
        density = property(lambda self: 0.5)

    kv = make_facade()
    for i, item in enumerate(varied_records()):
        item["id"] = f"m{i}"
        kv.graph.add_conversation(item)
    odd = kv.graph.nodes[item["id"]]
    odd.memoria = OddRecord(odd.memoria)  # the graph itself takes plain dicts only
    plain = kv.graph.nodes[next(iter(kv.graph.nodes))]
    kv.graph.nodes["derived"] = ScoredNode("derived", "derived node", memoria=dict(plain.memoria))
    top = kv.get_top_memories(20, **scope)
    assert top == expected_top(kv, "density", 20, **scope) and top


def test_top_memories_of_a_scope_are_not_crowded_out(make_facade):
    kv = make_facade()
    shared_graph(kv)
    small = kv.get_top_memories(4, tenant_id="small")
    assert len(small) == 4 and {s for s, _ in small} == {"small one", "small two", "shared summary", "small solo"}
    shared_score = dict(small)["shared summary"]
    big_shared = next(n for n in kv.graph.nodes.values()
                      if n.summary == "shared summary" and n.memoria["tenant_id"] == "big")
    assert shared_score != big_shared.density
    assert kv.get_top_memories(3, user_id="nobody") == []


def test_unscoped_top_memories_are_the_graphs_ranking(make_facade):
    kv = make_facade()
    shared_graph(kv)
    assert kv.get_top_memories() == kv.graph.get_top_density_nodes(10)
    assert kv.get_top_memories(-2, "centrality") == kv.graph.get_top_centrality_nodes(-2)
    kv.config.tenant_id = "big"
    assert kv.get_graph_stats()["total_nodes"] == 13


def test_graph_computations_hold_the_repository_lock(make_facade, monkeypatch):
    from korvel.memory import repository as repository_module

    kv = make_facade()
    shared_graph(kv)
    graph, lock = kv.graph, kv.repository._lock
    graph.get_stats = lambda: {"locked": lock._is_owned()}
    graph.get_top_density_nodes = lambda limit: [("locked", lock._is_owned())]
    judged = []
    monkeypatch.setattr(repository_module, "_match_tenant",
                        lambda record, *scope: judged.append(lock._is_owned()))
    assert kv.get_graph_stats() == {"locked": True}
    assert kv.get_top_memories() == [("locked", True)]
    assert kv.get_top_memories(tenant_id="big") == []
    assert judged and all(judged) and not lock._is_owned()


def test_search_async_cancelled_while_the_search_runs(make_facade):
    kv = make_facade()
    release = threading.Event()
    kv._repository = type("Slow", (), {"search": staticmethod(lambda *a, **k: release.wait(5) and [])})()

    async def main():
        task = asyncio.create_task(kv.search_async("q"))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        release.set()
        unstarted = kv.search_async("q")
        unstarted.close()
        with pytest.raises(RuntimeError, match="cannot reuse"):
            unstarted.send(None)

    asyncio.run(main())


class QueuedRepository:
    """Notes each search and save in order, how many ran at once and on which
    thread; a query may wait for `gate` or raise."""

    def __init__(self):
        self.order, self.threads, self.running, self.most = [], set(), 0, 0
        self.gates = {}
        self._lock = threading.Lock()

    def _run(self, name):
        with self._lock:
            self.running += 1
            self.most = max(self.most, self.running)
        self.order.append(name)
        self.threads.add(threading.get_ident())
        try:
            if name in self.gates:
                self.gates[name].wait(5)
            else:
                time.sleep(0.01)
            if name.startswith("fail"):
                raise ValueError(name)
            return [name] if name != "save" else True
        finally:
            with self._lock:
                self.running -= 1

    def search(self, query, **kwargs):
        return self._run(query)

    def save(self, record):
        return self._run("save")


def test_concurrent_hops_run_one_at_a_time_in_call_order_off_the_loop(make_facade):
    kv = make_facade()
    kv._repository = repo = QueuedRepository()

    async def main():
        calls = [kv.search_async(f"q{i}") for i in range(4)]
        calls.insert(2, kv.save_conversation_async([], precomputed_summary="s"))
        return await asyncio.gather(*calls)

    assert asyncio.run(main()) == [["q0"], ["q1"], True, ["q2"], ["q3"]]
    assert repo.order == ["q0", "q1", "save", "q2", "q3"]
    assert repo.most == 1 and threading.get_ident() not in repo.threads


def test_the_queue_moves_on_past_errors_and_cancellations(make_facade):
    kv = make_facade()
    kv._repository = repo = QueuedRepository()
    running = repo.gates["running"] = threading.Event()

    async def main():
        first = asyncio.create_task(kv.search_async("running"))
        waiting = asyncio.create_task(kv.search_async("never"))
        failing = asyncio.create_task(kv.search_async("fail"))
        last = asyncio.create_task(kv.search_async("last"))
        while "running" not in repo.order:
            await asyncio.sleep(0.001)
        waiting.cancel()
        first.cancel()  # its worker still finishes it; the queue goes on after that
        await asyncio.sleep(0.01)
        running.set()
        with pytest.raises(ValueError, match="fail"):
            await failing
        outcome = await last
        return outcome, waiting.cancelled(), first.cancelled()

    assert asyncio.run(main()) == (["last"], True, True)
    assert repo.order == ["running", "fail", "last"]
    # A later caller starts the queue afresh.
    assert asyncio.run(kv.search_async("again")) == ["again"]


def test_a_failed_trip_to_the_worker_reaches_every_waiting_caller(make_facade, monkeypatch):
    import korvel.core.korvel as facade_module

    kv = make_facade()
    kv._repository = QueuedRepository()

    def no_worker(*args):
        raise RuntimeError("no worker thread")

    monkeypatch.setattr(facade_module, "run_sync", no_worker)

    async def main():
        return await asyncio.gather(kv.search_async("a"), kv.search_async("b"), return_exceptions=True)

    outcomes = asyncio.run(asyncio.wait_for(main(), 5))
    assert [str(e) for e in outcomes] == ["no worker thread"] * 2
    monkeypatch.undo()
    assert asyncio.run(kv.search_async("c")) == ["c"]


def test_a_changed_worker_queue_is_an_error_not_a_crash(make_facade):
    kv = make_facade()
    kv._repository = QueuedRepository()

    async def main():
        kv._worker_queue = [asyncio.get_running_loop(), "jobs", None]
        with pytest.raises(RuntimeError, match="queue of repository operations was changed"):
            await kv.search_async("q")

    asyncio.run(main())


def test_a_second_loop_is_not_held_up_by_the_first(make_facade):
    kv = make_facade()
    kv._repository = repo = QueuedRepository()
    blocked = repo.gates["first loop"] = threading.Event()
    other = threading.Thread(target=lambda: asyncio.run(kv.search_async("first loop")))
    other.start()
    while "first loop" not in repo.order:
        time.sleep(0.001)
    try:
        assert asyncio.run(kv.search_async("second loop")) == ["second loop"]
    finally:
        blocked.set()
        other.join()
    assert asyncio.run(kv.search_async("afterwards")) == ["afterwards"]


class GatedProvider:
    """Fixed vectors; once armed for `parties`, the next `parties` calls wait
    until all of them have entered (a barrier that breaks after WAIT seconds,
    failing the caller). A text holding "refuse" raises."""

    WAIT = 10

    def __init__(self):
        self.barrier, self.gated = None, 0
        self._lock = threading.Lock()

    def arm(self, parties):
        self.barrier, self.gated = threading.Barrier(parties, timeout=self.WAIT), parties

    def _enter(self, texts):
        if any("refuse" in t for t in texts):
            raise ProviderDown("provider refused")
        with self._lock:
            gated, self.gated = self.gated > 0, max(self.gated - 1, 0)
        if gated:
            self.barrier.wait()

    def generate(self, text, strict=False):
        self._enter([text])
        return [1.0] * 16

    def generate_batch(self, texts, strict=False):
        self._enter(list(texts))
        return [[1.0] * 16 for _ in texts]


class ProviderDown(Exception):
    pass


@pytest.fixture
def provider_facade(make_facade, clean_env):
    """A facade over the memory file whose repository asks a GatedProvider,
    holding one record saved with its vectors."""
    clean_env.setenv("KORVEL_EMBEDDING_PROVIDER", "lexical")
    kv = make_facade(enable_embeddings=True, embedding_dim=16)
    kv.repository.embedding_generator = GatedProvider()
    kv.save_memory(record("deploy notes for billing", tags=["deploy"]))
    return kv


CALLERS = 4


SUMMARIES = lambda hits: [h["memoria"]["summary"] for h in hits]  # noqa: E731


@pytest.mark.parametrize("operation, read, expected", [
    (lambda kv, i: kv.search_async(f"deploy {i}", method="embedding"), SUMMARIES, ["deploy notes for billing"]),
    (lambda kv, i: kv.save_conversation_async([], precomputed_summary=f"deploy step {i}"), bool, True),
], ids=["search", "save"])
def test_operations_that_ask_the_provider_overlap_their_calls(provider_facade, operation, read, expected):
    kv = provider_facade
    kv.repository.embedding_generator.arm(CALLERS)

    async def main():
        return await asyncio.gather(*(operation(kv, i) for i in range(CALLERS)))

    assert [read(outcome) for outcome in asyncio.run(main())] == [expected] * CALLERS


def test_search_async_after_a_provider_failure(provider_facade):
    kv = provider_facade

    async def main():
        with pytest.raises(ProviderDown, match="refused"):
            await kv.search_async("refuse this", method="embedding")
        return await kv.search_async("deploy notes", method="embedding")

    assert SUMMARIES(asyncio.run(main())) == ["deploy notes for billing"]


class Keeper:
    """Keeps the coroutine that waits on it, as a task's callbacks do: awaited
    itself, or as a queue's drainer that never gets to its turn."""

    def __await__(self):
        yield None

    def done(self):
        return False


def awaiting_the_agent(kv, keeper):
    handed = [keeper]  # handed over once, so the agent keeps nothing
    kv._agent = type("Agent", (), {"chat_async": lambda self, m, context=None: handed.pop()})()
    return kv.chat_async("hi")


def waiting_for_a_turn(kv, keeper):
    queue = [asyncio.get_running_loop(), [], keeper]
    kv._worker_queue = queue
    # The caller's future is held by the queued job, as the drainer holds it.
    keeper.queue = queue
    return kv.search_async("q")


@pytest.mark.parametrize("wait_on", [awaiting_the_agent, waiting_for_a_turn])
def test_abandoned_coroutine_cycles_are_collected(spy_facade, wait_on):
    import gc
    import weakref

    spy_facade.config.background_memory_enabled = False

    async def main():
        keeper = Keeper()
        pending = wait_on(spy_facade, keeper)
        pending.send(None)
        vars(spy_facade).pop("_worker_queue", None)
        keeper.coroutine = pending
        return weakref.ref(keeper)

    gone = asyncio.run(main())
    gc.collect()
    assert gone() is None
