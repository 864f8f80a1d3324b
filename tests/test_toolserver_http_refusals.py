"""What a real `korvel-mcp serve --http` answers to requests it refuses: a
body that is no message of the protocol (nested however deep, a batch, a
bare value) gets a 400 of one sentence, and a key it does not admit (none,
unknown, revoked, expired) gets the same 401 while its log says why, naming
a tokens-file key by its token's id, never the key."""

import json

import httpx
import pytest

from http_server import HttpServer
from korvel.auth.tokenkeeper import TokenKeeper

HEADERS = {"accept": "application/json, text/event-stream", "content-type": "application/json"}


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    folder = tmp_path_factory.mktemp("refusals")
    keeper = TokenKeeper(str(folder / "tokens.json"))
    keys = {name: keeper.create_token(name) for name in ("revoked", "expired")}
    keeper.revoke_token(keys["revoked"][1].token_id)
    keys["expired"][1].expires_at = "2000-01-01T00:00:00"
    keeper._save_tokens()
    server = HttpServer(folder, KORVEL_MCP_TOKENS="static-token", KORVEL_TOKENS_FILE=str(folder / "tokens.json"))
    try:
        yield server, keys
    finally:
        server.stop()


def post(server, body, token="static-token"):
    headers = HEADERS | ({"authorization": f"Bearer {token}"} if token is not None else {})
    return httpx.post(server.url + "/mcp", headers=headers, content=body, timeout=60)


def invalid(message):
    return {"jsonrpc": "2.0", "id": None, "error": {"code": -32600, "message": f"Invalid request: {message}"}}


NOT_AN_OBJECT = "the body must be a JSON-RPC message (a JSON object), not "
NO_MESSAGES = [
    (b'[{"jsonrpc": "2.0", "id": 1, "method": "ping"}]',
     invalid("batches are not supported; send one JSON-RPC message per request")),
    (b"null", invalid(NOT_AN_OBJECT + "null")),
    (b"42", invalid(NOT_AN_OBJECT + "a number")),
    (b'"ping"', invalid(NOT_AN_OBJECT + "a string")),
    (b"true", invalid(NOT_AN_OBJECT + "true")),
]


def test_a_body_that_is_no_message_gets_400_in_one_sentence(served):
    server, _ = served
    for body, answer in NO_MESSAGES:
        response = post(server, body)
        assert (response.status_code, response.json()) == (400, answer), body[:40]
    # Nested however deep: refused by the application, past what a reader takes as a parse error; never a crash.
    for depth in (9_992, 9_993, 50_000):
        for body in (b'{"a": ' * depth + b"1" + b"}" * depth, b"[" * depth + b"]" * depth):
            response = post(server, body)
            assert response.status_code == 400 and response.json()["error"]["code"] in (-32600, -32700), depth
    assert "Traceback" not in server.output_path.read_text()


def test_a_refused_key_gets_one_answer_and_the_log_says_why(served):
    server, keys = served
    unknown = "kvl_" + "A" * 43
    tried = {"revoked": keys["revoked"][0], "expired": keys["expired"][0], "unknown": unknown, "static": "guess",
             "none": None}
    answers = {name: post(server, b'{"jsonrpc": "2.0", "id": 1, "method": "ping"}', token)
               for name, token in tried.items()}
    assert {(r.status_code, r.text) for r in answers.values()} == {(401, json.dumps({"error": "unauthorized"},
                                                                                  separators=(",", ":")))}
    log = server.output_path.read_text()
    for name in ("revoked", "expired"):
        assert f"401: token '{keys[name][1].token_id}' is {name}" in log
    assert log.count("401: unknown token") == 2 and "401: no token" in log
    assert not any(key in log for key in tried.values() if key)
