"""Configuration of the memory facade, the graph weights and the default
identifier pattern.

Settings come from the environment only. A default applies when a variable
is absent; a variable set to the empty text is taken as empty. Switches are
on only when their value equals "true" in any letter case. No secret has a
built-in value, and secrets are kept out of the configuration's repr.
"""

import math
import os
from dataclasses import dataclass, field
from numbers import Real

__all__ = ["DEFAULT_IDENTIFIER_REGEX", "GraphWeights", "MemoryConfig"]


# Identifier-like tokens worth a vector of their own: things people search for
# verbatim and that a summary's embedding blurs. Non-capturing groups only, so
# a find-all yields whole matches. At one position the first alternative that
# matches wins, so the longer shapes come first.
DEFAULT_IDENTIFIER_REGEX = "|".join([
    # URLs, whole: https://api.example.com/v1/orders?id=7
    r"\b[A-Za-z][A-Za-z0-9+.-]*://[^\s<>\"'`()\[\]{}]*[^\s<>\"'`()\[\]{}.,;:!?]",
    # file paths with at least one directory and an extension: src/app/main.py
    r"(?<![\w/.-])(?:\.{1,2}/|/)?(?:[\w.-]+/)+[\w-]+\.[A-Za-z0-9]+\b",
    # key=value pairs: MAX_RETRIES=5, timeout=30s
    r"\b[A-Za-z_][\w.-]*=[^\s,;'\"`()\[\]{}<>]*[^\s,;'\"`()\[\]{}<>.:!?]",
    # UUIDs, whole: 3fa85f64-5717-4562-b3fc-2c963f66afa6
    r"\b[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\b",
    # IPv4 addresses, with a network prefix or a port: 10.20.0.7, 10.20.0.0/16, 127.0.0.1:5432
    r"\b\d{1,3}(?:\.\d{1,3}){3}(?:/\d{1,2}|:\d{1,5})?\b",
    # semantic versions: 7.3.1, v2.0.0-rc.1, 1.4.0+build.5
    r"\bv?\d+\.\d+\.\d+(?:-[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?(?:\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?\b",
    # ticket ids: JIRA-123, GH-42
    r"\b[A-Z][A-Z0-9]+-\d+\b",
    # commit hashes and digests: seven or more hex digits mixing digits and letters
    r"\b(?=[0-9a-f]*[0-9])(?=[0-9a-f]*[a-f])[0-9a-f]{7,64}\b",
    # references written with a number sign: #123, org/repo#45
    r"(?:\b[\w.-]+/[\w.-]+|(?<![\w#]))#\d+\b",
    # dotted names, file names and host names, hyphens inside: os.path.join,
    # values-prod.yaml, db-replica-02.internal
    r"\b[A-Za-z_][\w-]*\w(?:\.[A-Za-z_](?:[\w-]*\w)?)+\b",
    # upper-case constant and environment-variable names: KORVEL_TENANT_ID
    r"\b[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+\b",
    # snake_case names, also led by digits as migrations are: save_batch, 0042_add_index
    r"\b(?=\w*[a-z])_*[a-z0-9]+(?:_[a-z0-9]+)+\b",
    # camelCase and PascalCase names with an inner capital: getUserId, MemoryRepository
    r"\b[a-z]+[0-9]*(?:[A-Z][a-z0-9]*)+\b",
    r"\b[A-Z][a-z0-9]+(?:[A-Z][a-z0-9]*)+\b",
])


@dataclass(frozen=True, slots=True)
class GraphWeights:
    """Weights of the concept graph and of the graph search score.

    Edge building: a pair of memories gets `tag_weight` per shared tag,
    `entity_weight` per shared entity and `key_point_weight` per shared key
    point, plus `embedding_weight` times their embedding similarity when that
    similarity reaches `similarity_threshold`. Entities and key points say
    more about a memory than a tag does, and two summaries this close in
    meaning are the strongest link of all, hence the ordering.

    Graph search score: `score_concept_weight` x the share of query concepts a
    memory carries + `score_density_weight` x its graph density +
    `score_temporal_weight` x its recency. Concept overlap dominates; density
    and recency break ties and lift well-connected, recent memories. With the
    repository's default threshold of 0.3 a fresh memory matching a third of
    the query's concepts still qualifies.
    """

    similarity_threshold: float = 0.75
    tag_weight: float = 1.0
    entity_weight: float = 1.2
    key_point_weight: float = 1.1
    embedding_weight: float = 2.5
    score_concept_weight: float = 0.6
    score_density_weight: float = 0.2
    score_temporal_weight: float = 0.2

    def __post_init__(self):
        for name in self.__dataclass_fields__:
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, Real):
                raise TypeError(
                    f"GraphWeights.{name} must be a real number, got {type(value).__name__}"
                )


def _env_text(name, default=None):
    return os.environ.get(name, default)


def _env_switch(name, default):
    value = os.environ.get(name)
    if value is None:
        return default
    return value.lower() == "true"


def _env_key(name):
    """The Fernet key in `name` (unset or empty: no key). A value that is no
    key is refused naming the variable, never showing the value: the
    cipher's own error does not say which setting holds it."""
    value = os.environ.get(name)
    if value:
        from korvel.utils.encryption import FileEncryptor

        try:
            FileEncryptor(key=value)
        except ValueError as error:
            raise ValueError(f"{name} holds no usable key: {error}") from None
    return value


def _env_number(name, default, convert, kind):
    value = os.environ.get(name)
    if value is None:
        return default
    try:
        number = convert(value)
    except ValueError:
        raise ValueError(f"{name} must be {kind}, got {value!r}") from None
    # "nan" and "inf" convert, but as a threshold they find nothing (or
    # everything) without a word of why.
    if not math.isfinite(number):
        raise ValueError(f"{name} must be a finite number, got {value!r}")
    return number


