"""Token: construction, defaults, representation, equality, the validation
rules (expiry, permissions, the 60-second window) and the stored form."""

import datetime
import time

import pytest

from korvel.auth import tokenkeeper
from korvel.auth.tokenkeeper import Token

REQUIRED = ("tok_0123456789abcdef", "ci bot", "ab" * 32, "2026-12-14T10:15:00")
STORED_KEYS = ["token_id", "name", "hashed_key", "created_at", "expires_at", "last_used", "permissions",
               "rate_limit", "is_active", "metadata"]


class FrozenClock(datetime.datetime):
    """datetime with a settable now(), stood in for the module's datetime."""

    current = None

    @classmethod
    def now(cls, tz=None):
        return cls.current


@pytest.fixture
def frozen(monkeypatch):
    FrozenClock.current = FrozenClock(2026, 12, 14, 10, 15, 30, 250000)
    monkeypatch.setattr(tokenkeeper, "datetime", FrozenClock)
    return FrozenClock


def token(**fields):
    return Token(*REQUIRED, **fields)


def test_defaults_are_fresh_objects_for_each_record():
    a, b = token(), token()
    assert (a.expires_at, a.last_used, a.permissions, a.rate_limit, a.is_active, a.metadata,
            a._request_timestamps) == (None, None, ["read", "write"], 0, True, {}, [])
    a.permissions.append("admin")
    a.metadata["k"] = 1
    a._request_timestamps.append(1.0)
    assert (b.permissions, b.metadata, b._request_timestamps) == (["read", "write"], {}, [])


