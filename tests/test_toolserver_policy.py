"""Per-token tenant policy: only introspected tokens carry one, and it fails
closed."""

import pytest

import korvel.toolserver as ts
from toolserver_fakes import INTROSPECTED, STATIC, claims

NO_DEFAULT = {"source": "introspection", "allowed_tenants": ["a"], "subject": None}
BAD_DEFAULT = {"source": "introspection", "default_tenant": "c", "allowed_tenants": ["a", "b"], "subject": ""}
NO_ALLOWED = {"source": "introspection", "default_tenant": "a", "subject": 7}
EMPTY_ALLOWED = {"source": "introspection", "default_tenant": "a", "allowed_tenants": ["a", ""]}

NOT_AUTHORIZED = "tenant_id {} is not authorized for this token"
CONTRACT = ("token default tenant {} is not in its allowed_tenants; the issuer response violates the introspection "
            "contract")


@pytest.mark.parametrize("token", [None, STATIC, {"source": "kvlauth"}])
def test_tokens_without_policy_keep_full_access(token):
    with claims(token):
        for requested in (None, "", "anything"):
            assert ts._resolve_tenant(requested) == requested
        assert ts._token_subject() is None
        assert ts._record_allowed({"tenant_id": "x"}) and ts._record_allowed({})
        ts._authorize_record({"tenant_id": "x"})


@pytest.mark.parametrize("token, requested, expected", [
    (INTROSPECTED, None, "team-a"),
    (INTROSPECTED, "team-b", "team-b"),
    (INTROSPECTED, "c", NOT_AUTHORIZED.format("'c'")),
    (INTROSPECTED, "Team-A", NOT_AUTHORIZED.format("'Team-A'")),
    (INTROSPECTED, "", NOT_AUTHORIZED.format("''")),
    (EMPTY_ALLOWED, "", NOT_AUTHORIZED.format("''")),
    (INTROSPECTED, "it's", NOT_AUTHORIZED.format('"it\'s"')),
    (BAD_DEFAULT, None, CONTRACT.format("'c'")),
    (BAD_DEFAULT, "a", "a"),
    (NO_DEFAULT, None, "token has no default tenant; specify an authorized tenant_id"),
    (NO_ALLOWED, "a", NOT_AUTHORIZED.format("'a'")),
    (NO_ALLOWED, None, CONTRACT.format("'a'")),
    ({"source": "introspection", "default_tenant": 5, "allowed_tenants": [1]}, None, CONTRACT.format("5")),
])
def test_resolve_tenant_for_introspected_tokens(token, requested, expected):
    with claims(token):
        if expected.startswith(("tenant_id", "token")):
            with pytest.raises(ts.TenantAccessError) as err:
                ts._resolve_tenant(requested)
            assert str(err.value) == expected
            assert isinstance(err.value, ValueError)
        else:
            assert ts._resolve_tenant(requested) == expected


def test_a_non_text_default_tenant_is_a_type_error():
    with claims({"source": "introspection", "default_tenant": 5, "allowed_tenants": [5]}):
        with pytest.raises(TypeError, match="^Expected str, got int$"):
            ts._resolve_tenant(None)


@pytest.mark.parametrize("token, record, allowed", [
    (INTROSPECTED, {"tenant_id": "team-a"}, True),
    (INTROSPECTED, {"tenant_id": "c"}, False),
    (INTROSPECTED, {"summary": "written before tenants"}, False),
    (INTROSPECTED, None, True),
    (NO_ALLOWED, {"tenant_id": "a"}, False),
])
def test_record_access(token, record, allowed):
    with claims(token):
        assert ts._record_allowed(record) is allowed
        if allowed:
            ts._authorize_record(record)
        else:
            with pytest.raises(ts.TenantAccessError, match="^this memory is not accessible to this token$"):
                ts._authorize_record(record)


@pytest.mark.parametrize("token, subject", [(INTROSPECTED, "alice"), (BAD_DEFAULT, None), (NO_ALLOWED, None)])
def test_token_subject(token, subject):
    with claims(token):
        assert ts._token_subject() == subject


@pytest.mark.parametrize("call, name", [(lambda: ts._resolve_tenant(1), "requested"),
                                        (lambda: ts._record_allowed([]), "record")])
def test_argument_types(call, name):
    with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type"):
        call()
