"""Shared fixtures."""

import itertools
import os

import pytest

import pgserver

_table_numbers = itertools.count()


@pytest.fixture(scope="session")
def postgres():
    """The session's PostgreSQL server with pgvector, started once and always
    stopped; KORVEL_TEST_POSTGRES_DSN names an existing server instead."""
    dsn = os.environ.get("KORVEL_TEST_POSTGRES_DSN")
    if dsn:
        yield pgserver.ExistingServer(dsn)
        return
    with pgserver.PostgresServer() as server:
        yield server


@pytest.fixture
def pg_table(postgres):
    """A table name of this test's own."""
    return f"kvl_test_{os.getpid()}_{next(_table_numbers)}"
