"""The retrieval methods of MemoryRepository: graph scoring and the query
profile cache, embedding and hybrid search, tag and entity matching, and
diversity re-ranking."""

import random
from datetime import datetime, timedelta, timezone

import pytest

from repository_search_fakes import FakeGraph, ids, make_repo, rec, repo_mod, weights  # noqa: F401 (fixture)

TYPE_ERROR = "Argument '{}' has incorrect type (expected {}, got {})"


def ago(**delta):
    return (datetime.now() - timedelta(**delta)).isoformat()


class TestGraphScore:
    @pytest.mark.parametrize("record, density, vector, expected", [
        # one shared concept plus a cosine of exactly 0.5 with the query vector
        (rec("n", tags=["deploy"], embedding=[1.0, 1.0, 1.0, 1.0], created_at=""), 0.2, [1.0, 0.0, 0.0, 0.0],
         {"concept_matches": 2, "graph_density": 0.2, "temporal_decay": 1.0}),
        (rec("n", tags=["deploy"], created_at=""), 2.5, None,
         {"concept_matches": 1, "graph_density": 1.0, "temporal_decay": 1.0}),
        (rec("n", tags=["deploy"], created_at=ago(days=400)), 0.0, None,
         {"concept_matches": 1, "graph_density": 0.0, "temporal_decay": 0.1}),
        (rec("n", tags=["deploy"], created_at=ago(days=1, hours=12)), 0.0, None,
         {"temporal_decay": 1.0 - 1 / 365.0}),
        (rec("n", tags=["deploy"], created_at=ago(days=-30)), 0.0, None,
         {"temporal_decay": 1.0 - (-30) / 365.0}),
        (rec("n", tags=["deploy"],
             created_at=(datetime.now(timezone.utc) - timedelta(days=10, hours=1)).strftime("%Y-%m-%dT%H:%M:%SZ")),
         0.0, None, {"temporal_decay": 1.0 - 10 / 365.0}),
        (rec("n", tags=["deploy"], created_at="last tuesday"), 0.0, None, {"temporal_decay": 1.0}),
        (rec("n", tags=["deploy"], created_at="2021-02-30T00:00:00"), 0.0, None, {"temporal_decay": 1.0}),
    ])
    def test_hit_fields(self, make_repo, record, density, vector, expected):
        FakeGraph.densities["n"] = density
        repo = make_repo([record], vectors={"deploy release": vector} if vector else None,
                         graph_weights=weights(concept=0.5, density=0.25, temporal=0.125))
        hit, = repo._graph_search("deploy release", 0.0, 5)
        assert list(hit) == ["memoria", "similaridade", "concept_matches", "graph_density", "temporal_decay",
                             "method"]
        assert hit["memoria"] is record and hit["method"] == "graph"
        for key, value in expected.items():
            assert hit[key] == value
        concept = hit["concept_matches"] / 2  # two query terms
        assert hit["similaridade"] == 0.5 * concept + 0.25 * hit["graph_density"] + 0.125 * hit["temporal_decay"]

    def test_terms_empty_and_vector_close_scores_full_concept_similarity(self, make_repo):
        repo = make_repo([rec("n", embedding=[1.0, 0.0])], vectors={"is it on": [1.0, 0.1]})
        hit, = repo._graph_search("is it on", 0.0, 5)
        assert (hit["concept_matches"], hit["similaridade"]) == (1, 1.0)

    def test_threshold_is_inclusive_and_ties_keep_node_order(self, make_repo):
        repo = make_repo([rec("a", tags=["x"]), rec("b", tags=["deploy"]), rec("c", tags=["deploy"])])
        assert ids(repo._graph_search("deploy", 1.0, 5)) == ["b", "c"]
        assert repo._graph_search("deploy", 1.0000001, 5) == []

    def test_items_with_blanks_never_match_query_words(self, make_repo):
        repo = make_repo([rec("a", tags=["blue green"], key_points=["blue green deploy"])])
        assert repo._graph_search("blue green", 0.0, 5) == []

    def test_no_candidate_falls_back_to_embedding_hits(self, make_repo):
        # cosine 0.0995: below the graph's 0.5, above the fallback's threshold
        repo = make_repo([rec("a", tags=["x"], embedding=[0.0, 1.0])], vectors={"zzz": [1.0, 0.1]})
        hits = repo._graph_search("zzz", 0.05, 5)
        assert [h["method"] for h in hits] == ["embedding_faiss"] and "concept_matches" not in hits[0]
        assert repo._graph_search("zzz", 0.05, 5, allowed_ids=set()) == []
        assert make_repo([rec("a", tags=["x"])])._graph_search("zzz", 0.05, 5) == []  # no provider

    def test_candidates_all_under_the_threshold_fall_back_to_embedding_hits(self, make_repo):
        # A memory saved as a summary alone, asked for by its own long text:
        # its vector's one point among the query's words scores under 0.5.
        query = "alice prefers dark mode and a large font in every editor"
        records = [rec("a", embedding=[1.0, 0.0]), rec("b", embedding=[0.0, 1.0])]
        repo = make_repo(records, vectors={query: [1.0, 0.0]}, graph_weights=weights(concept=1.0, density=0.0,
                                                                                      temporal=0.0))
        hits = repo._graph_search(query, 0.5, 5)
        assert [h["memoria"]["id"] for h in hits] == ["a"] and hits[0]["method"].startswith("embedding")
        assert repo._graph_search(query, 0.5, 0) == []
        assert make_repo(records, graph_weights=weights(concept=1.0, density=0.0, temporal=0.0))._graph_search(
            query, 0.5, 5) == []  # no provider: nothing to fall back on

    def test_scores_the_package_graph(self, make_repo):
        records = [rec("a", tags=["Deploy"], entities=["Kubernetes"], embedding=[1.0, 0.0], created_at=""),
                   rec("b", tags=["other"], embedding=[0.0, 1.0], created_at="")]
        repo = make_repo(records, vectors={"deploy kubernetes": [1.0, 0.0]}, real_graph=True,
                         graph_weights=weights(concept=0.5, density=0.0, temporal=0.5))
        hit, = repo.search("deploy kubernetes")
        assert hit["memoria"] is records[0]
        assert (hit["concept_matches"], hit["similaridade"]) == (3, 0.5 * 1.5 + 0.5)

    def test_allow_list_limits_nodes(self, make_repo):
        repo = make_repo([rec("a", tags=["deploy"]), rec("b", tags=["deploy"])])
        assert ids(repo._graph_search("deploy", 0.0, 5, allowed_ids={"b"})) == ["b"]


