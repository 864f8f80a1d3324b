"""TokenKeeper: key issue, validation and regeneration, and their argument
checks."""

import datetime
import hashlib
import logging
import os
import re
import time

import pytest

from korvel.auth import tokenkeeper
from korvel.auth.tokenkeeper import Token, TokenKeeper

KEY_FORM = re.compile(r"kvl_[A-Za-z0-9_-]{43}")
ID_FORM = re.compile(r"tok_[0-9a-f]{16}")


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "tokens.json")


@pytest.fixture
def keeper(path):
    return TokenKeeper(path)


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def test_key_id_and_digest_forms(keeper, path):
    key, record = keeper.create_token("ci")
    assert KEY_FORM.fullmatch(key) and ID_FORM.fullmatch(record.token_id)
    assert record.hashed_key == hashlib.sha256(key.encode()).hexdigest() == keeper._hash_key(key)
    assert key not in repr(record) and key.encode() not in file_bytes(path)
    assert record.token_id in keeper.tokens and keeper.tokens[record.token_id] is record
    other_key, other = keeper.create_token("ci")
    assert other_key != key and other.token_id != record.token_id
    assert KEY_FORM.fullmatch(keeper._generate_key()) and ID_FORM.fullmatch(keeper._generate_token_id())


def test_validation_returns_the_live_record_and_saves_last_use(keeper, path):
    key, record = keeper.create_token("ci")
    saved = file_bytes(path)
    assert keeper.validate_token(key) is record
    assert record.last_used is not None and len(record._request_timestamps) == 1
    assert file_bytes(path) != saved
    assert TokenKeeper(path).tokens[record.token_id].last_used == record.last_used


def test_refused_keys_save_nothing(keeper, path):
    key, record = keeper.create_token("ci")
    saved = os.stat(path)
    for refused in ["", "kvl", key[:4].upper() + key[4:], key + " ", key + "\n", "kvl_" + "A" * 43, key[4:]]:
        assert keeper.validate_token(refused) is None
    after = os.stat(path)
    assert (after.st_ino, after.st_mtime_ns) == (saved.st_ino, saved.st_mtime_ns)
    assert record.last_used is None and record._request_timestamps == []


def test_inactive_and_expired_records_refuse_and_stay_as_they_were(keeper):
    key, record = keeper.create_token("ci")
    keeper.revoke_token(record.token_id)
    assert keeper.validate_token(key) is None
    assert record.last_used is None and record._request_timestamps == []
    key, record = keeper.create_token("old", expires_days=-1)
    assert keeper.validate_token(key) is None and record.last_used is None


def test_rate_limit_accepts_that_many_per_minute(keeper):
    key, record = keeper.create_token("ci", rate_limit=2)
    assert keeper.validate_token(key) is record
    assert keeper.validate_token(key) is record
    second_use = record.last_used
    assert keeper.validate_token(key) is None
    assert record.last_used == second_use and len(record._request_timestamps) == 2
    record._request_timestamps = [time.monotonic() - 60.0, record._request_timestamps[1]]
    assert keeper.validate_token(key) is record


@pytest.mark.parametrize("expires_days, days", [(None, None), (0, None), (0.0, None), (1, 1), (1.9, 1), (True, 1),
                                                (-1, -1), (-1.5, -1), (30, 30)])
def test_expiry_in_whole_days(keeper, monkeypatch, expires_days, days):
    now = datetime.datetime(2026, 12, 14, 10, 0, 0, 123456)

    class Clock(datetime.datetime):
        @classmethod
        def now(cls, tz=None):
            return now

    monkeypatch.setattr(tokenkeeper, "datetime", Clock)
    _, record = keeper.create_token("ci", expires_days=expires_days)
    expected = None if days is None else (now + datetime.timedelta(days=days)).isoformat()
    assert record.expires_at == expected


def test_created_at_and_expiry_read_the_local_wall_clock(keeper, monkeypatch):
    class Clock(datetime.datetime):
        readings = iter([datetime.datetime(2026, 12, 14, 10, 0, 0, 500000), datetime.datetime(2026, 12, 14, 10, 0, 1)])

        @classmethod
        def now(cls, tz=None):
            return next(cls.readings)

    monkeypatch.setattr(tokenkeeper, "datetime", Clock)
    _, record = keeper.create_token("ci", expires_days=2)
    assert record.expires_at == "2026-12-16T10:00:00.500000"
    assert record.created_at == "2026-12-14T10:00:01"  # read after the expiry, no zero microseconds


@pytest.mark.parametrize("expires_days", [0.5, -0.5, 0.999, 1e-9])
def test_a_fraction_of_a_day_is_refused_not_made_eternal(keeper, path, expires_days):
    with pytest.raises(ValueError, match="expires_days"):
        keeper.create_token("half a day", expires_days=expires_days)
    assert keeper.tokens == {} and not os.path.exists(path)


@pytest.mark.parametrize("permissions, named", [(["read", "delete"], "'delete'"), (["Admin"], "'Admin'"),
                                                 (["dmi"], "'dmi'"), (["read", 7], "7")])
def test_permissions_no_key_could_use_are_refused_before_anything_changes(keeper, path, permissions, named):
    """The keeper admits a key only by the names read, write and admin, so a
    token holding another would be made, or changed, to open nothing."""
    message = rf"^permissions must be names among read, write and admin, not {named}: no key of such a token"
    with pytest.raises(ValueError, match=message):
        keeper.create_token("odd", permissions=permissions)
    assert keeper.tokens == {} and not os.path.exists(path)
    key, record = keeper.create_token("kept", permissions=["read"])
    with pytest.raises(ValueError, match=message):
        keeper.update_token(record.token_id, permissions=permissions)
    assert record.permissions == ["read"] and keeper.validate_token(key) is record


