"""Records that other programs wrote into a store: each known field given each
value of the wrong type (and records without a usable id, entries that are not
records, a byte-order mark, lone surrogate escapes) in one store per table,
read through every read path. The odd fields read as absent, the others'
reads never fail, each odd record is warned about once, and the file keeps
every record as it was read."""

import json
import logging
import os

import psycopg
import pytest
from grids import sampled

import korvel.toolserver as toolserver
from korvel.memory.backends.sqlstore import PostgresVectorBackend
from korvel.memory.repository import MemoryRepository

FIELDS = ["summary", "created_at", "updated_at", "tags", "entities", "key_points", "identifiers", "embedding",
          "embedding_identifier", "valid_from", "valid_until", "superseded_by", "tenant_id", "user_id", "source",
          "sentiment", "conversation"]
# Values of the wrong type for at least some of the fields; each field gets each.
ODD_VALUES = [None, 7, 2.5, True, "x", "", [], [1], ["a", None], {}, {"author": 5}, [[1]], [{"role": 1}]]
WIDTH = 32
FILE_LOGGER = "korvel.memory.backends.filestore"
PG_LOGGER = "korvel.memory.backends.sqlstore"


def good(n, **fields):
    record = {"id": f"good-{n}", "summary": f"deploy pipeline retries step {n}", "tags": ["deploy", "ci"],
              "entities": ["Jenkins"], "key_points": ["retries"], "created_at": f"2025-01-0{1 + n % 9}T10:00:00",
              "tenant_id": "acme", "source": {"origin": "test", "author": "me", "session_id": "s"},
              "conversation": [{"role": "user", "content": "how?"}, {"role": "assistant", "content": "MAX_RETRIES=5"}]}
    record.update(fields)
    return record


def odd_records(values_per_field=None):
    """One record per (field, odd value), each otherwise whole, with its id;
    with `values_per_field`, a fixed sample of the values for each field."""
    records = []
    for n, field in enumerate(FIELDS):
        values = ODD_VALUES if values_per_field is None else sampled(ODD_VALUES, values_per_field, seed=n)
        for value in values:
            record = good(len(records), id=f"odd-{len(records)}")
            record[field] = value
            records.append(record)
    return records


def reads(repo):
    """Every read path of the repository, the tool server and the prompt hook's search."""
    yield "list", lambda: repo.list_memories(limit=0)
    yield "page", lambda: repo.list_page("acme", limit=200, include_superseded=True)
    yield "count", lambda: repo.count_memories(tenant_id="acme")
    for tenant in (None, "acme"):
        yield f"stats {tenant}", lambda tenant=tenant: repo.get_stats(tenant_id=tenant)
    for method in ("graph", "embedding", "hybrid", "tags", "entities"):
        yield f"search {method}", lambda method=method: repo.search("deploy pipeline Jenkins", method=method, limit=500)
    yield "graph export", lambda: repo.export_graph("acme", max_nodes=500)
    yield "export", lambda: repo.export(os.path.join(os.path.dirname(repo.memory_file), "export.json"))
    for form in ("json", "toon", "text", "raw"):
        yield f"context {form}", lambda form=form: repo.format_for_llm(repo.search("deploy", limit=500), format=form)
    yield "tool stats", lambda: toolserver.memory_stats(repo, "acme", True)
    yield "tool search", lambda: toolserver.search_memory(repo, "deploy pipeline", "hybrid", 50, None)
    yield "supersede suggestions", lambda: toolserver.supersede_candidates(repo, good(999, id="fresh"))


def check_every_read(repo, odd, tenant_column=None):
    failed = {}
    for name, read in reads(repo):
        try:
            read()
        except Exception as error:  # noqa: BLE001 - the table collects every failure
            failed[name] = f"{type(error).__name__}: {error}"
    assert failed == {}
    listed = {r["id"]: r for r in repo.list_memories(limit=0)}
    for record in odd:
        read = listed[record["id"]]
        detail = repo.get_memory_detail(record["id"])
        for field in FIELDS:
            # A field reads as stored, or (of the wrong type) as absent.
            if field == "tenant_id" and tenant_column:
                assert read[field] == tenant_column  # the row's column decides
            elif field in read and read[field] != record[field]:
                # Members of the wrong type in a source read as absent.
                assert field == "source" and read[field] == {}, (record["id"], field)
        assert {k: detail[k] for k in read} == read
    hits = {h["memoria"]["id"] for h in repo.search("deploy pipeline", method="tags", limit=500, tenant_id="acme")}
    assert {f"good-{n}" for n in range(3)} <= hits
    return listed