class TestQueryProfileCache:
    @pytest.fixture
    def repo(self, make_repo):
        return make_repo([rec("a", tags=["deploy"])], vectors={"deploy": [1.0, 0.0]})

    def test_reused_within_lifetime_and_recomputed_after(self, repo):
        gen = repo.embedding_generator
        first = repo._generate_query_profile("deploy")
        assert first == {"terms": {"deploy"}, "embedding": [1.0, 0.0]}
        assert repo._generate_query_profile("deploy") is first
        repo._generate_query_profile("Deploy")  # another text, another entry
        assert gen.calls == ["deploy", "Deploy"]
        stamp, profile = repo._query_cache["deploy"]
        repo._query_cache["deploy"] = (stamp - 60.0, profile)
        assert repo._generate_query_profile("deploy") is not first
        assert gen.calls == ["deploy", "Deploy", "deploy"]

    def test_bounded_least_recently_used_first(self, repo):
        size = repo._QUERY_CACHE_SIZE
        for i in range(size):
            repo._generate_query_profile(f"q{i}")
        repo._generate_query_profile("q0")  # used again: now the most recent
        repo._generate_query_profile("one more")
        assert len(repo._query_cache) == size
        assert "q0" in repo._query_cache and "q1" not in repo._query_cache

    def test_expired_entries_are_dropped(self, repo):
        for q in ("old", "fresh"):
            repo._generate_query_profile(q)
        stamp, profile = repo._query_cache["old"]
        repo._query_cache["old"] = (stamp - 61.0, profile)
        repo._generate_query_profile("new")
        assert sorted(repo._query_cache) == ["fresh", "new"]

    def test_provider_answer_must_be_a_list(self, repo):
        repo.embedding_generator.generate = lambda text: (1.0, 0.0)
        with pytest.raises(TypeError, match="^Expected list, got tuple$"):
            repo._generate_query_profile("tuple please")
        assert "tuple please" not in repo._query_cache


