"""Token validation for the HTTP transport (static set, tokens file, cached
introspection against a loopback issuer) and the sliding-window limiter."""

import asyncio
import json
import re
import sys
import threading
import time
import types

import pytest
from mcp import Client

import korvel.toolserver as ts
from token_issuer import SECRET, TokenIssuer
from toolserver_fakes import FakeStore, claims

TOKEN_VARIABLES = ["KORVEL_MCP_TOKENS", "KORVEL_TOKENS_FILE", "KORVEL_TOKEN_INTROSPECTION_URL",
                   "KORVEL_TOKEN_INTROSPECTION_SECRET"]
ALICE = '{"active": true, "default_tenant": "team-a", "allowed_tenants": ["team-a", "team-b"], "subject": "alice"}'


@pytest.fixture
def env(monkeypatch, tmp_path):
    for name in TOKEN_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("KORVEL_TOKENS_FILE", str(tmp_path / "absent_tokens.json"))
    return monkeypatch


@pytest.fixture
def issuer(env):
    issuer = TokenIssuer({"alice-token": ALICE})
    env.setenv("KORVEL_TOKEN_INTROSPECTION_URL", issuer.url)
    env.setenv("KORVEL_TOKEN_INTROSPECTION_SECRET", SECRET)
    yield issuer
    issuer.stop()