def test_fields_hold_the_very_objects_given_without_kind_checks():
    permissions, metadata = ("x",), object()
    t = Token(1, None, 2.5, b"raw", permissions=permissions, metadata=metadata, rate_limit="many")
    assert t.permissions is permissions and t.metadata is metadata and t.token_id == 1 and t.rate_limit == "many"
    t.name = ["changed"]
    assert t.name == ["changed"]
    assert Token(*REQUIRED, "2027-01-01T00:00:00", None, ["read"], 5, False, {"a": 1}, [1.0])._request_timestamps == [1.0]


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "missing 4 required positional arguments: 'token_id', 'name', 'hashed_key', and 'created_at'"),
    (REQUIRED[:3], {}, "missing 1 required positional argument: 'created_at'"),
    (REQUIRED, {"colour": "red"}, "got an unexpected keyword argument 'colour'"),
    (REQUIRED, {"name": "again"}, "got multiple values for argument 'name'"),
    (REQUIRED + (None,) * 8, {}, "takes from 5 to 12 positional arguments but 13 were given"),
])
def test_constructor_refusals(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        Token(*args, **kwargs)


def test_representation_shows_the_ten_stored_fields_and_never_the_instants():
    t = token(_request_timestamps=[1.5])
    assert repr(t) == ("Token(token_id='tok_0123456789abcdef', name='ci bot', hashed_key='" + "ab" * 32 + "', "
                       "created_at='2026-12-14T10:15:00', expires_at=None, last_used=None, "
                       "permissions=['read', 'write'], rate_limit=0, is_active=True, metadata={})")
    t.metadata["self"] = t
    assert "metadata={'self': ...}" in repr(t)


def test_equality_covers_all_eleven_fields_and_records_are_unhashable():
    assert token() == token()
    assert token() != token(rate_limit=1)
    assert token() != token(_request_timestamps=[1.0])
    assert token() != dict(zip(STORED_KEYS, REQUIRED))
    with pytest.raises(TypeError, match="unhashable"):
        hash(token())
    with pytest.raises(TypeError):
        {token()}


@pytest.mark.parametrize("offset, expired", [
    (datetime.timedelta(0), False),  # the very instant: not yet
    (datetime.timedelta(microseconds=-1), True),
    (datetime.timedelta(microseconds=1), False),
    (None, False),
])
def test_expiry_at_the_microsecond(frozen, offset, expired):
    expires_at = None if offset is None else (frozen.current + offset).isoformat()
    assert token(expires_at=expires_at).is_expired() is expired


def test_expiry_against_the_real_clock_and_malformed_values():
    now = datetime.datetime.now()
    assert token(expires_at=(now - datetime.timedelta(seconds=1)).isoformat()).is_expired()
    assert not token(expires_at=(now + datetime.timedelta(seconds=5)).isoformat()).is_expired()
    with pytest.raises(TypeError):  # an offset cannot be ordered against local time
        token(expires_at="2026-12-14T10:15:00+00:00").is_expired()
    with pytest.raises(ValueError):
        token(expires_at="next tuesday").is_expired()


@pytest.mark.parametrize("permissions, granted, refused", [
    (["admin"], ["read", "write", "anything", ""], []),
    (["read", "write"], ["read", "write"], ["Read", "admin", "delete"]),
    (["write"], ["write"], ["read"]),
    ([], [], ["read", "admin"]),
])
def test_has_permission(permissions, granted, refused):
    t = token(permissions=permissions)
    assert all(t.has_permission(p) for p in granted)
    assert not any(t.has_permission(p) for p in refused)


@pytest.mark.parametrize("value, kind", [(1, "int"), (None, "NoneType"), (type("S", (str,), {})("read"), "S")])
def test_has_permission_takes_exactly_text(value, kind):
    with pytest.raises(TypeError, match=rf"Argument 'permission' has incorrect type \(expected str, got {kind}\)"):
        token().has_permission(value)


@pytest.mark.parametrize("permissions", [None, "read,write,admin", b"admin"])
def test_has_permission_of_a_damaged_record_raises_and_never_grants_part_of_a_name(permissions):
    with pytest.raises(TypeError):
        token(permissions=permissions).has_permission("dmi")


@pytest.mark.parametrize("age, limited, kept", [(59.9, True, 3), (60.0, False, 2)])
def test_window_edges_with_planted_instants(age, limited, kept):
    start = time.monotonic() - age
    t = token(rate_limit=3, _request_timestamps=[start, start + 10, start + 20])
    assert t.is_rate_limited() is limited
    assert len(t._request_timestamps) == kept


@pytest.mark.parametrize("rate_limit", [0, -5])
def test_no_limit_never_limits_and_leaves_the_instants(rate_limit):
    instants = [time.monotonic()] * 100
    t = token(rate_limit=rate_limit, _request_timestamps=instants)
    assert not t.is_rate_limited()
    assert t._request_timestamps is instants


def test_record_request_uses_the_monotonic_clock_and_drops_instants_past_the_window():
    now = time.monotonic()
    t = token(_request_timestamps=[now - 3600.0] * 1000 + [now - 30.0])
    before = time.monotonic()
    t.record_request()
    assert t._request_timestamps[0] == now - 30.0
    assert len(t._request_timestamps) == 2 and before <= t._request_timestamps[1] <= time.monotonic()
    assert not t.is_rate_limited()  # recording checks nothing


def test_stored_form_round_trip_with_deep_copies():
    t = token(metadata={"team": {"name": "ops"}}, permissions=["read"], _request_timestamps=[1.0])
    stored = t.to_dict()
    assert list(stored) == STORED_KEYS
    assert stored["metadata"] == {"team": {"name": "ops"}}
    stored["metadata"]["team"]["name"] = "changed"
    stored["permissions"].append("write")
    assert t.metadata == {"team": {"name": "ops"}} and t.permissions == ["read"]
    back = Token.from_dict(t.to_dict())
    assert back._request_timestamps == [] and back != t
    back._request_timestamps = [1.0]
    assert back == t


def test_from_dict_ignores_instants_and_builds_the_callers_class():
    class Derived(Token):
        pass

    data = dict(zip(STORED_KEYS, REQUIRED), _request_timestamps=[5.0])
    copy = dict(data)
    built = Derived.from_dict(data)
    assert type(built) is Derived and built._request_timestamps == [] and data == copy
    assert type(Token.from_dict(data)) is Token


@pytest.mark.parametrize("data, message", [
    ({**dict(zip(STORED_KEYS, REQUIRED)), "colour": "red"}, "unexpected keyword argument 'colour'"),
    ({k: v for k, v in zip(STORED_KEYS, REQUIRED) if k != "hashed_key"}, "missing 1 required .*'hashed_key'"),
    ([("token_id", "x")], r"Argument 'data' has incorrect type \(expected dict, got list\)"),
    (None, r"Argument 'data' has incorrect type \(expected dict, got NoneType\)"),
])
def test_from_dict_refusals(data, message):
    with pytest.raises(TypeError, match=message):
        Token.from_dict(data)


def test_a_record_in_a_reference_cycle_is_collected():
    import gc
    import weakref

    class Holder:
        pass

    t = token()
    holder = Holder()
    t.metadata = {"holder": holder}
    holder.token = t
    alive = weakref.ref(holder)
    del t, holder
    gc.collect()
    assert alive() is None