class TestVectorSearch:
    def test_wrap_hit(self):
        hit = {"id": "a", "score": 0.7, "summary": "s", "method": "embedding_faiss"}
        out = repo_mod.MemoryRepository._wrap_hit(hit)
        assert out == {"memoria": {"id": "a", "summary": "s"}, "similaridade": 0.7, "method": "embedding_faiss"}
        assert repo_mod.MemoryRepository._wrap_hit({"score": 1})["method"] == "embedding"
        with pytest.raises(KeyError):
            repo_mod.MemoryRepository._wrap_hit({"id": "a"})

    def test_empty_query_vector(self, make_repo):
        repo = make_repo([rec("a", embedding=[1.0])], vectors={})
        assert repo._embedding_search("q", 0.0, 5) == []
        with pytest.raises(RuntimeError, match="^query embedding generation failed .*cannot run an embedding search"):
            repo._embedding_search("q", 0.0, 5, strict=True)
        repo.preserve_identifiers = True
        with pytest.raises(RuntimeError, match="^query embedding generation failed .*cannot run a hybrid search"):
            repo._hybrid_search("q", 0.0, 5)

    @pytest.mark.parametrize("method", ["embedding", "hybrid"])
    @pytest.mark.parametrize("query", ["", "   ", "\t\n\u3000"])
    def test_blank_query_finds_nothing_without_embedding(self, make_repo, method, query):
        repo = make_repo([rec("a", embedding=[1.0])], vectors={}, preserve_identifiers=True)
        assert repo.search(query, method=method) == []
        assert repo.embedding_generator.calls == []
        with pytest.raises(RuntimeError, match="^query embedding generation failed"):
            repo.search("q", method=method)

    def test_hybrid_identifier_vector_wins(self, make_repo):
        records = [
            rec("summary-only", embedding=[1.0, 1.0]),
            rec("identifier", embedding=[0.0, 1.0], embedding_identifier=[1.0, 0.0]),
            rec("neither"),
            rec("same-as-first", embedding=[2.0, 2.0]),
        ]
        repo = make_repo(records, vectors={"MAX_RETRIES": [1.0, 0.0]}, preserve_identifiers=True)
        hits = repo.search("MAX_RETRIES", method="hybrid", threshold=0.5)
        assert ids(hits) == ["identifier", "summary-only", "same-as-first"]
        top = hits[0]
        assert list(top) == ["memoria", "similaridade", "sim_summary", "sim_identifier", "method"]
        assert (top["similaridade"], top["sim_summary"], top["sim_identifier"]) == (1.0, 0.0, 1.0)
        assert top["memoria"] is records[1]
        everything = repo._hybrid_search("MAX_RETRIES", 0.0, 10)
        assert everything[-1]["memoria"]["id"] == "neither" and everything[-1]["similaridade"] == 0.0

    # (identifier in the query, the identifier the memory holds, a near miss:
    # another identifier of a kind the query names)
    @pytest.mark.parametrize("asked, held, near_miss", [
        ("src/billing/refunds.py", "src/billing/tax.py", True),
        ("src/billing/refunds.py", "lib/tax/rates/vat.go", True),
        ("https://api.example.com/v1/invoices", "https://api.example.com/v1/orders", True),
        ("timeout=30s", "retries=5", True),
        ("#4521", "org/repo#88", True),
        ("5.0.3", "v4.2.1-rc.1", True),
        ("8e1b4d90", "3f9a2c17aa", True),
        ("PAY-9999", "GH-42", True),
        ("os.path.join", "config.yaml", True),
        ("compute_tax_total", "getShippingCostV2", True),
        ("MAX_HTTP_RETRIES", "compute_shipping_cost", True),
        ("PAY-9999", "src/billing/tax.py", False),
        ("5.0.3", "PAY-1234", False),
        ("8e1b4d90", "save_batch", False),
        ("https://api.example.com/v1/invoices", "api.example.com", False),
        ("config.yaml", "7.3.1", False),
        ("3fa85f64-5717-4562-b3fc-2c963f66afa7", "3fa85f64-5717-4562-b3fc-2c963f66afa6", True),
        ("10.20.0.7", "10.20.0.0/16", True),
        ("db-replica-03.internal", "db-replica-02.internal", True),
        ("0043_add_email_index", "0042_add_last_login_index", True),
        ("values-staging.yaml", "values-prod.yaml", True),
        # a setting names its key, a name in its own right
        ("FEATURE_NEW_CHECKOUT", "FEATURE_NEW_SEARCH=true", True),
        ("max_retries=3", "retry_backoff", True),
        # two paths ending in one file name are two files
        ("src/auth/__init__.py", "src/billing/__init__.py", True),
        ("10.20.0.7", "7.3.1", False),
        ("3fa85f64-5717-4562-b3fc-2c963f66afa7", "9f3c2ab1", False),
        # the asked identifier in another spelling: letter case, separators,
        # another value of the same setting, a file named bare or by its path
        ("parseWebhookPayload", "parse_webhook_payload", False),
        ("PARSE_WEBHOOK_PAYLOAD", "ParseWebhookPayload", False),
        ("3FA85F64-5717-4562-B3FC-2C963F66AFA6", "3fa85f64-5717-4562-b3fc-2c963f66afa6", False),
        ("FEATURE_NEW_SEARCH=false", "FEATURE_NEW_SEARCH=true", False),
        ("LIMITE_TENTATIVAS", "LIMITE_TENTATIVAS=5", False),
        ("deploy/helm/values.yaml", "values.yaml", False),
        ("values.yaml", "deploy/helm/values.yaml", False),
        # a word of letters only is a product's or maker's name, of no kind,
        # on either side: two of them are no two values of one kind
        ("iPhone", "iOS", False),
        ("iOS", "iPhone", False),
        ("GitHub", "GitLab", False),
        ("SaaS", "PaaS", False),
        ("MemoryRepository", "getShippingCost", False),
        ("PAY-9999", "iPhone", False),
        ("iPhone", "PAY-9999", False),
        ("timeout=30s", "macOS", False),
        # a digit or a separator makes it one value of a kind again
        ("iPhone15", "iPhone14", True),
        ("iPadOS17", "get_user_id", True),
    ])
    def test_near_miss_identifiers_carry_nothing(self, make_repo, asked, held, near_miss):
        """A memory that names another identifier of the kind the query asks
        for scores by the rest of the query only, in the hybrid and embedding
        methods alike: for a query that is only the identifier, nothing. One
        holding the asked identifier in another spelling, or only identifiers
        of other kinds, is scored as before."""
        record = rec("m", summary=f"notes about {held}", identifiers=[held], embedding=[1.0, 0.0],
                     embedding_identifier=[1.0, 0.0])
        repo = make_repo([record], vectors={asked: [1.0, 0.0]}, preserve_identifiers=True)
        hit, = repo._hybrid_search(asked, 0.0, 5)
        assert (hit["similaridade"], hit["sim_summary"], hit["sim_identifier"]) == ((0.0,) * 3 if near_miss else (1.0,) * 3)
        hit, = repo._embedding_search(asked, 0.0, 5)
        assert (hit["similaridade"], hit["method"]) == (0.0 if near_miss else 1.0, "embedding_faiss")
        assert ids(repo.search(asked, method="embedding")) == ([] if near_miss else ["m"])
        assert repo.embedding_generator.calls == [asked] * 3

    @pytest.mark.parametrize("allowed_ids", [None, {"near-miss", "other-ticket", "plain", "far"}])
    def test_embedding_near_misses_leave_room_for_the_next_memories(self, make_repo, allowed_ids):
        """Near misses the backend ranked first and that drop out leave their
        places to the memories that come next: the backend is asked for more
        until the limit is filled or it has no more."""
        records = [
            rec("near-miss", summary="PAY-1234 refunds", identifiers=["PAY-1234"], embedding=[1.0, 0.0]),
            rec("other-ticket", summary="PAY-5678 refunds", identifiers=["PAY-5678"], embedding=[0.99, 0.14]),
            rec("plain", summary="refund notes", embedding=[0.8, 0.6]),
            rec("far", summary="catering", embedding=[0.0, 1.0]),
        ]
        repo = make_repo(records, vectors={"PAY-9999": [1.0, 0.0]}, preserve_identifiers=True)
        hits = repo._embedding_search("PAY-9999", 0.3, 1, allowed_ids=allowed_ids)
        assert ids(hits) == ["plain"] and hits[0]["similaridade"] == pytest.approx(0.8)
        assert [call["top_k"] for call in repo._backend.vector_calls] == [1, 2, 4]
        # a query naming no identifier, or the first memory's own: the
        # backend's hits as they come, in one call
        repo.embedding_generator.vectors.update({"refunds": [0.8, 0.6], "PAY-1234": [1.0, 0.0]})
        assert ids(repo._embedding_search("refunds", 0.3, 1, allowed_ids=allowed_ids)) == ["plain"]
        assert ids(repo._embedding_search("PAY-1234", 0.3, 1, allowed_ids=allowed_ids)) == ["near-miss"]
        assert [call["top_k"] for call in repo._backend.vector_calls][3:] == [1, 1]

    def test_hybrid_near_miss_is_scored_by_the_rest_of_the_query_for_its_share(self, make_repo):
        near = [1.0, 0.0]
        records = [
            rec("other-ticket", summary="PAY-1234 refunds charged twice", identifiers=["PAY-1234"],
                embedding=near, embedding_identifier=near),
            rec("another", summary="PAY-5678 tax rounding", identifiers=["PAY-5678"], embedding=near),
            rec("asked", summary="PAY-9999 refunds", identifiers=["PAY-9999"], embedding=near),
            # the asked ticket in the summary counts, whatever the list holds
            rec("in-summary", summary="duplicate of PAY-9999.", identifiers=["PAY-1234"], embedding=near),
            # a longer ticket is another ticket
            rec("longer", summary="PAY-99991 refunds", identifiers=["PAY-99991"], embedding=near),
            rec("no-identifiers", summary="refunds charged twice", embedding=near),
            # the rest only takes away: never more than the whole query gives
            rec("rest-closer", summary="PAY-1111 refund timing", identifiers=["PAY-1111"], embedding=[0.6, 0.8]),
            rec("far", summary="PAY-4321 catering", identifiers=["PAY-4321"], embedding=[0.0, 1.0]),
        ]
        repo = make_repo(records, vectors={"fix for PAY-9999": near, "fix for  ": [0.6, 0.8]},
                         preserve_identifiers=True)
        scores = {h["memoria"]["id"]: h["similaridade"] for h in repo._hybrid_search("fix for PAY-9999", 0.0, 10)}
        rest = pytest.approx(2 / 3 * 0.6)  # "fix for" is two of the query's three words
        assert scores == {"asked": 1.0, "in-summary": 1.0, "no-identifiers": 1.0, "other-ticket": rest,
                          "another": rest, "longer": rest, "rest-closer": pytest.approx(0.6), "far": 0.0}
        # the rest is embedded once per search, and only when a near miss
        # could reach the threshold with it: its share of the query and its
        # whole-query score both reach it
        assert repo.embedding_generator.calls == ["fix for PAY-9999", "fix for  "]
        repo.embedding_generator.calls.clear()
        assert ids(repo.search("fix for PAY-9999", method="hybrid", threshold=0.7)) == [
            "asked", "in-summary", "no-identifiers"]
        assert ids(repo._hybrid_search("fix for PAY-9999", 0.0, 10, memories=[records[2]])) == ["asked"]
        assert ids(repo._hybrid_search("fix for PAY-9999", 0.5, 10, memories=records[2:3] + records[-1:])) == [
            "asked"]
        assert repo.embedding_generator.calls == ["fix for PAY-9999"] * 3

    @pytest.mark.parametrize("query, rest, rest_words", [
        ("iPhone crash in PAY-9999", "iPhone crash in  ", 3),
        ("PAY-9999: iOS push notifications", " : iOS push notifications", 3),
    ])
    def test_a_product_name_stays_in_the_rest_of_the_query(self, make_repo, query, rest, rest_words):
        """A near miss by its ticket is scored by the rest of the query, and a
        product named in the query is part of that rest, whatever product the
        memory names."""
        record = rec("m", summary="PAY-1234 iOS crash", identifiers=["PAY-1234", "iOS"], embedding=[1.0, 0.0])
        repo = make_repo([record], vectors={query: [1.0, 0.0], rest: [0.6, 0.8]}, preserve_identifiers=True)
        hit, = repo._hybrid_search(query, 0.0, 5)
        assert hit["similaridade"] == pytest.approx(rest_words / (rest_words + 1) * 0.6)

    def test_hybrid_near_miss_survives_a_provider_that_empties_the_records(self, make_repo):
        """The rest of the query is embedded in the middle of the scan: a
        provider that clears the record list meanwhile ends the scan cleanly."""
        records = [rec(f"m{i}", summary=f"PAY-{i} notes", identifiers=[f"PAY-{i}"], embedding=[1.0, 0.0])
                   for i in range(5)]
        repo = make_repo(records, vectors={"fix for PAY-9999": [1.0, 0.0], "fix for  ": [1.0, 0.0]},
                         preserve_identifiers=True)
        generate = repo.embedding_generator.generate

        def clearing(text, strict=False):
            if text == "fix for  ":
                records.clear()
            return generate(text, strict)

        repo.embedding_generator.generate = clearing
        hits = repo._hybrid_search("fix for PAY-9999", 0.0, 10, memories=records)
        assert ids(hits) == ["m0"] and hits[0]["similaridade"] == pytest.approx(2 / 3)

    def test_hybrid_without_identifier_preservation_is_the_embedding_search(self, make_repo):
        repo = make_repo([rec("a", embedding=[1.0, 0.0])], vectors={"q": [1.0, 0.0]})
        hit, = repo._hybrid_search("q", 0.0, 5, memories=[])
        assert hit["method"] == "embedding_faiss"