def _env_count(name, default):
    """A whole number of 0 or more; below 0, every search that gives no
    limit of its own would fail naming no setting."""
    number = _env_number(name, default, int, "an integer")
    if number < 0:
        raise ValueError(f"{name} must be zero or a positive integer, got {os.environ[name]!r}")
    return number


@dataclass(slots=True)
class MemoryConfig:
    """The nineteen settings the memory facade is built from.

    `from_env` reads them from the environment; every field can also be set
    directly. `embedding_dim` None asks the provider for its own width.
    """

    storage_backend: str = "file"
    postgres_dsn: str | None = field(default=None, repr=False)
    embedding_dim: int | None = None
    memory_file: str = "korvel_memory.json"
    embedding_model: str = "text-embedding-3-small"
    enable_embeddings: bool = False
    debug: bool = False
    preserve_identifiers: bool = False
    background_memory_limit: int = 5
    background_memory_threshold: float = 0.3
    storage_format: str = "json"
    output_format: str = "json"
    encryption_key: str | None = field(default=None, repr=False)
    identifier_regex: str | None = None
    graph_weights: GraphWeights = field(default_factory=GraphWeights)
    model: str = "gpt-4o-mini"
    tenant_id: str | None = None
    # The graph method searches without an embedding provider, so a default
    # configuration can search and chat out of the box.
    background_memory_method: str | None = "graph"
    background_memory_enabled: bool = True

    @classmethod
    def from_env(cls):
        """A configuration read from the environment.

        | field                       | variable                        | when absent |
        |-----------------------------|---------------------------------|-------------|
        | storage_backend             | KORVEL_STORAGE_BACKEND          | "file" |
        | postgres_dsn                | KORVEL_POSTGRES_DSN             | None |
        | embedding_dim               | KORVEL_EMBEDDING_DIM (integer)  | 1536 for "postgres", else None |
        | memory_file                 | MEMORY_FILE                     | "korvel_memory.json" |
        | embedding_model             | OPENAI_EMBEDDING_MODEL          | "text-embedding-3-small" |
        | enable_embeddings           | ENABLE_EMBEDDINGS (switch)      | on when the embedding provider is ready |
        | debug                       | KORVEL_DEBUG (switch)           | off |
        | preserve_identifiers        | PRESERVE_IDENTIFIERS (switch)   | off |
        | background_memory_limit     | BACKGROUND_MEMORY_LIMIT (int)   | 5 |
        | background_memory_threshold | BACKGROUND_MEMORY_THRESHOLD     | 0.3 |
        | storage_format              | STORAGE_FORMAT                  | "json" |
        | output_format               | KORVEL_OUTPUT_FORMAT            | "json" |
        | encryption_key              | KORVEL_ENCRYPTION_KEY           | None |
        | identifier_regex            | IDENTIFIER_REGEX                | None (the default pattern) |
        | model                       | KORVEL_MODEL                    | "gpt-4o-mini" |
        | tenant_id                   | KORVEL_TENANT_ID                | None |
        | background_memory_method    | KORVEL_BACKGROUND_MEMORY_METHOD | "graph" |
        | background_memory_enabled   | KORVEL_BACKGROUND_MEMORY (switch)| on |

        The graph weights keep their defaults. A malformed number, and a
        key that is no Fernet key, raise ValueError naming its variable.
        """
        from korvel.utils.setting_values import warn_unknown_values

        warn_unknown_values()
        storage_backend = _env_text("KORVEL_STORAGE_BACKEND", "file")
        # The vector column needs a width; without one the PostgreSQL backend
        # uses the same default as the tool server's store builder.
        dim_default = 1536 if storage_backend.lower() == "postgres" else None
        embedding_dim = _env_number("KORVEL_EMBEDDING_DIM", dim_default, int, "an integer")
        enable_embeddings = _env_switch("ENABLE_EMBEDDINGS", None)
        if enable_embeddings is None:
            from korvel.utils.embeddings import embedding_provider_ready

            enable_embeddings = embedding_provider_ready()
        return cls(
            storage_backend=storage_backend,
            postgres_dsn=_env_text("KORVEL_POSTGRES_DSN"),
            embedding_dim=embedding_dim,
            memory_file=_env_text("MEMORY_FILE", "korvel_memory.json"),
            embedding_model=_env_text("OPENAI_EMBEDDING_MODEL", "text-embedding-3-small"),
            enable_embeddings=enable_embeddings,
            debug=_env_switch("KORVEL_DEBUG", False),
            preserve_identifiers=_env_switch("PRESERVE_IDENTIFIERS", False),
            background_memory_limit=_env_count("BACKGROUND_MEMORY_LIMIT", 5),
            background_memory_threshold=_env_number(
                "BACKGROUND_MEMORY_THRESHOLD", 0.3, float, "a number"),
            storage_format=_env_text("STORAGE_FORMAT", "json"),
            output_format=_env_text("KORVEL_OUTPUT_FORMAT", "json"),
            encryption_key=_env_key("KORVEL_ENCRYPTION_KEY"),
            identifier_regex=_env_text("IDENTIFIER_REGEX"),
            model=_env_text("KORVEL_MODEL", "gpt-4o-mini"),
            tenant_id=_env_text("KORVEL_TENANT_ID"),
            background_memory_method=_env_text("KORVEL_BACKGROUND_MEMORY_METHOD", "graph"),
            background_memory_enabled=_env_switch("KORVEL_BACKGROUND_MEMORY", True),
        )
