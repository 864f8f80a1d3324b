"""The store from the environment and the per-call settings readers."""

import os
import subprocess
import sys
import textwrap
import types

import pytest

import korvel.memory.backends as backends
import korvel.toolserver as ts
from korvel.utils.encryption import FileEncryptor

STORE_VARIABLES = ["KORVEL_STORAGE_BACKEND", "KORVEL_POSTGRES_DSN", "KORVEL_EMBEDDING_DIM", "ENABLE_EMBEDDINGS",
                   "MEMORY_FILE", "OPENAI_EMBEDDING_MODEL", "BACKGROUND_MEMORY_LIMIT", "BACKGROUND_MEMORY_THRESHOLD",
                   "STORAGE_FORMAT", "KORVEL_ENCRYPTION_KEY", "PRESERVE_IDENTIFIERS", "IDENTIFIER_REGEX",
                   "KORVEL_EMBEDDING_PROVIDER", "OPENAI_API_KEY", "AZURE_OPENAI_API_KEY", "AZURE_FOUNDRY_KEY",
                   "GOOGLE_API_KEY", "GEMINI_API_KEY", "KORVEL_MAX_MEMORIES_PER_TENANT", "KORVEL_RATE_LIMIT_PER_MIN",
                   "KORVEL_TENANT_ID"]


@pytest.fixture
def env(monkeypatch):
    for name in STORE_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


class Recorder:
    """Stands in for a constructor and keeps the keywords it was given."""

    calls = []

    def __init__(self, **kwargs):
        type(self).calls.append(kwargs)
        self.kwargs = kwargs


@pytest.fixture
def recorded(env):
    class Repository(Recorder):
        calls = []

        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            self.memory_file = os.path.abspath(kwargs["memory_file"])
    env.setattr(ts, "MemoryRepository", Repository)
    return Repository


def test_defaults_build_a_file_repository_with_exactly_ten_keywords(recorded):
    ts.build_repository()
    assert recorded.calls == [{
        "memory_file": "korvel_memory.json", "embedding_model": "text-embedding-3-small",
        "enable_embeddings": False, "memory_limit": 5, "threshold": 0.3, "storage_format": "json",
        "encryption_key": None, "preserve_identifiers": False, "identifier_regex": None, "backend": None}]
    assert list(recorded.calls[0]) == ["memory_file", "embedding_model", "enable_embeddings", "memory_limit",
                                       "threshold", "storage_format", "encryption_key", "preserve_identifiers",
                                       "identifier_regex", "backend"]


def test_values_are_passed_as_set(recorded, env, tmp_path):
    key = FileEncryptor.generate_key()
    memory_file = str(tmp_path / "new" / "m.json")
    for name, value in {"MEMORY_FILE": memory_file, "OPENAI_EMBEDDING_MODEL": "m2", "BACKGROUND_MEMORY_LIMIT": " 7 ",
                        "BACKGROUND_MEMORY_THRESHOLD": "0.5", "STORAGE_FORMAT": "TOON", "KORVEL_ENCRYPTION_KEY": key,
                        "PRESERVE_IDENTIFIERS": "TrUe", "IDENTIFIER_REGEX": r"[A-Z]+-\d+"}.items():
        env.setenv(name, value)
    ts.build_repository()
    assert recorded.calls[-1] == {
        "memory_file": memory_file, "embedding_model": "m2", "enable_embeddings": False, "memory_limit": 7,
        "threshold": 0.5, "storage_format": "TOON", "encryption_key": key, "preserve_identifiers": True,
        "identifier_regex": r"[A-Z]+-\d+", "backend": None}
    assert (tmp_path / "new").is_dir()


def test_the_memory_files_folder_is_made_at_start_or_named_in_one_line(env, tmp_path):
    env.setenv("ENABLE_EMBEDDINGS", "false")
    env.setenv("MEMORY_FILE", str(tmp_path / "first" / "start" / "m.json"))
    assert ts.save_memory(ts.build_repository(), "A fact")["saved"] is True
    (tmp_path / "a-file").write_text("")
    env.setenv("MEMORY_FILE", str(tmp_path / "a-file" / "m.json"))
    with pytest.raises(NotADirectoryError, match="a part of its path is a file, not a folder"):
        ts.build_repository()