class TestFieldSearch:
    @pytest.mark.parametrize("tags, query, score", [
        (["blue-green"], "green", 1.0),
        (["snake_case_name"], "case", 1.0),
        (["multi word tag"], "word", 1.0),
        (["blue-green"], "blue-green", 1.0),
        (["deployment"], "deploy", None),          # a prefix is not a match
        (["python"], "yth", None),
        (["  Café!! "], "CAFE", 1.0),              # case, accents and edge punctuation
        (["deploy"], "deploy deploy other", 2 / 3),  # repeated words count each time
        (["!!!", ""], "deploy", None),
        ([], "deploy", None),
    ])
    def test_token_matching(self, make_repo, tags, query, score):
        record = rec("a", tags=tags)
        hits = make_repo([record])._tag_search(query, 0.0, 5)
        assert [h["similaridade"] for h in hits] == ([score] if score is not None else [])
        if hits:
            assert hits[0] == {"memoria": record, "similaridade": score, "method": "tags"}

    def test_threshold_limit_order_and_allow_list(self, make_repo):
        repo = make_repo([rec("a", entities=["x"]), rec("b", entities=["x", "y"]), rec("c", entities=["x"]),
                          rec("d")])
        assert ids(repo._entity_search("x y", 0.0, 5)) == ["b", "a", "c"]
        assert ids(repo._entity_search("x y", 0.75, 5)) == ["b"]
        assert repo._entity_search("x y", 1.01, 5) == []
        assert ids(repo._entity_search("x y", 0.0, 2)) == ["b", "a"]
        assert repo._entity_search("x y", 0.0, 0) == []
        assert ids(repo._entity_search("x y", 0.0, 5, allowed_ids={"c"})) == ["c"]
        assert repo._entity_search("x y", 0.0, 5, allowed_ids=set()) == []
        assert repo._tag_search("x y", 0.0, 5) == []

    def test_blank_query_reads_no_record(self, make_repo):
        repo = make_repo([rec("a", tags=["x"])])
        repo._backend.all_records = None  # any read would fail
        assert repo._tag_search(" ... !! ", 0.0, 5) == []

    @pytest.mark.parametrize("value, error", [
        ([1], TYPE_ERROR.format("term", "str", "int")),
        (None, "'NoneType' object is not iterable"),
    ])
    def test_bad_items_fail_the_search(self, make_repo, value, error):
        with pytest.raises(TypeError, match=f"^{error}$".replace("(", r"\(").replace(")", r"\)")):
            make_repo([rec("a", tags=value)])._tag_search("x", 0.0, 5)

    def test_text_value_is_read_character_by_character(self, make_repo):
        assert ids(make_repo([rec("a", tags="xyz")])._tag_search("y", 0.0, 5)) == ["a"]

    def test_item_tokens(self):
        assert repo_mod._field_item_tokens("blue-green_deploy now") == {"blue-green_deploy now", "blue", "green",
                                                                       "deploy", "now"}
        assert repo_mod._FIELD_TOKEN_SPLIT.pattern == r"[-_\s]+"


