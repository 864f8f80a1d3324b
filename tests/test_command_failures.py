"""A failing command says what failed and why in one line on standard error,
with no traceback and no secret: the hooks (status 0), the servers' start
(stdio and HTTP) and backfill-embeddings (status 1), each a real process,
against a PostgreSQL server of the tests' own that asks one role for its
password, against connection strings that reach nothing, and against
remote stores that fail."""

import concurrent.futures
import json
import os
import re
import secrets
import socket
import subprocess
import time
from urllib.parse import quote

import pytest

import pgserver
from hook_process import KORVEL_MCP, HookRunner, has_hook_command
from http_server import free_port
from loopback import LoopbackServer

if not has_hook_command():
    pytest.skip("no korvel-mcp command in this build", allow_module_level=True)
psycopg = pytest.importorskip("psycopg")
import psycopg.sql  # noqa: E402
pytest.importorskip("korvel.memory.backends.sqlstore")
from korvel.memory.backends.sqlstore import PostgresVectorBackend  # noqa: E402

ROLE = "keeper"
# Blanks, quotes, a backslash, URL delimiters and a non-ASCII letter, around
# a mark that no form of it (quoted, percent-encoded) can hide.
MARK = secrets.token_hex(8)
PASSWORD = f"Pa ss'\\/:@%?#wörd-{MARK}"
TABLE = "kvl_memories"  # the table the commands use

PROMPT = {"session_id": "s-1", "cwd": "/home/dev/billing", "prompt": "How did we fix the invoice totals last week?"}

# name: (arguments, status, the line's start)
COMMANDS = {
    "recall hook": (["hook", "user-prompt-submit"], 0, "korvel hook: handler failed: "),
    "save hook": (["hook", "stop"], 0, "korvel hook: handler failed: "),
    "stdio server": (["serve"], 1, "korvel-mcp: "),
    "HTTP server": (["serve", "--http", "--port", "0"], 1, "korvel-mcp: "),
    "backfill": (["backfill-embeddings"], 1, "korvel-mcp backfill-embeddings: "),
}


def keyword(value):
    return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"


@pytest.fixture(scope="module")
def server():
    if os.environ.get("KORVEL_TEST_POSTGRES_DSN"):
        pytest.skip("needs a server of its own, where a role signs in with a password")
    pg = pgserver.PostgresServer()
    try:
        hba = pg.data / "pg_hba.conf"
        hba.write_text(f"local all {ROLE} scram-sha-256\n" + hba.read_text())
        pg.start()
        with psycopg.connect(pg.dsn, autocommit=True) as sql:
            sql.execute(psycopg.sql.SQL("CREATE ROLE {} LOGIN PASSWORD {}").format(
                psycopg.sql.Identifier(ROLE), psycopg.sql.Literal(PASSWORD)))
            for database in ("memories", "shaped"):
                sql.execute(f"CREATE DATABASE {database} OWNER {ROLE}")
        for database in ("memories", "shaped"):
            with psycopg.connect(f"{pg.dsn} dbname={database}", autocommit=True) as sql:
                sql.execute("CREATE EXTENSION vector")
        with psycopg.connect(f"{pg.dsn} dbname=shaped", autocommit=True) as sql:
            sql.execute(f"CREATE TABLE {TABLE} (id integer PRIMARY KEY, body text)")
        PostgresVectorBackend(f"host={pg.sock} user=postgres dbname=memories", embedding_dim=1536, table=TABLE)
        yield pg
    finally:
        pg.stop()


def role_dsn(pg, **settings):
    settings = {"host": str(pg.sock), "user": ROLE, "password": PASSWORD, "dbname": "memories", **settings}
    return " ".join(f"{name}={keyword(str(value))}" for name, value in settings.items())


