"""Shared fixtures."""

import itertools
import locale
import os
import shutil
import signal
import subprocess

import pytest

import pgserver

_table_numbers = itertools.count()

# Test processes run side by side, more of them than cores: the local
# model's threads, spinning at each barrier as they do by default, would take
# the cores the other processes wait for.
os.environ.setdefault("OMP_WAIT_POLICY", "passive")

# Started in the background of a script, the tests inherit Ctrl-C ignored,
# and so would every process they start: the tests of what Ctrl-C does need
# it delivered, as a terminal delivers it.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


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
def lexical_embedder(monkeypatch):
    """The deterministic lexical embedding provider at its own width, with no
    origin, strictness or encryption key taken from the environment."""
    monkeypatch.setenv("KORVEL_EMBEDDING_PROVIDER", "lexical")
    for name in ("KORVEL_EMBEDDING_DIM", "KORVEL_ORIGIN", "KORVEL_STRICT_EMBEDDINGS", "KORVEL_ENCRYPTION_KEY"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def pg_table(postgres):
    """A table name of this test's own."""
    return f"kvl_test_{os.getpid()}_{next(_table_numbers)}"


def _use_numeric_locale(name, locpath=None):
    """Sets LC_NUMERIC to `name`, looked up in `locpath` when given; False
    when the locale cannot be set."""
    saved = os.environ.get("LOCPATH")
    if locpath:
        os.environ["LOCPATH"] = locpath
    try:
        locale.setlocale(locale.LC_NUMERIC, name)
        return True
    except locale.Error:
        return False
    finally:
        if locpath and saved is None:
            del os.environ["LOCPATH"]
        elif locpath:
            os.environ["LOCPATH"] = saved


def _comma_decimal(name, locpath=None):
    previous = locale.setlocale(locale.LC_NUMERIC)
    try:
        return _use_numeric_locale(name, locpath) and locale.localeconv()["decimal_point"] == ","
    finally:
        locale.setlocale(locale.LC_NUMERIC, previous)


@pytest.fixture(scope="session")
def _comma_locale(tmp_path_factory):
    """A comma-decimal locale: an installed one, else one made with localedef."""
    for name in ("de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"):
        if _comma_decimal(name):
            return name, None
    folder = str(tmp_path_factory.mktemp("locales"))
    if shutil.which("localedef"):
        subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", os.path.join(folder, "de_DE.UTF-8")],
                       capture_output=True)
        if _comma_decimal("de_DE.UTF-8", folder):
            return "de_DE.UTF-8", folder
    pytest.skip("no comma-decimal locale is installed and localedef cannot make one")


@pytest.fixture
def comma_decimal_locale(_comma_locale):
    """LC_NUMERIC writes and reads a decimal comma while the test runs, as in
    a process whose host application set a German or French locale."""
    previous = locale.setlocale(locale.LC_NUMERIC)
    assert _use_numeric_locale(*_comma_locale)
    yield
    locale.setlocale(locale.LC_NUMERIC, previous)