def odd_warnings(caplog, logger):
    return [m for r in caplog.records if r.name == logger and "of the wrong type" in (m := r.getMessage())]


@pytest.fixture
def repo_at(tmp_path, lexical_embedder):
    def repo_at(records, **options):
        path = tmp_path / "memory.json"
        path.write_text(json.dumps(records), encoding="utf-8")
        return MemoryRepository(str(path), **options)

    return repo_at


@pytest.mark.parametrize("lazy_load", [False, True])
def test_file_store_reads_odd_fields_as_absent_and_writes_them_back(repo_at, caplog, lazy_load):
    # A lazy store reads the file again for every detail read, so its grid,
    # read record by record, is sampled in CI (make grids: whole).
    odd = odd_records(values_per_field=4 if lazy_load else None)
    stored = [good(n) for n in range(3)] + odd
    caplog.set_level(logging.WARNING)
    repo = repo_at(stored, lazy_load=lazy_load)
    listed = check_every_read(repo, odd)
    assert len(listed) == len(stored)
    warned = odd_warnings(caplog, FILE_LOGGER)
    # One warning per record read otherwise, naming the file and the record.
    assert len(warned) == len(set(warned)) and all(repo.memory_file in m for m in warned)
    changed = {r["id"] for r in odd if repo.get_memory_detail(r["id"]) != r}
    warned_ids = {m.split("record '")[1].split("'")[0] for m in warned}
    # Lazy mode reads (and so warns about) only the keys it keeps.
    assert warned_ids <= changed if lazy_load else warned_ids == changed

    # Writes (a save, a batch, a patch, a backfill) keep every record as it was read.
    assert repo.save(good(50, id="saved"))
    assert repo.save_batch([good(51, id="batched")]) == 1
    assert repo._backend.update("good-0", {"summary": "patched"})
    repo.backfill_embeddings()
    written = {r["id"]: r for r in json.load(open(repo.memory_file, encoding="utf-8"))}
    for record in odd:
        kept = {k: v for k, v in written[record["id"]].items() if k not in ("embedding", "embedding_identifier")}
        assert kept == {k: v for k, v in record.items() if k not in ("embedding", "embedding_identifier")}
    # A later load warns once more, no more; the backfill gave vectors to the
    # records whose vectors read as absent.
    caplog.clear()
    check_every_read(MemoryRepository(repo.memory_file, lazy_load=lazy_load), odd)
    again = odd_warnings(caplog, FILE_LOGGER)
    assert len(again) == len(set(again)) and set(again) <= set(warned)
    assert all("has embedding" in m for m in set(warned) - set(again))


def test_records_without_usable_id_are_passed_over_and_kept(repo_at, caplog):
    no_ids = [{"summary": "no id"}, {"id": None, "summary": "null id"}, {"id": 7}, {"id": True}, {"id": ["a"]}]
    stored = [no_ids[0], good(0), no_ids[1], no_ids[2], good(1), no_ids[3], good(2), no_ids[4]]
    caplog.set_level(logging.WARNING)
    repo = repo_at(stored)
    check_every_read(repo, [])
    assert sorted(r["id"] for r in repo.list_memories(limit=0)) == ["good-0", "good-1", "good-2"]
    assert repo.count_memories() == 3 and repo.get_stats()["total_memories"] == 3
    places = [m for m in caplog.messages if "has no usable id" in m]
    assert len(places) == 5 and all(repo.memory_file in m for m in places)
    assert "the record at place 3 of its list" in places[1]
    assert repo.save(good(3))
    assert repo.delete_memories(lambda r: r["id"] == "good-1", dry_run=False)["deleted"] == 1
    # Written back at their places in the list, as far as it reaches.
    written = json.load(open(repo.memory_file))
    assert [r for r in written if r in no_ids] == no_ids
    assert [r.get("id") for r in written] == [None, "good-0", None, 7, "good-2", True, "good-3", ["a"]]


NOT_RECORDS = [
    ("nulls", [None], [2]),
    ("texts, numbers, lists", ["x", 3, [good(9)], True], [2, 3, 4, 5]),
    ("first and last", [None, None], [1, 5]),
]


