import dataclasses
import os
import re

import pytest

from korvel.core.config import DEFAULT_IDENTIFIER_REGEX, GraphWeights, MemoryConfig
from korvel.utils.encryption import FileEncryptor

SHARED = {"MEMORY_FILE", "STORAGE_FORMAT", "ENABLE_EMBEDDINGS", "PRESERVE_IDENTIFIERS",
          "IDENTIFIER_REGEX", "OPENAI_EMBEDDING_MODEL", "BACKGROUND_MEMORY_LIMIT",
          "BACKGROUND_MEMORY_THRESHOLD"}


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in list(os.environ):
        if name in SHARED or name.startswith(("KORVEL_", "OPENAI_", "AZURE_", "GOOGLE_", "GEMINI_")):
            monkeypatch.delenv(name)


def test_from_env_defaults():
    config = MemoryConfig.from_env()
    assert config == MemoryConfig()
    assert dataclasses.asdict(config) == {
        "storage_backend": "file", "postgres_dsn": None, "embedding_dim": None,
        "memory_file": "korvel_memory.json", "embedding_model": "text-embedding-3-small",
        "enable_embeddings": False, "debug": False, "preserve_identifiers": False,
        "background_memory_limit": 5, "background_memory_threshold": 0.3,
        "storage_format": "json", "output_format": "json", "encryption_key": None,
        "identifier_regex": None, "graph_weights": dataclasses.asdict(GraphWeights()),
        "model": "gpt-4o-mini", "tenant_id": None, "background_memory_method": "graph",
        "background_memory_enabled": True,
    }
    assert len(dataclasses.fields(MemoryConfig)) == 19


@pytest.mark.parametrize(
    "variable, value, field, expected",
    [
        ("KORVEL_STORAGE_BACKEND", "Postgres", "storage_backend", "Postgres"),
        ("KORVEL_STORAGE_BACKEND", "", "storage_backend", ""),
        ("KORVEL_POSTGRES_DSN", "postgresql://u:p@db/k", "postgres_dsn", "postgresql://u:p@db/k"),
        ("KORVEL_EMBEDDING_DIM", " 768 ", "embedding_dim", 768),
        ("MEMORY_FILE", "/data/m.toon", "memory_file", "/data/m.toon"),
        ("OPENAI_EMBEDDING_MODEL", "text-embedding-3-large", "embedding_model", "text-embedding-3-large"),
        ("ENABLE_EMBEDDINGS", "TRUE", "enable_embeddings", True),
        ("ENABLE_EMBEDDINGS", " true", "enable_embeddings", False),
        ("ENABLE_EMBEDDINGS", "1", "enable_embeddings", False),
        ("KORVEL_DEBUG", "True", "debug", True),
        ("PRESERVE_IDENTIFIERS", "tRuE", "preserve_identifiers", True),
        ("PRESERVE_IDENTIFIERS", "yes", "preserve_identifiers", False),
        ("BACKGROUND_MEMORY_LIMIT", "12", "background_memory_limit", 12),
        ("BACKGROUND_MEMORY_THRESHOLD", "0.55", "background_memory_threshold", 0.55),
        ("STORAGE_FORMAT", "TOON", "storage_format", "TOON"),
        ("KORVEL_OUTPUT_FORMAT", "text", "output_format", "text"),
        ("KORVEL_ENCRYPTION_KEY", "", "encryption_key", ""),
        ("IDENTIFIER_REGEX", r"\bT-\d+\b", "identifier_regex", r"\bT-\d+\b"),
        ("IDENTIFIER_REGEX", "", "identifier_regex", ""),
        ("KORVEL_MODEL", "gpt-4.1", "model", "gpt-4.1"),
        ("KORVEL_TENANT_ID", " team-a ", "tenant_id", " team-a "),
        ("KORVEL_TENANT_ID", "", "tenant_id", ""),
        ("KORVEL_BACKGROUND_MEMORY_METHOD", "hybrid", "background_memory_method", "hybrid"),
        ("KORVEL_BACKGROUND_MEMORY", "false", "background_memory_enabled", False),
        ("KORVEL_BACKGROUND_MEMORY", "", "background_memory_enabled", False),
    ],
)
def test_from_env_reads_each_variable(monkeypatch, variable, value, field, expected):
    monkeypatch.setenv(variable, value)
    assert getattr(MemoryConfig.from_env(), field) == expected


@pytest.mark.parametrize(
    "settings, enabled",
    [
        ({}, False),
        ({"KORVEL_EMBEDDING_PROVIDER": "local"}, True),
        ({"OPENAI_API_KEY": "sk"}, True),
        ({"KORVEL_EMBEDDING_PROVIDER": "google", "OPENAI_API_KEY": "sk"}, False),
        # an explicit switch wins over readiness, both ways
        ({"ENABLE_EMBEDDINGS": "", "OPENAI_API_KEY": "sk"}, False),
        ({"ENABLE_EMBEDDINGS": "true"}, True),
    ],
)
def test_embeddings_switch_follows_provider_readiness_when_unset(monkeypatch, settings, enabled):
    for key, value in settings.items():
        monkeypatch.setenv(key, value)
    assert MemoryConfig.from_env().enable_embeddings is enabled


@pytest.mark.parametrize(
    "settings, width",
    [
        ({"KORVEL_STORAGE_BACKEND": "POSTGRES"}, 1536),
        ({"KORVEL_STORAGE_BACKEND": "postgres", "KORVEL_EMBEDDING_DIM": "384"}, 384),
        ({"KORVEL_STORAGE_BACKEND": "file"}, None),
    ],
)
def test_postgres_gets_a_column_width(monkeypatch, settings, width):
    for key, value in settings.items():
        monkeypatch.setenv(key, value)
    assert MemoryConfig.from_env().embedding_dim == width