class TestLimiter:
    @pytest.mark.parametrize("per_minute, window, calls, expected", [
        (1, 60, [0.0, 59.9, 60.0], [True, False, True]),
        (1, 60, [0, 30, 60], [True, False, True]),
        (3, 60, [10, 10, 10, 10, 70.0], [True, True, True, False, True]),
        (0, 60, [1, 1, 1], [True, True, True]),
        (-5, 60, [1, 1], [True, True]),
        (2.7, 30, [0, 0, 0, 29.9, 30], [True, True, False, False, True]),
    ])
    def test_sliding_window(self, per_minute, window, calls, expected):
        limiter = ts.SlidingWindowLimiter(per_minute, window)
        assert [limiter.allow("k", now) for now in calls] == expected
        if per_minute <= 0:
            assert limiter._hits == {}

    @pytest.mark.parametrize("per_minute, hits, now, expected", [
        (2, [0.0, 10.0], 30.0, 30),
        (2, [0.0, 10.0], 59.5, 1),
        (1, [5.0], 5.0, 60),
        (3, [0.0, 20.0, 40.0], 41.25, 19),
    ])
    def test_retry_after_is_the_wait_until_the_window_frees_a_call(self, per_minute, hits, now, expected):
        limiter = ts.SlidingWindowLimiter(per_minute)
        assert all(limiter.allow("k", t) for t in hits)
        assert limiter.retry_after("k", now) == expected
        assert not limiter.allow("k", now + expected - 1) and limiter.allow("k", now + expected)
        # An unseen key and an unlimited limiter wait for nothing.
        assert limiter.retry_after("other", now) == 0 and ts.SlidingWindowLimiter(0).retry_after("k") == 0

    def test_conversions_and_type_errors(self):
        limiter = ts.SlidingWindowLimiter(2.7, window=30)
        assert (limiter.per_minute, limiter.window) == (2, 30.0)
        assert ts.SlidingWindowLimiter(True).per_minute == 1
        for key in (b"k", None, type("S", (str,), {})("k")):
            with pytest.raises(TypeError, match=r"Argument 'key' has incorrect type \(expected str, got "):
                limiter.allow(key, 1.0)
        with pytest.raises(TypeError, match=r"Argument 'now' has incorrect type \(expected float, got str\)"):
            limiter.allow("k", "1")
        with pytest.raises(TypeError, match=r"Argument 'per_minute' has incorrect type \(expected int, got NoneType"):
            ts.SlidingWindowLimiter(None)
        with pytest.raises(TypeError):
            ts.SlidingWindowLimiter(1, "60")
        assert limiter._hits == {}

    def test_sweep_starts_past_1024_keys_and_keeps_recent_ones(self):
        limiter = ts.SlidingWindowLimiter(5, 60)
        for i in range(1023):
            limiter.allow(f"old{i}", 0.0)
        limiter.allow("recent", 50.0)
        assert len(limiter._hits) == 1024
        limiter.allow("new1", 100.0)  # 1024 stored before the call: no sweep
        assert len(limiter._hits) == 1025
        limiter.allow("new2", 100.0)  # 1025 stored: stale keys go first
        assert sorted(limiter._hits) == ["new1", "new2", "recent"]

    def test_concurrent_callers_never_exceed_the_rate(self):
        limiter = ts.SlidingWindowLimiter(100)
        accepted = []

        def hammer():
            accepted.append(sum(limiter.allow("shared") for _ in range(200)))

        threads = [threading.Thread(target=hammer) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert sum(accepted) == 100


class TestStartup:
    def test_static_set_trims_and_drops_empty_pieces(self, env):
        env.setenv("KORVEL_MCP_TOKENS", "  alpha , ,beta,,  ")
        validate = ts.build_token_validator()
        assert validate("alpha") == {"source": "static"} and validate("beta") == {"source": "static"}
        assert validate(" alpha") is None and validate("") is None
        with pytest.raises(TypeError, match=r"Argument 'token' has incorrect type \(expected str, got NoneType\)"):
            validate(None)

    @pytest.mark.parametrize("variables, message", [
        ({}, "HTTP mode requires authentication: set KORVEL_MCP_TOKENS"),
        ({"KORVEL_MCP_TOKENS": " , "}, "HTTP mode requires authentication"),
        ({"KORVEL_TOKEN_INTROSPECTION_SECRET": "s"}, "HTTP mode requires authentication"),
        ({"KORVEL_MCP_TOKENS": "a", "KORVEL_TOKEN_INTROSPECTION_URL": "http://127.0.0.1:9/"},
         r"KORVEL_TOKEN_INTROSPECTION_URL requires KORVEL_TOKEN_INTROSPECTION_SECRET \(the issuer route must not "
         r"be an open token oracle\)\."),
        ({"KORVEL_TOKEN_INTROSPECTION_URL": "http://127.0.0.1:9/", "KORVEL_TOKEN_INTROSPECTION_SECRET": ""},
         "requires KORVEL_TOKEN_INTROSPECTION_SECRET"),
    ])
    def test_refusals(self, env, variables, message):
        for name, value in variables.items():
            env.setenv(name, value)
        with pytest.raises(ValueError, match=message):
            ts.build_token_validator()

    def test_a_missing_tokens_file_is_named_where_it_was_looked_for(self, env, tmp_path):
        env.chdir(tmp_path)
        env.delenv("KORVEL_TOKENS_FILE")
        with pytest.raises(ValueError) as refused:
            ts.build_token_validator()
        assert str(refused.value) == (
            "HTTP mode requires authentication: set KORVEL_MCP_TOKENS (comma-separated bearer tokens), create a "
            f"tokens file with korvel-token (none at {tmp_path / 'korvel_tokens.json'} (the default, "
            "korvel_tokens.json in the working folder)), or set an introspection URL (KORVEL_TOKEN_INTROSPECTION_URL).")
        env.setenv("KORVEL_TOKENS_FILE", "gone.json")
        with pytest.raises(ValueError, match=re.escape(f"(none at {tmp_path / 'gone.json'} (KORVEL_TOKENS_FILE))")):
            ts.build_token_validator()
        # Served with static tokens only, the file named on purpose is said to be missing (once the server
        # serves, so a start that fails is still one line); the default is not.
        env.setenv("KORVEL_MCP_TOKENS", "a")
        assert ts.build_token_validator().missing_tokens_file == (
            f"No tokens file at {tmp_path / 'gone.json'} (KORVEL_TOKENS_FILE): no key issued with korvel-token is "
            "accepted")
        for unset in (env.delenv, lambda name: env.setenv(name, "")):
            unset("KORVEL_TOKENS_FILE")
            assert ts.build_token_validator().missing_tokens_file is None

    def test_tokens_file_is_looked_for_once_at_start(self, env, tmp_path):
        path = tmp_path / "later.json"
        env.setenv("KORVEL_TOKENS_FILE", str(path))
        with pytest.raises(ValueError, match="HTTP mode requires authentication"):
            ts.build_token_validator()
        env.setenv("KORVEL_MCP_TOKENS", "a")
        validate = ts.build_token_validator()
        path.write_text("{}")
        assert validate("kvl_anything") is None


class TestIntrospection:
    def test_accepted_token_claims_and_cache(self, issuer):
        validate = ts.build_token_validator()
        asked = time.monotonic()
        claims = validate("alice-token")
        assert claims == {"source": "introspection", "default_tenant": "team-a",
                          "allowed_tenants": ["team-a", "team-b"], "subject": "alice"}
        assert list(claims) == ["source", "default_tenant", "allowed_tenants", "subject"]
        assert validate("alice-token") is claims
        assert issuer.requests == [({"token": "alice-token"}, SECRET)]
        expiry, cached = validate._introspection_cache["alice-token"]
        assert cached is claims and asked + 60 <= expiry <= time.monotonic() + 60

    def test_refusal_is_cached_for_15_seconds(self, issuer):
        validate = ts.build_token_validator()
        asked = time.monotonic()
        assert validate("stranger") is None and validate("stranger") is None
        assert issuer.tokens_asked() == ["stranger"]
        expiry, _ = validate._introspection_cache["stranger"]
        assert asked + 15 <= expiry <= time.monotonic() + 15
        # An entry whose expiry has come is asked again.
        validate._introspection_cache["stranger"] = (time.monotonic(), None)
        assert validate("stranger") is None
        assert issuer.tokens_asked() == ["stranger", "stranger"]

    def test_an_acceptance_near_its_end_is_refreshed_in_the_background(self, issuer):
        issuer.replies["carol-token"] = json.dumps({"active": True, "exp": time.time() + 10})
        validate = ts.build_token_validator()
        claims = validate("alice-token")
        carol = validate("carol-token")
        # An issuer's exp bounds the entry; no refresh can carry it further.
        assert validate._introspection_cache["carol-token"][0] - time.monotonic() <= 10
        validate._introspection_cache["alice-token"] = (time.monotonic() + 5, claims)
        assert validate.known("alice-token") is claims and validate.known("carol-token") is carol
        deadline = time.monotonic() + 60
        while validate._introspection_cache["alice-token"][0] < time.monotonic() + 50:
            assert time.monotonic() < deadline
            time.sleep(0.02)
        assert sorted(issuer.tokens_asked()) == ["alice-token", "alice-token", "carol-token"]

    def test_static_token_never_reaches_the_issuer_and_empty_token_asks_nobody(self, issuer, env):
        env.setenv("KORVEL_MCP_TOKENS", "fixed")
        validate = ts.build_token_validator()
        assert validate("fixed") == {"source": "static"} and validate("") is None
        assert issuer.requests == [] and validate._introspection_cache == {}

    @pytest.mark.parametrize("reply, expected", [
        ('{"active": "false", "allowed_tenants": ["t"]}', None),
        ('{"active": 1, "allowed_tenants": ["t"]}', None),
        ('{"active": "no"}', None),
        ('{"active": false}', None),
        ('{"subject": "x"}', None),
        ('{"active": true}', {"source": "introspection", "default_tenant": None, "allowed_tenants": [],
                              "subject": None}),
        ('{"active": true, "allowed_tenants": "team-a", "default_tenant": "team-a"}',
         {"source": "introspection", "default_tenant": "team-a", "allowed_tenants": [], "subject": None}),
        ('{"active": true, "allowed_tenants": {"team-a": 1}}',
         {"source": "introspection", "default_tenant": None, "allowed_tenants": [], "subject": None}),
        ('{"active": true, "allowed_tenants": ["a", 3, null, ["b"], "c"], "subject": "s"}',
         {"source": "introspection", "default_tenant": None, "allowed_tenants": ["a", "c"], "subject": "s"}),
    ])
    def test_only_json_true_is_active_and_only_arrays_list_tenants(self, issuer, reply, expected):
        issuer.replies["t"] = reply
        assert ts.build_token_validator()("t") == expected

    @pytest.mark.parametrize("reply", ["null", "[1]", "not json", '"text"'])
    def test_malformed_reply_is_an_unavailable_issuer(self, issuer, reply):
        issuer.replies["t"] = reply
        validate = ts.build_token_validator()
        with pytest.raises(ts.IntrospectionUnavailable) as caught:
            validate("t")
        assert caught.value.__cause__ is not None
        assert validate._introspection_cache == {}
        # A stale acceptance outlives a malformed reply.
        stale = {"source": "introspection", "default_tenant": "a", "allowed_tenants": ["a"], "subject": None}
        validate._introspection_cache["t"] = (time.monotonic() - 3600, stale)
        assert validate("t") is stale

    def test_issuer_down_serves_stale_answers_else_raises(self, issuer):
        validate = ts.build_token_validator()
        accepted = validate("alice-token")
        assert validate("stranger") is None
        issuer.stop()
        cache = validate._introspection_cache
        cache["alice-token"] = (time.monotonic() - 3600, accepted)
        cache["stranger"] = (time.monotonic() - 3600, None)
        assert validate("alice-token") is accepted
        assert validate("stranger") is None
        with pytest.raises(ts.IntrospectionUnavailable):
            validate("never-seen")
        assert set(cache) == {"alice-token", "stranger"}

    def test_wrong_secret_is_unavailable_not_unauthorized(self, issuer, env):
        env.setenv("KORVEL_TOKEN_INTROSPECTION_SECRET", "wrong")
        with pytest.raises(ts.IntrospectionUnavailable, match="403"):
            ts.build_token_validator()("alice-token")

    def test_sweep_removes_expired_entries_on_the_next_answer(self, issuer):
        validate = ts.build_token_validator()
        validate._introspection_cache["gone"] = (time.monotonic() - 1, None)
        validate("alice-token")
        assert list(validate._introspection_cache) == ["alice-token"]

    @pytest.mark.parametrize("secret", [SECRET, "wrong"])
    def test_single_flight_shares_the_answer_or_the_failure(self, issuer, env, secret):
        env.setenv("KORVEL_TOKEN_INTROSPECTION_SECRET", secret)
        issuer.delay = 0.3
        validate = ts.build_token_validator()
        results = []
        barrier = threading.Barrier(4)

        def first_request():
            barrier.wait()
            try:
                results.append(validate("alice-token"))
            except ts.IntrospectionUnavailable as error:
                results.append(error)

        threads = [threading.Thread(target=first_request) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert issuer.tokens_asked() == ["alice-token"]
        assert len(results) == 4 and all(r is results[0] for r in results)
        assert isinstance(results[0], dict if secret == SECRET else ts.IntrospectionUnavailable)
        # A failed call is not remembered: the next request asks again.
        if secret != SECRET:
            with pytest.raises(ts.IntrospectionUnavailable):
                validate("alice-token")
            assert issuer.tokens_asked() == ["alice-token"] * 2


class TestAuthenticator:
    class Keeper:
        def __init__(self, answer):
            self.answer = answer
            self.asked = []

        def authenticate(self, token):
            self.asked.append(token)
            if isinstance(self.answer, Exception):
                raise self.answer
            return self.answer

    @pytest.mark.parametrize("answer, claims", [
        (True, {"source": "kvlauth"}),
        ({"permissions": ["read"], "rate_limit": 5}, {"source": "kvlauth", "permissions": ["read"], "rate_limit": 5}),
    ])
    def test_accepted_by_the_tokens_file(self, env, tmp_path, answer, claims):
        keeper = self._install(env, tmp_path, answer)
        assert ts.build_token_validator()("kvl_x") == claims
        assert keeper.asked == ["kvl_x"]

    @pytest.mark.parametrize("answer", [None, False, RuntimeError("broken file")])
    def test_refused_or_failing_file_goes_on_to_the_issuer(self, issuer, env, tmp_path, answer):
        self._install(env, tmp_path, answer)
        assert ts.build_token_validator()("alice-token")["subject"] == "alice"
        assert issuer.tokens_asked() == ["alice-token"]

    def _install(self, env, tmp_path, answer):
        path = tmp_path / "tokens.json"
        path.write_text("{}")
        env.setenv("KORVEL_TOKENS_FILE", str(path))
        keeper = self.Keeper(answer)
        module = types.ModuleType("korvel.auth.auth")
        module.KVLAuth = lambda p: keeper if p == str(path) else None
        env.setitem(sys.modules, "korvel.auth.auth", module)
        return keeper


TOOL_CALLS = {
    "memory_save": {"summary": "A fact", "tenant_id": "t"},
    "memory_supersede": {"old_id": "m1", "new_id": "m2"},
    "memory_search": {"query": "fact", "tenant_id": "t", "method": "tags"},
    "memory_get": {"memory_id": "m1"},
    "memory_stats_tool": {"tenant_id": "t"},
    "memory_list": {"tenant_id": "t"},
    "memory_graph": {"tenant_id": "t"},
}
WRITERS = {"memory_save", "memory_supersede"}


@pytest.mark.parametrize("permissions, allowed", [
    (["read"], set(TOOL_CALLS) - WRITERS),
    (["write"], WRITERS),
    (["admin"], set(TOOL_CALLS)),
    (["Read", "execute"], set()),
    ([], set()),
])
def test_tokens_file_permissions_gate_every_tool_before_the_store(permissions, allowed):
    store = FakeStore([{"id": "m1", "summary": "old", "tenant_id": "t"},
                       {"id": "m2", "summary": "new", "tenant_id": "t"}])

    async def run():
        results = {}
        with claims({"source": "kvlauth", "permissions": permissions, "rate_limit": 0}):
            async with Client(ts.create_server(store)) as client:
                for name, arguments in TOOL_CALLS.items():
                    before = len(store.calls)
                    result = await client.call_tool(name, arguments)
                    results[name] = (result, len(store.calls) - before)
        return results

    for name, (result, store_calls) in asyncio.run(run()).items():
        refusal = f"this token lacks the '{'write' if name in WRITERS else 'read'}' permission"
        if name in allowed:
            assert not (result.is_error and refusal in result.content[0].text), name
        else:
            assert result.is_error and result.content[0].text.endswith(refusal), name
            assert store_calls == 0, name
