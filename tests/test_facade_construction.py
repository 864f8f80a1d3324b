"""Korvel construction: configuration, backend choice, repository settings,
agent, the read-only properties and what loading and building cost."""

import importlib.util
import os
import subprocess
import sys

import pytest

import korvel.core.korvel as facade_module
from korvel.core.agent import KnowledgeAgent
from korvel.core.config import MemoryConfig
from korvel.core.korvel import Korvel
from korvel.memory.backends.base import match_tenant
from korvel.memory.backends.filestore import FileStorageBackend

from facade_fakes import clean_env, make_facade, record  # noqa: F401 (fixtures)

SQLSTORE_BUILT = importlib.util.find_spec("korvel.memory.backends.sqlstore") is not None
UNREACHABLE_DSN = "postgresql://korvel@127.0.0.1:1/korvel?connect_timeout=2"


@pytest.mark.parametrize("backend", [None, "", "file", "FILE", "File"])
def test_file_backend_names(make_facade, backend):
    kv = make_facade(storage_backend=backend)
    assert isinstance(kv.repository._backend, FileStorageBackend)


@pytest.mark.parametrize(
    "backend, dsn, message",
    [
        (" file", None, "Unknown KORVEL_STORAGE_BACKEND ' file'; expected 'file' or 'postgres'."),
        ("http", "postgresql://db", "Unknown KORVEL_STORAGE_BACKEND 'http'; expected 'file' or 'postgres'."),
        ("Postgres", None, "KORVEL_STORAGE_BACKEND=postgres requires KORVEL_POSTGRES_DSN to be set."),
        ("postgres", "", "KORVEL_STORAGE_BACKEND=postgres requires KORVEL_POSTGRES_DSN to be set."),
    ],
)
def test_refused_backend_settings(make_facade, backend, dsn, message):
    with pytest.raises(ValueError) as caught:
        make_facade(storage_backend=backend, postgres_dsn=dsn)
    assert str(caught.value) == message


def test_backend_setting_that_is_not_text(make_facade):
    with pytest.raises(AttributeError):
        make_facade(storage_backend=5)


@pytest.fixture
def nothing_else_built(monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("built after a failed backend")

    monkeypatch.setattr(facade_module, "MemoryRepository", refuse)
    monkeypatch.setattr(facade_module, "KnowledgeAgent", refuse)


@pytest.mark.skipif(SQLSTORE_BUILT, reason="the PostgreSQL backend is built")
def test_postgres_without_its_module_is_an_import_error(make_facade, nothing_else_built):
    with pytest.raises(ImportError, match="PostgresVectorBackend is not available"):
        make_facade(storage_backend="postgres", postgres_dsn=UNREACHABLE_DSN, embedding_dim=8)


@pytest.mark.skipif(not SQLSTORE_BUILT, reason="the PostgreSQL backend is not built")
def test_postgres_server_errors_reach_the_caller(make_facade, nothing_else_built):
    with pytest.raises(TypeError, match="embedding_dim"):
        make_facade(storage_backend="postgres", postgres_dsn=UNREACHABLE_DSN, embedding_dim=None)
    with pytest.raises(Exception) as caught:
        make_facade(storage_backend="postgres", postgres_dsn=UNREACHABLE_DSN, embedding_dim=8)
    assert not isinstance(caught.value, (ImportError, AssertionError))


class ListBackend:
    """The smallest storage backend: records in a list, no vectors."""

    def __init__(self):
        self.records = []

    def add(self, data):
        self.records.append(data)

    def add_batch(self, records):
        self.records.extend(records)
        return len(records)

    def get(self, memory_id):
        return next((r for r in self.records if r.get("id") == memory_id), None)

    def update(self, memory_id, fields):
        found = self.get(memory_id)
        if found is not None:
            found.update(fields)
        return found is not None

    def delete(self, memory_id):
        before = len(self.records)
        self.records = [r for r in self.records if r.get("id") != memory_id]
        return len(self.records) < before

    def vector_search(self, *args, **kwargs):
        return []

    def all_records(self, *, user_id=None, session_id=None, tenant_id=None):
        return [r for r in self.records if match_tenant(r, user_id, session_id, tenant_id)]

    def stats(self, *, user_id=None, session_id=None, tenant_id=None):
        return {"count": len(self.all_records(user_id=user_id, session_id=session_id, tenant_id=tenant_id))}

    def clear(self, user_id=None, session_id=None, tenant_id=None):
        self.records.clear()

    def convert_storage_format(self, new_format, new_file=None):
        return None


def test_derived_class_supplies_its_backend(tmp_path, clean_env):
    class ListKorvel(Korvel):
        def _build_backend(self):
            self.seen_config = self.config
            return ListBackend()

    config = MemoryConfig(memory_file=str(tmp_path / "unused.json"))
    kv = ListKorvel(config)
    assert kv.seen_config is config
    assert kv.save_memory(record("deploys use blue-green", "acme", tags=["deploy"]))
    assert [r["summary"] for r in kv.repository._backend.records] == ["deploys use blue-green"]
    assert kv.memory_count == 1
    assert kv.search("deploy", tenant_id="acme")[0]["memoria"]["tenant_id"] == "acme"
    assert not (tmp_path / "unused.json").exists()


def test_configuration_reaches_repository_and_agent(make_facade):
    kv = make_facade(background_memory_limit=7, background_memory_threshold=0.45, model="m-1",
                     debug=True, output_format="text", tenant_id="acme")
    repo = kv.repository
    assert (repo.memory_limit, repo.threshold, repo.debug, repo.output_format) == (7, 0.45, True, "text")
    assert repo.embedding_generator is None
    assert isinstance(kv.agent, KnowledgeAgent)
    assert (kv.agent.model, kv.agent.name) == ("m-1", "Korvel Knowledge Assistant")
    kv.config.tenant_id = "other"
    assert kv.config.tenant_id == "other" and kv.agent.model == "m-1"


@pytest.mark.parametrize("given", [(), (None,), (0,)])
def test_missing_or_false_configuration_comes_from_the_environment(tmp_path, clean_env, given):
    clean_env.setenv("MEMORY_FILE", str(tmp_path / "env.json"))
    clean_env.setenv("KORVEL_TENANT_ID", "from-env")
    kv = Korvel(*given)
    assert isinstance(kv.config, MemoryConfig)
    assert kv.config.tenant_id == "from-env"
    assert kv.repository.memory_file.endswith("env.json")


def test_properties_are_read_only_and_live(make_facade):
    kv = make_facade(tenant_id="acme")
    assert kv.memory_count == 0
    assert kv.graph is kv.graph is kv.repository.conceptgraph
    kv.save_memory(record("first", "elsewhere"))
    kv.repository.save(record("second"))
    assert kv.memory_count == 2
    for name in ("repository", "agent", "graph", "memory_count"):
        with pytest.raises(AttributeError):
            setattr(kv, name, None)


def test_loading_and_building_leave_optional_parts_unloaded(tmp_path, clean_env):
    code = (
        "import sys\n"
        "from korvel.core.korvel import Korvel, logger\n"
        "from korvel.core.config import MemoryConfig\n"
        f"kv = Korvel(MemoryConfig(memory_file={str(tmp_path / 'm.json')!r}))\n"
        "assert logger.name == 'korvel.core.korvel'\n"
        "loaded = [m for m in ('httpx', 'korvel.memory.backends.sqlstore') if m in sys.modules]\n"
        "assert not loaded, loaded\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, env=dict(os.environ))
