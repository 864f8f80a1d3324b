"""A memory file another program rewrote in its own layout (an editor's line
endings, indentation or key order): the next store reads every record, one
that read the file before takes the change in, and the next write keeps them
all, with nothing set aside."""

import json
import re

import pytest

from korvel.memory.repository import MemoryRepository

RECORDS = [
    {"id": "a1", "summary": "Billing deploys use blue-green rollout", "tags": ["deploy", "billing"],
     "entities": ["billing-api"], "key_points": ["a, b", "c: d"], "meta": {"k": {"z": 1}}},
    {"id": "a2", "summary": "Database migrations run at night", "tags": ["db"], "entities": ["postgres"]},
]


def reindent(text, unit):
    """Each line's leading blanks, two a level, as `unit` a level."""
    return re.sub(r"(?m)^((?:  )+)", lambda m: unit * (len(m.group(1)) // 2), text)


EDITS = {
    "json": {
        "crlf": lambda t: t.replace("\n", "\r\n") + "\r\n",
        "minified": lambda t: json.dumps(json.loads(t), separators=(",", ":")),
        "tabs, sorted keys": lambda t: json.dumps(json.loads(t), indent="\t", sort_keys=True),
        "keys reversed": lambda t: json.dumps([dict(reversed(r.items())) for r in json.loads(t)]),
    },
    "toon": {
        "crlf": lambda t: t.replace("\n", "\r\n"),
        "four blanks": lambda t: reindent(t, "    "),
        "three blanks, crlf": lambda t: reindent(t, "   ").replace("\n", "\r\n"),
        "one blank": lambda t: reindent(t, " "),
        "tabs": lambda t: reindent(t, "\t"),
    },
}


@pytest.mark.parametrize("fmt, edit", [(fmt, edit) for fmt, edits in EDITS.items() for edit in edits])
def test_a_file_rewritten_in_another_layout_keeps_its_records(tmp_path, fmt, edit):
    path = tmp_path / f"memories.{fmt}"
    server = MemoryRepository(memory_file=str(path), enable_embeddings=False, storage_format=fmt)
    for record in RECORDS:
        assert server.save(dict(record))
    text = path.read_text(encoding="utf-8")
    edited = EDITS[fmt][edit](text)
    assert edited != text
    path.write_bytes(edited.encode("utf-8"))

    fresh = MemoryRepository(memory_file=str(path), enable_embeddings=False, storage_format=fmt)
    assert [(r["id"], r.get("key_points"), r.get("meta")) for r in fresh.list_memories()][::-1] == [
        (r["id"], r.get("key_points"), r.get("meta")) for r in RECORDS]
    assert fresh.get_memory_detail("a1")["tags"] == ["deploy", "billing"]
    assert server.save({"id": "a3", "summary": "saved after the edit"})
    stored = MemoryRepository(memory_file=str(path), enable_embeddings=False, storage_format=fmt)
    assert sorted(r["id"] for r in stored.list_memories()) == ["a1", "a2", "a3"]
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([path.name, path.name + ".lock"])