@pytest.mark.parametrize("bom", [False, True])
@pytest.mark.parametrize("case, entries, places", NOT_RECORDS, ids=[c for c, _, _ in NOT_RECORDS])
def test_entries_that_are_not_records_and_a_byte_order_mark(tmp_path, caplog, case, entries, places, bom):
    records = [good(n) for n in range(3)]
    listed = list(records)
    for place, entry in zip(places, entries if case != "first and last" else entries):
        listed.insert(place - 1, entry)
    if case == "texts, numbers, lists":
        listed = records[:1] + entries + records[1:]
    text = json.dumps(listed)
    path = tmp_path / "memory.json"
    path.write_bytes((b"\xef\xbb\xbf" if bom else b"") + text.encode())
    caplog.set_level(logging.WARNING)
    repo = MemoryRepository(str(path), enable_embeddings=False)
    assert sorted(r["id"] for r in repo.list_memories(limit=0)) == ["good-0", "good-1", "good-2"]
    warned = [m for m in caplog.messages if "are not records" in m]
    assert len(warned) == 1 and str(path) in warned[0]
    assert f"places {', '.join(map(str, places))} of its list" in warned[0]
    assert path.read_bytes().endswith(text.encode())  # reads change nothing
    assert repo.save(good(3)) and repo.save(good(4))
    kept = [n for n in os.listdir(tmp_path) if n.startswith("memory.json.not-records-")]
    assert len(kept) == 1  # kept aside once, as it was
    assert (tmp_path / kept[0]).read_bytes() == (b"\xef\xbb\xbf" if bom else b"") + text.encode()
    assert [r["id"] for r in json.load(open(path))] == ["good-0", "good-1", "good-2", "good-3", "good-4"]


def test_byte_order_mark_in_an_encrypted_store(tmp_path, monkeypatch):
    from korvel.utils.encryption import FileEncryptor

    key = FileEncryptor.generate_key()
    path = tmp_path / "memory.json"
    path.write_bytes(FileEncryptor(key=key).encrypt_text("\ufeff" + json.dumps([good(0)])))
    repo = MemoryRepository(str(path), enable_embeddings=False, encryption_key=key)
    assert [r["id"] for r in repo.list_memories()] == ["good-0"]


def test_lone_surrogates(repo_at, caplog):
    """Escapes read from the file are written back as the same escapes; a new
    record holding one is refused with the reason, naming the file."""
    stored = [good(0, summary="half \ud83e pair", tags=["\udc00"]), good(1, custom={"k\ud800": "\udfff"})]
    repo = repo_at(stored)
    before = open(repo.memory_file).read()
    assert "\\ud83e" in before
    assert repo.save(good(2)) is True
    assert toolserver.save_memory(repo, "deploy notes", None, None, None, None, None, None, None, None, None,
                                  None)["saved"] is True
    assert repo.save_batch([good(3)]) == 1
    assert repo.delete_memories(lambda r: r["id"] == "good-3", dry_run=False)["deleted"] == 1
    repo.backfill_embeddings()
    after = open(repo.memory_file, encoding="utf-8").read()
    for escape in ("\\ud83e", "\\udc00", "k\\ud800", "\\udfff"):
        assert escape in after
    assert [{k: v for k, v in r.items() if k != "embedding"} for r in json.loads(after)[:2]] == stored

    bad = [good(9, summary="lone \ud800"), good(9, tags=["ok", "\udc80"]), good(9, source={"author": "\udfff"}),
           {"summary": "fine", "extra": {"deep": ["\ud800"]}}]
    for record in bad:
        assert repo.save(dict(record)) is False
        reason = repo._last_save_error()
        assert isinstance(reason, UnicodeEncodeError) and repo.memory_file in str(reason)
        assert repo.save_batch([good(8), dict(record)]) == 0
    assert open(repo.memory_file, encoding="utf-8").read() == after
    with pytest.raises(UnicodeEncodeError, match=f"not written to memory file {repo.memory_file}"):
        toolserver.save_memory(repo, "lone \ud800", None, None, None, None, None, None, None, None, None, None)
    assert open(repo.memory_file, encoding="utf-8").read() == after