@pytest.mark.parametrize(
    "variable, value",
    [("KORVEL_EMBEDDING_DIM", "wide"), ("KORVEL_EMBEDDING_DIM", ""),
     ("BACKGROUND_MEMORY_LIMIT", "2.5"), ("BACKGROUND_MEMORY_LIMIT", "-1"), ("BACKGROUND_MEMORY_THRESHOLD", "high"),
     ("BACKGROUND_MEMORY_THRESHOLD", "nan"), ("BACKGROUND_MEMORY_THRESHOLD", " -Infinity"),
     ("BACKGROUND_MEMORY_THRESHOLD", "1e400")],
)
def test_malformed_numbers_name_their_variable(monkeypatch, variable, value):
    monkeypatch.setenv(variable, value)
    with pytest.raises(ValueError, match=f"{variable} must be"):
        MemoryConfig.from_env()


def test_secrets_stay_out_of_the_repr(monkeypatch):
    key = FileEncryptor.generate_key()
    monkeypatch.setenv("KORVEL_ENCRYPTION_KEY", key)
    monkeypatch.setenv("KORVEL_POSTGRES_DSN", "postgresql://app:hunter2@db/korvel")
    config = MemoryConfig.from_env()
    assert config.encryption_key == key
    assert key not in repr(config) and "hunter2" not in repr(config)


@pytest.mark.parametrize("value", ["fernet-key-material", " ", "é" * 44])
def test_a_key_that_is_no_fernet_key_names_its_variable_never_the_value(monkeypatch, value):
    monkeypatch.setenv("KORVEL_ENCRYPTION_KEY", value)
    with pytest.raises(ValueError) as err:
        MemoryConfig.from_env()
    assert str(err.value) == "KORVEL_ENCRYPTION_KEY holds no usable key: Fernet key must be 32 url-safe " \
                             "base64-encoded bytes."


def test_config_is_mutable_and_truthy():
    config = MemoryConfig()
    config.tenant_id = "team-b"
    assert config and config.tenant_id == "team-b"


def test_graph_weights():
    weights = GraphWeights()
    values = dataclasses.asdict(weights)
    assert list(values) == ["similarity_threshold", "tag_weight", "entity_weight", "key_point_weight",
                            "embedding_weight", "score_concept_weight", "score_density_weight",
                            "score_temporal_weight"]
    assert all(isinstance(v, float) for v in values.values())
    assert GraphWeights(tag_weight=2).tag_weight == 2
    with pytest.raises(dataclasses.FrozenInstanceError):
        weights.tag_weight = 3.0


@pytest.mark.parametrize("value", ["1.0", None, True])
def test_graph_weights_must_be_numbers(value):
    with pytest.raises(TypeError, match="GraphWeights.entity_weight must be a real number"):
        GraphWeights(entity_weight=value)


IDENTIFIER = re.compile(DEFAULT_IDENTIFIER_REGEX)


@pytest.mark.parametrize(
    "text, expected",
    [
        ("Deploy 7.3.1 with MAX_RETRIES=5.", ["7.3.1", "MAX_RETRIES=5"]),
        ("bump v2.0.0-rc.1 then 1.4.0+build.5", ["v2.0.0-rc.1", "1.4.0+build.5"]),
        ("fixed #123, org/repo#45 and JIRA-42", ["#123", "org/repo#45", "JIRA-42"]),
        ("set KORVEL_TENANT_ID and timeout=30s;", ["KORVEL_TENANT_ID", "timeout=30s"]),
        ("edit src/korvel/core/config.py and README.md", ["src/korvel/core/config.py", "README.md"]),
        ("call os.path.join from save_batch", ["os.path.join", "save_batch"]),
        ("getUserId on MemoryRepository", ["getUserId", "MemoryRepository"]),
        ("see https://api.example.com/v1/orders?id=7, then (ftp://files.example.org/a.tar.gz).",
         ["https://api.example.com/v1/orders?id=7", "ftp://files.example.org/a.tar.gz"]),
        ("reverted 3f9a2c17 and 0e1d2c3b4a5f60718293a4b5c6d7e8f901234567",
         ["3f9a2c17", "0e1d2c3b4a5f60718293a4b5c6d7e8f901234567"]),
        ("request 3fa85f64-5717-4562-B3FC-2C963F66AFA6 failed", ["3fa85f64-5717-4562-B3FC-2C963F66AFA6"]),
        ("allow 10.20.0.0/16 to reach 10.20.0.7 and 127.0.0.1:5432", ["10.20.0.0/16", "10.20.0.7", "127.0.0.1:5432"]),
        ("db-replica-02.internal serves values-prod.yaml", ["db-replica-02.internal", "values-prod.yaml"]),
        ("ran 0042_add_last_login_index on users.last_login", ["0042_add_last_login_index", "users.last_login"]),
        # hex-looking words and plain numbers are no hashes
        ("the decade 1234567 faced effaced", []),
        # nor are hyphenated words, sentence ends and digit groups names
        ("state-of-the-art work. A well-known, end-to-end fix; 2024_03 and 10_000.", []),
        # ordinary prose yields nothing
        ("I think this is fine, e.g. done. API and JSON. Python 3.11 costs 3.50 dollars!", []),
    ],
)
def test_default_identifier_pattern(text, expected):
    assert IDENTIFIER.groups == 0  # find-all yields whole matches
    assert IDENTIFIER.findall(text) == expected