def reference_mmr(candidates, limit, diversity):
    """The plain greedy selection: every redundancy recomputed in every pass."""
    diversity = 1.0 if (diversity != diversity or diversity >= 1) else max(diversity, 0.0)
    if not candidates:
        return []
    max_sim = max(c["similaridade"] for c in candidates)
    rel = lambda c: c["similaridade"] / max_sim if max_sim > 0 else 0.0  # noqa: E731
    lam = 1 - diversity
    pool, selected = list(candidates), []
    while pool and len(selected) < limit:
        best_idx, best_score = 0, None
        for i, c in enumerate(pool):
            red = max((repo_mod._pair_redundancy(c["memoria"], s["memoria"]) for s in selected), default=0.0)
            score = lam * rel(c) - (1 - lam) * red
            if best_score is None or score > best_score:
                best_idx, best_score = i, score
        selected.append(pool.pop(best_idx))
    return selected


def hit(id_, sim, **record):
    return {"memoria": {"id": id_, **record}, "similaridade": sim}


class TestDiversity:
    def test_duplicate_falls_behind(self):
        cands = [hit("a", 1.0, embedding=[1.0, 0.0]), hit("a-copy", 0.99, embedding=[1.0, 0.0]),
                 hit("other", 0.9, embedding=[0.0, 1.0])]
        assert ids(repo_mod._mmr_select(cands, 3, 0.5)) == ["a", "other", "a-copy"]
        assert ids(repo_mod._mmr_select(cands, 3, 0.0)) == ["a", "a-copy", "other"]

    @pytest.mark.parametrize("limit", [0, -2])
    def test_no_picks(self, limit):
        assert repo_mod._mmr_select([hit("a", 1.0)], limit, 0.5) == []
        assert repo_mod._mmr_select([], 5, 0.5) == []
        # no selection pass runs, so a candidate is not looked into
        assert repo_mod._mmr_select([{"similaridade": 1.0}], limit, 0.5) == []
        with pytest.raises(KeyError):  # the maximum is still taken
            repo_mod._mmr_select([{"memoria": {}}], limit, 0.5)

    def test_full_diversity_starts_with_the_first_candidate(self):
        cands = [hit("low", 0.1, tags=["x"]), hit("high", 0.9, tags=["x"]), hit("apart", 0.5, tags=["y"])]
        picked = repo_mod._mmr_select(cands, 3, 7.0)
        assert ids(picked) == ["low", "apart", "high"]
        assert picked[0] is cands[0] and picked[0]["similaridade"] == 0.1

    def test_redundancy_measures(self):
        assert repo_mod._pair_redundancy({"embedding": [1.0, 0.0]}, {"embedding": [-1.0, 0.0]}) == -1.0
        assert repo_mod._pair_redundancy({"embedding": [1.0], "tags": ["Café"]}, {"entities": ["cafe!"]}) == 1.0
        assert repo_mod._pair_redundancy({}, {}) == 0.0
        assert repo_mod._jaccard(set(), set()) == 0.0
        assert repo_mod._jaccard({"a"}, set()) == 0.0
        assert repo_mod._jaccard({"a", "b"}, {"b", "c"}) == 1 / 3
        assert repo_mod._concept_set({"tags": ["A ", None, " "], "entities": ["b"]}) == {"a", "b"}
        with pytest.raises(TypeError, match=TYPE_ERROR.format("left", "dict", "list").replace("(", r"\(")
                           .replace(")", r"\)")):
            repo_mod._pair_redundancy([], {})

    @pytest.mark.parametrize("seed", range(4))
    @pytest.mark.parametrize("diversity", [0.3, 0.5, 0.9])
    def test_matches_the_plain_greedy_selection(self, seed, diversity):
        rng = random.Random(seed)
        words = ["alpha", "beta", "gamma", "delta", "eps"]
        cands = []
        for i in range(30):
            record = {"tags": rng.sample(words, 2)}
            if rng.random() < 0.7:
                record["embedding"] = [rng.uniform(-1, 1) for _ in range(8)]
            cands.append(hit(f"c{i}", round(rng.uniform(-0.2, 1.0), 2), **record))
        assert ids(repo_mod._mmr_select(cands, 10, diversity)) == ids(reference_mmr(cands, 10, diversity))

    def test_non_dict_candidate(self):
        class Mapping(dict):
            pass
        for candidate in (Mapping(memoria={}, similaridade=1.0), Mapping(similaridade=1.0)):
            with pytest.raises(TypeError, match="^Expected dict, got Mapping$"):
                repo_mod._mmr_select([candidate], 2, 0.5)