# TOON text another program wrote with JSON-style escapes of surrogates: in
# quoted strings (a value, an inline array, a key, a tabular row, a nested
# list; lower and upper case digits; a pair), beside an unquoted token and an
# escaped backslash, which keep the escape's text as it stands.
TOON_ESCAPES = """[3]:
  - id: a
    summary: "half \\ud83e pair"
    tags[2]: "\\udc00",plain
    note: lit\\ud800eral
    "k\\ud800": "\\ud83d\\ude00 whole"
    turns[2]{role,content}:
      user,"\\uDFFF upper"
      assistant,ok
  - id: b
    summary: "deploy \\\\ud800 backslash"
    extra:
      deep[1]: "\\udbff"
  - id: c
    summary: deploy pipeline retries
"""
TOON_READ = [
    {"id": "a", "summary": "half \ud83e pair", "tags": ["\udc00", "plain"], "note": "lit\\ud800eral",
     "k\ud800": "\U0001f600 whole", "turns": [{"role": "user", "content": "\udfff upper"},
                                            {"role": "assistant", "content": "ok"}]},
    {"id": "b", "summary": "deploy \\ud800 backslash", "extra": {"deep": ["\udbff"]}},
    {"id": "c", "summary": "deploy pipeline retries"},
]


@pytest.mark.parametrize("encrypted, lazy_load, blanks", [(False, False, 2), (True, False, 2), (False, True, 2),
                                                           (False, False, 4)])