@pytest.mark.parametrize("key", ["k-secret", "A" * 44, "k\udc80-secret"])
def test_a_memory_file_key_that_is_no_fernet_key_is_named_by_its_variable(recorded, env, key):
    env.setenv("KORVEL_ENCRYPTION_KEY", key)
    with pytest.raises(ValueError) as err:
        ts.build_repository()
    assert str(err.value) == ("KORVEL_ENCRYPTION_KEY holds no usable key: Fernet key must be 32 url-safe "
                              "base64-encoded bytes.")
    assert recorded.calls == []


@pytest.mark.parametrize("name, message", [
    (" file", "Unknown KORVEL_STORAGE_BACKEND ' file'; expected 'file', 'postgres' or 'http'."),
    ("", "Unknown KORVEL_STORAGE_BACKEND ''; expected 'file', 'postgres' or 'http'."),
    ("Sqlite", "Unknown KORVEL_STORAGE_BACKEND 'sqlite'; expected 'file', 'postgres' or 'http'."),
])
def test_unknown_backends_are_refused_before_anything_loads(recorded, env, name, message):
    env.setenv("KORVEL_STORAGE_BACKEND", name)
    with pytest.raises(ValueError) as err:
        ts.build_repository()
    assert str(err.value) == message
    assert recorded.calls == []


@pytest.mark.parametrize("dsn", [None, ""])
def test_postgres_needs_a_connection_string(env, dsn):
    env.setenv("KORVEL_STORAGE_BACKEND", "POSTGRES")
    if dsn is not None:
        env.setenv("KORVEL_POSTGRES_DSN", dsn)
    with pytest.raises(ValueError, match=r"^KORVEL_STORAGE_BACKEND=postgres requires KORVEL_POSTGRES_DSN to be set\.$"):
        ts.build_repository()


def test_postgres_backend_comes_through_the_backends_package_and_is_handed_to_the_repository(recorded, env):
    class Backend(Recorder):
        calls = []
    env.setitem(vars(backends), "PostgresVectorBackend", Backend)
    env.setenv("KORVEL_STORAGE_BACKEND", "postgres")
    env.setenv("KORVEL_POSTGRES_DSN", "postgresql://u@localhost/db")
    ts.build_repository()
    assert Backend.calls == [{"dsn": "postgresql://u@localhost/db", "embedding_dim": 1536}]
    assert isinstance(recorded.calls[0]["backend"], Backend)

    env.setenv("KORVEL_EMBEDDING_DIM", "768x")
    with pytest.raises(ValueError, match="^KORVEL_EMBEDDING_DIM must be an integer, got '768x'$"):
        ts.build_repository()
    assert len(Backend.calls) == 1


def test_only_the_postgres_backend_loads_its_module(tmp_path):
    code = textwrap.dedent("""
        import os, sys
        import korvel.toolserver as ts
        ts.build_repository()
        print("korvel.memory.backends.sqlstore" in sys.modules)
        os.environ.update(KORVEL_STORAGE_BACKEND="postgres", KORVEL_POSTGRES_DSN="postgresql://u@127.0.0.1:1/db")
        try:
            ts.build_repository()
        except ImportError as exc:  # a build without the PostgreSQL module
            print("ImportError", "PostgresVectorBackend" in str(exc))
        except Exception:  # the module loaded and found no server on the closed port
            print("loaded", "korvel.memory.backends.sqlstore" in sys.modules)
    """)
    env = {k: v for k, v in os.environ.items() if not k.startswith("KORVEL_")}
    env.update(MEMORY_FILE=str(tmp_path / "m.json"), ENABLE_EMBEDDINGS="false")
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    lines = result.stdout.splitlines()
    assert lines[0] == "False" and lines[1] in ("ImportError True", "loaded True"), result.stderr


def test_http_backend_reads_nothing_else(recorded, env):
    remote = types.ModuleType("korvel.memory.remote")
    client = object()
    remote.build_remote_client = lambda: client
    env.setitem(sys.modules, "korvel.memory.remote", remote)
    env.setenv("KORVEL_STORAGE_BACKEND", "HTTP")
    env.setenv("BACKGROUND_MEMORY_LIMIT", "five")
    env.setenv("BACKGROUND_MEMORY_THRESHOLD", "high")
    env.setenv("MEMORY_FILE", "../../etc/m.json")
    assert ts.build_repository() is client
    assert recorded.calls == []