@pytest.mark.parametrize("expires_days", [10**7, -10**7, 10**12, 10**30])
def test_an_expiry_out_of_the_calendar_stores_nothing(keeper, path, expires_days):
    with pytest.raises(OverflowError):
        keeper.create_token("forever", expires_days=expires_days)
    assert keeper.tokens == {} and not os.path.exists(path)


def test_permissions_and_metadata_defaults(keeper):
    admin = ["admin"]
    meta = {"team": "ops"}
    _, record = keeper.create_token("a", permissions=admin, metadata=meta)
    assert record.permissions is admin and record.metadata is meta
    _, record = keeper.create_token("b", permissions=[], metadata={})
    assert record.permissions == ["read", "write"] and record.metadata == {}
    _, record = keeper.create_token("c", rate_limit=2.9)
    assert record.rate_limit == 2


@pytest.mark.parametrize("call, argument, expected, kind", [
    (lambda k: k.create_token(None), "name", "str", "NoneType"),
    (lambda k: k.create_token("x", permissions=("read",)), "permissions", "list", "tuple"),
    (lambda k: k.create_token("x", expires_days="7"), "expires_days", "int", "str"),
    (lambda k: k.create_token("x", rate_limit="10"), "rate_limit", "int", "str"),
    (lambda k: k.create_token("x", rate_limit=None), "rate_limit", "int", "NoneType"),
    (lambda k: k.create_token("x", metadata=[("a", 1)]), "metadata", "dict", "list"),
    (lambda k: k.validate_token(b"kvl_x"), "api_key", "str", "bytes"),
    (lambda k: k.validate_token(None), "api_key", "str", "NoneType"),
    (lambda k: k.regenerate_key(7), "token_id", "str", "int"),
    (lambda k: k._hash_key(None), "api_key", "str", "NoneType"),
])
def test_argument_kinds(keeper, path, call, argument, expected, kind):
    with pytest.raises(TypeError, match=rf"Argument '{argument}' has incorrect type \(expected {expected}, got {kind}\)"):
        call(keeper)
    assert keeper.tokens == {} and not os.path.exists(path)


def test_a_key_without_utf8_form_raises_the_encoding_error(keeper):
    with pytest.raises(UnicodeEncodeError):
        keeper.validate_token("kvl_\ud800")


def test_regenerate(keeper, path):
    assert keeper.regenerate_key("tok_0000000000000000") is None and not os.path.exists(path)
    old_key, record = keeper.create_token("ci", rate_limit=5)
    keeper.validate_token(old_key)
    before = (record.token_id, record.last_used, record._request_timestamps)
    new_key = keeper.regenerate_key(record.token_id)
    assert KEY_FORM.fullmatch(new_key) and new_key != old_key
    assert (record.token_id, record.last_used, record._request_timestamps) == before
    assert keeper.validate_token(old_key) is None and keeper.validate_token(new_key) is record
    assert TokenKeeper(path).tokens[record.token_id].hashed_key == keeper._hash_key(new_key)
    keeper.revoke_token(record.token_id)
    newest = keeper.regenerate_key(record.token_id)
    assert keeper.validate_token(newest) is None and keeper.validate_token(new_key) is None


def test_token_prefix_is_read_from_the_object(path):
    class Other(TokenKeeper):
        TOKEN_PREFIX = "xyz_"

    keeper = Other(path)
    key, record = keeper.create_token("ci")
    assert key.startswith("xyz_") and keeper.validate_token(key) is record
    keeper.TOKEN_PREFIX = "abc_"
    assert keeper.validate_token(key) is None
    assert TokenKeeper.TOKEN_PREFIX == "kvl_"


def test_a_failed_save_during_validation_is_logged_and_the_key_accepted(keeper, path, caplog):
    key, record = keeper.create_token("ci")
    record.metadata["late"] = {1, 2}  # set on the live record: no JSON form
    with caplog.at_level(logging.ERROR, logger="korvel.auth.tokenkeeper"):
        assert keeper.validate_token(key) is record
    assert [r.getMessage() for r in caplog.records] == ["Error saving tokens: Object of type set is not JSON serializable"]
    assert key not in caplog.text


def test_validation_sees_direct_changes_to_the_table_and_its_records(keeper):
    key, record = keeper.create_token("a")
    assert keeper.validate_token(key) is record
    new_key = keeper._generate_key()
    record.hashed_key = keeper._hash_key(new_key)
    assert keeper.validate_token(key) is None and keeper.validate_token(new_key) is record
    del keeper.tokens[record.token_id]
    assert keeper.validate_token(new_key) is None
    keeper.tokens[record.token_id] = record
    assert keeper.validate_token(new_key) is record
    keeper.tokens["again"] = keeper.tokens.pop(record.token_id)
    assert keeper.validate_token(new_key) is None  # filed under another id than its own
    twin = Token.from_dict({**record.to_dict(), "token_id": "twin"})
    keeper.tokens = {"twin": twin, record.token_id: record}
    assert keeper.validate_token(new_key) is None  # one key would open either
    del keeper.tokens["twin"]
    assert keeper.validate_token(new_key) is record

    class AnyDigest(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            return True

    record.hashed_key = AnyDigest("x")
    assert keeper.validate_token("kvl_anything") is None  # found, but no digest: refused