def start(runner, command, env):
    args, _, _ = COMMANDS[command]
    payload = dict(PROMPT, transcript_path=str(runner.transcript))
    return subprocess.Popen([str(KORVEL_MCP), *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=runner.env | env), json.dumps(payload).encode()


def finish(process, stdin):
    try:
        out, err = process.communicate(stdin, timeout=120)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        pytest.fail(f"the command did not end: {err.decode(errors='replace')}")
    return process.returncode, out.decode(errors="replace"), err.decode(errors="replace")


def run_all(runner, commands, env_of):
    """Runs the commands at once; {command: (status, stdout, stderr)}."""
    with concurrent.futures.ThreadPoolExecutor(len(commands)) as pool:
        done = {c: pool.submit(lambda c=c: finish(*start(runner, c, env_of(c)))) for c in commands}
        return {c: future.result() for c, future in done.items()}


def check_lines(results, why, secrets_=()):
    for command, (status, out, err) in results.items():
        _, expected_status, prefix = COMMANDS[command]
        lines = err.splitlines()
        assert len(lines) == 1, (command, err)
        assert status == expected_status, (command, status, err)
        assert lines[0].startswith(prefix), (command, lines[0])
        assert re.search(why, lines[0]), (command, lines[0])
        for secret in secrets_:
            assert secret not in err and secret not in out, (command, err)


@pytest.fixture
def runner(tmp_path):
    runner = HookRunner(tmp_path)
    runner.transcript = tmp_path / "t.jsonl"
    runner.transcript.write_text(
        json.dumps({"type": "user", "message": {"content": "Fix the invoice totals"}}) + "\n"
        + json.dumps({"type": "assistant", "message": {"content": "Totals match now."}}) + "\n")
    runner.env |= {"KORVEL_STORAGE_BACKEND": "postgres", "KORVEL_EMBEDDING_PROVIDER": "lexical",
                   "KORVEL_MCP_TOKENS": "http-token-" + secrets.token_hex(8),
                   "KORVEL_TOKENS_FILE": str(tmp_path / "no_tokens.json")}
    del runner.env["ENABLE_EMBEDDINGS"]  # on, through the offline provider: backfill gets to the store
    return runner


@pytest.fixture
def silent_listener():
    """A port that takes connections and never answers them."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        yield listener.getsockname()[1]


# name: (connection string made from the server, the tests' temporary folder
# and the silent port; what the line says)
START_FAILURES = {
    "no server at the socket": (
        lambda pg, tmp, port: role_dsn(pg, host=tmp / "gone"),
        r'connection to server on socket ".*gone/\.s\.PGSQL\.5432" failed: No such file or directory; '
        r"Is the server running locally"),
    "no server on the port": (
        lambda pg, tmp, port: role_dsn(pg, host="127.0.0.1", port=free_port()),
        r'connection to server at "127\.0\.0\.1", port \d+ failed: Connection refused; Is the server running'),
    "several hosts, none there": (
        lambda pg, tmp, port: role_dsn(pg, host=f"{tmp}/a,{tmp}/b"),
        r"a/\.s\.PGSQL\.5432\" failed: No such file or directory; Is the server running locally and accepting "
        r"connections on that socket\?; connection to server on socket \".*b/\.s\.PGSQL\.5432\" failed"),
    "a server that never answers": (
        lambda pg, tmp, port: role_dsn(pg, host="127.0.0.1", port=port, connect_timeout=1),
        r"PostgresConnectionError: could not connect to the PostgreSQL server within 1 s$"),
    "a wrong password": (
        lambda pg, tmp, port: role_dsn(pg, password="not-" + PASSWORD),
        rf'FATAL: password authentication failed for user "{ROLE}"$'),
    "a wrong password in a URL": (
        lambda pg, tmp, port: f"postgresql://{ROLE}:{quote('x' + PASSWORD, safe='')}@/memories?host={pg.sock}",
        rf'FATAL: password authentication failed for user "{ROLE}"$'),
    "an unknown role": (
        lambda pg, tmp, port: role_dsn(pg, user="nobody_here"),
        r'FATAL: role "nobody_here" does not exist$'),
    "a missing database": (
        lambda pg, tmp, port: role_dsn(pg, dbname="nowhere"),
        r'FATAL: database "nowhere" does not exist$'),
    "a table of another shape": (
        lambda pg, tmp, port: role_dsn(pg, dbname="shaped"),
        rf"Table {TABLE} exists but is not a memory table \(column id is integer, not text; .*\); it was left "
        r"unchanged\. Name another table\.$"),
    "a connection string libpq cannot read": (
        lambda pg, tmp, port: f"host={pg.sock} password={keyword(PASSWORD)} 'unclosed",
        r"invalid connection string: libpq cannot read it \(its report is withheld"),
}


@pytest.mark.parametrize("failure", START_FAILURES)
def test_a_store_that_cannot_be_opened_is_one_line_in_every_command(server, runner, tmp_path, silent_listener,
                                                                     failure):
    make_dsn, why = START_FAILURES[failure]
    dsn = make_dsn(server, tmp_path, silent_listener)
    results = run_all(runner, list(COMMANDS), lambda command: {"KORVEL_POSTGRES_DSN": dsn})
    check_lines(results, why, {MARK, runner.env["KORVEL_MCP_TOKENS"]})


def _waiting_on_the_lock(sql, applications, deadline=90):
    """The server process of each application once its statement waits for the table's lock."""
    until = time.monotonic() + deadline
    while True:
        rows = dict(sql.execute("SELECT application_name, pid FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                                "AND application_name = ANY(%s)", (applications,)).fetchall())
        if len(rows) == len(applications):
            return rows
        assert time.monotonic() < until, f"only {sorted(rows)} of {applications} came to wait for the lock"
        time.sleep(0.02)


# name: (settings of the connection string, what ends the waiting statement
# (None: the server's lock timeout), what the line says)
MIDWAY_FAILURES = {
    "the server ends the session": (
        {}, "pg_terminate_backend",
        r"PostgresConnectionError: FATAL: terminating connection due to administrator command; server closed the "
        r"connection unexpectedly; This probably means the server terminated abnormally before or while "
        r"processing the request\.; it was a read, which changed nothing in the table$"),
    "the statement is cancelled": (
        {}, "pg_cancel_backend",
        r"PostgresConnectionError: canceling statement due to user request; it was a read, which changed nothing in "
        r"the table$"),
    "the server's lock timeout": (
        {"options": "-c lock_timeout=50"}, None,
        r"PostgresConnectionError: the statement waited past its time limit for a lock on table \w+ that another "
        r"session holds \(canceling statement due to lock timeout\); it was a read, which changed nothing in the "
        r"table$"),
}
MIDWAY_COMMANDS = ["recall hook", "save hook", "backfill"]


@pytest.mark.parametrize("failure", MIDWAY_FAILURES)
def test_a_statement_that_fails_midway_is_one_line(server, runner, failure):
    settings, end, why = MIDWAY_FAILURES[failure]
    tag = secrets.token_hex(4)
    application = {command: f"kvl_{tag}_{i}" for i, command in enumerate(MIDWAY_COMMANDS)}
    with psycopg.connect(f"{server.dsn} dbname=memories", autocommit=True) as holder, \
            psycopg.connect(f"{server.dsn} dbname=memories", autocommit=True) as sql:
        holder.execute("BEGIN")
        holder.execute(f"LOCK TABLE {TABLE} IN ACCESS EXCLUSIVE MODE")
        with concurrent.futures.ThreadPoolExecutor(len(MIDWAY_COMMANDS)) as pool:
            running = {command: pool.submit(finish, *start(runner, command, {
                "KORVEL_POSTGRES_DSN": role_dsn(server, application_name=application[command], **settings)}))
                for command in MIDWAY_COMMANDS}
            if end:
                for pid in _waiting_on_the_lock(sql, list(application.values())).values():
                    sql.execute(f"SELECT {end}(%s)", (pid,))
            results = {command: future.result() for command, future in running.items()}
        holder.execute("ROLLBACK")
    check_lines(results, why, {MARK})


class FailingRemote(LoopbackServer):
    """A remote store that answers every search with `answer`."""

    def __init__(self, answer):
        self.answer = answer
        super().__init__()

    def respond(self, path, headers, body):
        if body["method"] == "tools/call":
            return self.answer(body)
        return 200, {"jsonrpc": "2.0", "id": body["id"], "result": {}}, {}


def tool_error(text):
    return lambda body: (200, {"jsonrpc": "2.0", "id": body["id"],
                               "result": {"content": [{"type": "text", "text": text}], "isError": True}}, {})


def header_lines(body):
    """A status line, then a header line every 0.5 s, for longer than a command may take."""
    def lines():
        for n in range(300):
            yield f"x-padding-{n}", "x"
            time.sleep(0.5)
    return 200, None, lines()


# name: (the remote's answer, or None for no remote; what the line says)
REMOTE_FAILURES = {
    "no remote on the port": (None, r"remote store: unreachable: 127\.0\.0\.1:\d+ \(.*refused\)$"),
    "a report over several lines": (
        tool_error("search failed:\n  the index is being rebuilt\n\nTraceback (most recent call last):\n  x\r\n"),
        r"memory_search failed on the remote: search failed: the index is being rebuilt; Traceback \(most recent "
        r"call last\): x$"),
    "a refused token": (lambda body: (401, {"error": "unauthorized"}, {}),
                        r"unauthorised: the remote refused KORVEL_REMOTE_TOKEN \(HTTP 401\)$"),
    "header lines one at a time": (header_lines, r"the remote did not answer within 2 s \(127\.0\.0\.1:\d+\)$"),
}


@pytest.mark.parametrize("failure", REMOTE_FAILURES)
def test_a_failing_remote_store_is_one_line(runner, failure):
    answer, why = REMOTE_FAILURES[failure]
    remote = FailingRemote(answer) if answer else None
    url = remote.url if remote else f"http://127.0.0.1:{free_port()}"
    token = "remote-" + secrets.token_hex(8)
    try:
        env = {"KORVEL_STORAGE_BACKEND": "http", "KORVEL_REMOTE_URL": f"{url}/mcp", "KORVEL_REMOTE_TOKEN": token,
               "KORVEL_REMOTE_TIMEOUT": "2"}
        results = run_all(runner, ["recall hook"], lambda command: env)
    finally:
        if remote:
            remote.close()
    check_lines(results, why, {token})


class RefusingProvider(LoopbackServer):
    """An embeddings API that refuses every request with a report over several lines."""

    def respond(self, path, headers, body):
        return 400, {"error": {"message": "input rejected:\n  the model is being replaced\nretry tomorrow"}}, {}


def test_an_embedding_provider_report_over_several_lines_is_one_line(runner, tmp_path):
    memory_file = tmp_path / "memories.json"
    from korvel.sessionhooks import project_tenant
    memory_file.write_text(json.dumps([
        {"id": "a", "summary": "Invoice totals are rounded per line", "tenant_id": project_tenant(PROMPT["cwd"])},
        {"id": "b", "summary": "Invoice totals match", "tenant_id": project_tenant(PROMPT["cwd"]),
         "embedding": [0.6, 0.8]}]))
    key = "sk-" + secrets.token_hex(12)
    provider = RefusingProvider()
    env = {"KORVEL_STORAGE_BACKEND": "file", "MEMORY_FILE": str(memory_file), "KORVEL_EMBEDDING_PROVIDER": "openai",
           "OPENAI_API_KEY": key, "OPENAI_BASE_URL": provider.url}
    try:
        results = run_all(runner, MIDWAY_COMMANDS, lambda command: env)
    finally:
        provider.close()
    report = r"openai embedding request failed \(HTTP 400\): input rejected: the model is being replaced; retry tomorrow"
    for command, (status, out, err) in results.items():
        # Beside the failure, a search may say that record "a" has no vector.
        [line] = [line for line in err.splitlines() if "no vector" not in line]
        assert re.search(report, line) and key not in err + out, (command, line)
    assert results["backfill"][0] == 1 and results["recall hook"][0] == results["save hook"][0] == 0


def test_a_memory_file_key_that_is_no_fernet_key_is_named_by_its_variable(runner, tmp_path):
    key = "not-a-key-" + secrets.token_hex(8)
    env = {"KORVEL_STORAGE_BACKEND": "file", "MEMORY_FILE": str(tmp_path / "memories.json"),
           "KORVEL_ENCRYPTION_KEY": key}
    results = run_all(runner, list(COMMANDS), lambda command: env)
    check_lines(results, r"KORVEL_ENCRYPTION_KEY holds no usable key: Fernet key must be 32 url-safe base64-encoded "
                         r"bytes\.$", {key})