@pytest.mark.parametrize("variable, value, text", [
    ("BACKGROUND_MEMORY_THRESHOLD", "high", "BACKGROUND_MEMORY_THRESHOLD must be a number, got 'high'"),
    ("BACKGROUND_MEMORY_THRESHOLD", "nan", "BACKGROUND_MEMORY_THRESHOLD must be a finite number, got 'nan'"),
    ("BACKGROUND_MEMORY_THRESHOLD", "-inf", "BACKGROUND_MEMORY_THRESHOLD must be a finite number, got '-inf'"),
    ("BACKGROUND_MEMORY_THRESHOLD", "1e999", "BACKGROUND_MEMORY_THRESHOLD must be a finite number, got '1e999'"),
    ("BACKGROUND_MEMORY_LIMIT", "5.0", "BACKGROUND_MEMORY_LIMIT must be an integer, got '5.0'"),
    ("BACKGROUND_MEMORY_LIMIT", "", "BACKGROUND_MEMORY_LIMIT must be an integer, got ''"),
    ("BACKGROUND_MEMORY_LIMIT", " -1", "BACKGROUND_MEMORY_LIMIT must be zero or a positive integer, got ' -1'"),
])
def test_malformed_numbers_stop_the_build_naming_their_variable(recorded, env, variable, value, text):
    env.setenv(variable, value)
    with pytest.raises(ValueError) as err:
        ts.build_repository()
    assert str(err.value) == text
    assert recorded.calls == []


@pytest.mark.parametrize("variables, enabled", [
    ({"ENABLE_EMBEDDINGS": "TRUE"}, True),
    ({"ENABLE_EMBEDDINGS": " true", "OPENAI_API_KEY": "sk"}, False),
    ({"ENABLE_EMBEDDINGS": "1", "OPENAI_API_KEY": "sk"}, False),
    ({"ENABLE_EMBEDDINGS": "", "OPENAI_API_KEY": "sk"}, False),
    ({}, False),
    ({"KORVEL_EMBEDDING_PROVIDER": "Local"}, True),
    ({"KORVEL_EMBEDDING_PROVIDER": "LEXICAL"}, True),
    ({"KORVEL_EMBEDDING_PROVIDER": "google", "OPENAI_API_KEY": "sk"}, False),
    ({"KORVEL_EMBEDDING_PROVIDER": "gemini", "GEMINI_API_KEY": "g"}, True),
    ({"KORVEL_EMBEDDING_PROVIDER": " local"}, False),
    ({"KORVEL_EMBEDDING_PROVIDER": " local", "AZURE_OPENAI_API_KEY": "az"}, True),
    ({"OPENAI_API_KEY": ""}, False),
    ({"AZURE_FOUNDRY_KEY": "f"}, True),
])
def test_embedding_switch_and_readiness(recorded, env, variables, enabled):
    for name, value in variables.items():
        env.setenv(name, value)
    ts.build_repository()
    assert recorded.calls[-1]["enable_embeddings"] is enabled
    if "ENABLE_EMBEDDINGS" not in variables:
        assert ts._embedding_provider_ready() is enabled


@pytest.mark.parametrize("value, expected", [("1", False), ("true", True), ("TRUE", True), ("yes", False)])
def test_identifier_switch(recorded, env, value, expected):
    env.setenv("PRESERVE_IDENTIFIERS", value)
    ts.build_repository()
    assert recorded.calls[-1]["preserve_identifiers"] is expected


@pytest.mark.parametrize("reader, variable", [(ts._max_memories_per_tenant, "KORVEL_MAX_MEMORIES_PER_TENANT"),
                                              (ts._rate_limit_per_min, "KORVEL_RATE_LIMIT_PER_MIN")])
def test_quota_and_rate_readers(env, reader, variable):
    assert reader() == 0
    for value, expected in [(" 25 ", 25), ("", 0), ("   ", 0), ("-5", -5), ("+3", 3)]:
        env.setenv(variable, value)
        assert reader() == expected
    env.setenv(variable, "2.5")
    with pytest.raises(ValueError, match=f"^{variable} must be an integer, got '2.5'$"):
        reader()


def test_default_tenant_is_returned_as_set(env):
    assert ts._default_tenant() is None
    env.setenv("KORVEL_TENANT_ID", "  team ")
    assert ts._default_tenant() == "  team "
    env.setenv("KORVEL_TENANT_ID", "")
    assert ts._default_tenant() == ""


def test_a_real_file_store_is_built(env, tmp_path):
    env.setenv("MEMORY_FILE", str(tmp_path / "m.json"))
    repo = ts.build_repository()
    assert type(repo).__name__ == "MemoryRepository"
    assert repo.enable_embeddings is False