def test_lone_surrogate_escapes_in_a_toon_store(tmp_path, lexical_embedder, encrypted, lazy_load, blanks):
    """TOON has no form for a lone surrogate: its escapes are read as JSON
    reads them, and written back as the same escapes in quoted strings."""
    from korvel.utils.encryption import FileEncryptor
    import toon_format

    key = FileEncryptor.generate_key() if encrypted else None
    path = tmp_path / "memory.toon"

    def text():
        return FileEncryptor(key=key).decrypt_text(path.read_bytes()) if key else path.read_text(encoding="utf-8")

    def without_vectors(records):
        return [{k: v for k, v in r.items() if k not in ("embedding", "embedding_identifier", "identifiers",
                                                           "embedding_calibration")} for r in records]

    # Another program may indent by another number of blanks a level.
    stored_text = "".join(" " * ((len(line) - len(line.lstrip(" "))) * blanks // 2) + line.lstrip(" ")
                          for line in TOON_ESCAPES.splitlines(keepends=True))
    path.write_bytes(FileEncryptor(key=key).encrypt_text(stored_text) if key else stored_text.encode())
    repo = MemoryRepository(str(path), encryption_key=key, lazy_load=lazy_load)
    assert [repo.get_memory_detail(r["id"]) for r in TOON_READ] == TOON_READ
    assert repo.save(good(0)) is True
    assert repo.save_batch([good(1), good(2)]) == 2
    assert repo.delete_memories(lambda r: r["id"] == "good-2", dry_run=False)["deleted"] == 1
    assert repo._backend.update("c", {"tags": ["deploy"]})
    repo.backfill_embeddings()
    written = text()
    for escape in ("\\ud83e", '"\\udc00"', '"k\\ud800"', '"\\udfff upper"', '"\\udbff"', "\\\\ud800"):
        assert escape in written
    with pytest.raises(toon_format.ToonDecodeError):
        toon_format.decode(written)  # for the format's own reader, as before
    stored = TOON_READ[:2] + [dict(TOON_READ[2], tags=["deploy"]), good(0), good(1)]
    reread = MemoryRepository(str(path), encryption_key=key, lazy_load=lazy_load)
    assert without_vectors([reread.get_memory_detail(r["id"]) for r in stored]) == stored
    assert [n for n in os.listdir(tmp_path) if "unreadable" in n] == []

    for record in (good(9, summary="lone \ud800"), good(9, tags=["\udc80"])):
        assert repo.save(record) is False and isinstance(repo._last_save_error(), UnicodeEncodeError)
    assert text() == written
    # Exports of such a store, and its conversion to JSON and back, keep them too.
    for name in ("export.toon", "export.json"):
        assert repo.export(str(tmp_path / name))
    assert '"\\udc00"' in (tmp_path / "export.toon").read_text(encoding="utf-8")
    assert json.loads((tmp_path / "export.json").read_text(encoding="utf-8")) == repo.memories
    repo.convert_storage_format("json")
    repo.convert_storage_format("toon", str(tmp_path / "again.toon"))
    again = MemoryRepository(str(tmp_path / "again.toon"), encryption_key=key)
    assert without_vectors([again.get_memory_detail(r["id"]) for r in stored]) == stored


def test_a_failure_after_the_write_does_not_deny_the_save(repo_at, caplog, monkeypatch):
    repo = repo_at([good(0)])
    repo._ensure_graph()
    graph = repo._conceptgraph

    def refuse(record):
        raise TypeError("the graph cannot take it")

    monkeypatch.setattr(graph, "add_conversation", refuse, raising=False)
    assert repo.save(good(1)) is True
    assert any("the write was made and stands" in m for m in caplog.messages)
    monkeypatch.undo()
    assert {h["memoria"]["id"] for h in repo.search("deploy pipeline", method="tags")} == {"good-0", "good-1"}


# --- PostgreSQL ---------------------------------------------------------------------------


def text_or_none(value):
    return value if isinstance(value, str) else None


def insert_rows(postgres, table, rows):
    """Rows as another program writes them: (id, tenant column, record as JSON
    text), the user and session columns from the record where it has them."""
    with psycopg.connect(postgres.dsn, autocommit=True) as other:
        for id, tenant, text in rows:
            record = json.loads(text)
            user = session = None
            if isinstance(record, dict):
                user = text_or_none(record.get("user_id"))
                source = record.get("source")
                session = text_or_none(source.get("session_id")) if isinstance(source, dict) else None
            other.execute(f"INSERT INTO {table} (id, tenant_id, user_id, session_id, record) "
                          "VALUES (%s, %s, %s, %s, %s)", (id, tenant, user, session, text))


def test_postgres_reads_odd_rows(postgres, pg_table, tmp_path, lexical_embedder, caplog):
    caplog.set_level(logging.WARNING)
    backend = PostgresVectorBackend(postgres.dsn, embedding_dim=WIDTH, table=pg_table, reset=True)
    repo = MemoryRepository(str(tmp_path / "pg.json"), embedding_dim=WIDTH, backend=backend)
    assert repo.save_batch([good(n) for n in range(3)]) == 3
    odd = [r for r in odd_records() if not (isinstance(r.get("embedding"), list) and r["embedding"])]
    rows = [(r["id"], "acme", json.dumps(r)) for r in odd]
    rows += [("null", "acme", "null"), ("list", "acme", "[1, 2]"), ("text", "acme", '"x"'),
             ("other-tenant", "acme", json.dumps(good(7, id="other-tenant", tenant_id="elsewhere"))),
             ("no-id", "acme", json.dumps({"summary": "deploy", "tags": ["deploy"]}))]
    insert_rows(postgres, pg_table, rows)
    listed = check_every_read(repo, odd, tenant_column="acme")
    # The row's columns decide: counted, listed and read alike.
    assert repo.count_memories(tenant_id="acme") == len(listed) + 3
    assert listed["other-tenant"]["tenant_id"] == "acme" and listed["no-id"]["id"] == "no-id"
    assert repo.get_memory_detail("null") is None and "list" not in listed
    passed = [m for m in caplog.messages if "holds no record" in m]
    assert len(passed) == 3 and all(pg_table in m for m in passed)
    warned = odd_warnings(caplog, PG_LOGGER)
    assert len(warned) == len(set(warned)) and all(pg_table in m for m in warned)
    # A save beside rows of JSON nulls answers that it saved, once.
    insert_rows(postgres, pg_table, [("nulls", "acme", json.dumps({k: None for k in ["id"] + FIELDS}))])
    assert repo.save(good(20)) is True
    assert toolserver.save_memory(repo, "deploy notes", ["deploy"], None, None, None, None, "acme", None, None,
                                  None, None)["saved"] is True
    check_every_read(repo, odd, tenant_column="acme")

    # Writes to rows another program wrote (a backfill, with and without
    # refresh; a patch) keep every member and the scope columns as stored.
    stored = {id: (tenant, text) for id, tenant, text in rows}
    assert repo.backfill_embeddings()["backfilled"] > 0
    assert repo._backend.update("other-tenant", {"valid_until": "2030-01-01T00:00:00"})
    assert repo.backfill_embeddings(refresh=True)["backfilled"] > 0
    vector_keys = {"embedding", "embedding_identifier", "identifiers", "embedding_calibration"}
    with psycopg.connect(postgres.dsn) as other:
        table = other.execute(f"SELECT id, tenant_id, record::text, embedding IS NOT NULL FROM {pg_table}").fetchall()
    changed, embedded = {}, set()
    for id, tenant, text, has_vector in table:
        if id not in stored:
            continue
        record, was = json.loads(text), json.loads(stored[id][1])
        if isinstance(was, dict):
            was = {k: v for k, v in was.items() if k not in vector_keys}
            record = {k: v for k, v in record.items() if k not in vector_keys}
            if id == "other-tenant":
                was["valid_until"] = "2030-01-01T00:00:00"
        if (tenant, record) != (stored[id][0], was):
            changed[id] = (tenant, record)
        if has_vector:
            embedded.add(id)
    assert changed == {}
    assert {"other-tenant", "no-id"} <= embedded and "null" not in embedded
    assert "other-tenant" in {r["id"] for r in repo.list_memories(tenant_id="acme", limit=0)}


def only_warnings(stderr):
    """The hook reports the store's warnings about the records it read, and no failure."""
    lines = stderr.decode().splitlines()
    return all(("reads take" in line or "reads pass" in line or "kept it as it was" in line) for line in lines)


def test_agent_hooks_over_odd_records(tmp_path):
    """The prompt hook recalls and the stop hook saves beside records of every odd shape."""
    from hook_process import HookRunner

    tenant, project = "claude-project-billing", "/home/dev/billing"
    hook = HookRunner(tmp_path)
    path = tmp_path / "memory.json"
    hook.env["MEMORY_FILE"] = str(path)
    odd = [dict(r, tenant_id=tenant, summary="invoice totals note") if "summary" != f else dict(r, tenant_id=tenant)
           for r, f in zip(odd_records(), [f for f in FIELDS for _ in ODD_VALUES]) if f != "tenant_id"]
    fine = good(0, tenant_id=tenant, summary="Invoice totals fixed by rounding per line", tags=["invoice", "totals"],
                created_at="2024-05-02T09:00:00")
    lone = good(1, id="lone", tenant_id=tenant, summary="invoice totals, half \ud83e pair")
    stored = [fine] + odd + [lone, None, {"summary": "no id"}]
    path.write_text(json.dumps(stored), encoding="utf-8")
    prompt = {"session_id": "abc", "transcript_path": "/unused.jsonl", "cwd": project, "permission_mode": "default",
              "hook_event_name": "UserPromptSubmit", "prompt": "How do we fix the invoice totals in billing?"}
    done = hook.run("user-prompt-submit", prompt)
    assert done.returncode == 0 and only_warnings(done.stderr)
    assert "- [2024-05-02] Invoice totals fixed by rounding per line" in done.stdout.decode()

    transcript = tmp_path / "c-1.jsonl"
    lines = [{"type": kind, "uuid": "u", "sessionId": "c-1", "cwd": project,
              "message": {"role": kind, "content": text}}
             for kind, text in (("user", "Fix the invoice totals"), ("assistant", "Rounded per line"))]
    transcript.write_text("".join(json.dumps(line) + "\n" for line in lines), encoding="utf-8")
    done = hook.run("stop", {"session_id": "c-1", "transcript_path": str(transcript), "cwd": project,
                             "hook_event_name": "Stop", "stop_hook_active": False})
    assert done.returncode == 0 and only_warnings(done.stderr)
    written = json.loads(path.read_text(encoding="utf-8"))
    assert written[:len(odd) + 2] == [fine] + odd + [lone] and {"summary": "no id"} in written
    assert "half \\ud83e pair" in path.read_text(encoding="utf-8")
    assert [r["id"] for r in written if isinstance(r.get("id"), str) and r["id"].startswith("claude-session")]


@pytest.mark.parametrize("lazy_load", [False, True])
def test_another_programs_change_to_an_odd_field_is_taken_in(repo_at, lazy_load):
    repo = repo_at([good(0, tags="first"), good(1, source={"author": 5, "origin": "x"})], lazy_load=lazy_load)
    assert repo.list_memories(limit=0)
    changed = [good(0, tags="second"), good(1, source={"author": 6, "origin": "x"})]
    with open(repo.memory_file, "w", encoding="utf-8") as f:  # another program, the same size
        json.dump(changed, f)
    assert repo.save(good(2))
    written = json.load(open(repo.memory_file, encoding="utf-8"))
    assert [{k: v for k, v in r.items() if k != "embedding"} for r in written[:2]] == changed
