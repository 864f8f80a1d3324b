"""Keys of known issuers never reach the store, whatever letters their random
body happens to hold (no digits, one case). Each issuer kind gets 200 random
keys bare and 200 under a label, all planted in one session's question and
last reply; the stop hook is run as the agent tools run it, and no key (nor
its body) may be in any stored field, while the words around a bare key stay."""

import json
import random
import re
import string

import pytest

toolserver = pytest.importorskip("korvel.toolserver")
if not hasattr(toolserver, "build_repository"):
    pytest.skip("the tool server has no store builder in this build", allow_module_level=True)

from hook_process import HookRunner  # noqa: E402

KEYS_PER_KIND = 200
ALNUM = string.ascii_letters + string.digits
B64URL = ALNUM + "-_"
B64 = ALNUM + "+/"
HEX = "0123456789abcdef"
UPPER = string.ascii_uppercase + string.digits
LOWER = string.ascii_lowercase + string.digits


def body(rng, alphabet, size):
    """Random characters of `alphabet`; one body in four of its letters
    alone, the draw that a judgement by entropy lets through."""
    if rng.random() < 0.25:
        letters = [c for c in alphabet if c.isalpha()] or list(alphabet)
        alphabet = letters
    return "".join(rng.choice(alphabet) for _ in range(size))


def prefixed(*prefixes, alphabet, size):
    return lambda rng: rng.choice(prefixes) + body(rng, alphabet, size)


def slack_token(rng):
    return (rng.choice(["xoxb-", "xoxp-", "xoxa-", "xoxr-", "xoxe.xoxp-", "xapp-1-"]) + str(rng.randrange(10**11, 10**12))
            + "-" + str(rng.randrange(10**12, 10**13)) + "-" + body(rng, ALNUM, 24))


def webhook(rng):
    return rng.choice([
        "https://hooks.slack.com/services/T{a}/B{b}/{c}",
        "https://discord.com/api/webhooks/{n}/{d}",
        "https://acme.webhook.office.com/webhookb2/{u}@{u}/IncomingWebhook/{h}/{u}",
    ]).format(a=body(rng, UPPER, 10), b=body(rng, UPPER, 10), c=body(rng, ALNUM, 24), n=rng.randrange(10**17, 10**19),
              d=body(rng, B64URL, 68), u="-".join(body(rng, HEX, n) for n in (8, 4, 4, 4, 12)), h=body(rng, HEX, 32))


def messenger_bot(rng):
    return f"{rng.randrange(10**7, 10**10)}:AA{body(rng, B64URL, 33)}"


def chat_bot(rng):
    return f"{rng.choice('MNO')}{body(rng, B64URL, 25)}.{body(rng, B64URL, 6)}.{body(rng, B64URL, 38)}"


# Issuer kinds: a name and a maker of random keys, as each issuer writes them.
KINDS = {
    "cloud access key id": prefixed("AKIA", "ASIA", "AGPA", "AIDA", "AROA", "ANPA", "ANVA", "AIPA", "ABIA", "ACCA",
                                    alphabet=UPPER, size=16),
    "cloud access key id and its secret": lambda rng: (prefixed("AKIA", "ASIA", alphabet=UPPER, size=16)(rng)
                                                       + rng.choice([" / ", ",", " secret "]) + body(rng, B64, 40)),
    "cloud API key": prefixed("AIza", alphabet=B64URL, size=35),
    "cloud OAuth client secret": prefixed("GOCSPX-", alphabet=B64URL, size=28),
    "cloud OAuth access token": prefixed("ya29.", alphabet=B64URL, size=120),
    "cloud provider tokens": prefixed("dop_v1_", "doo_v1_", "dor_v1_", alphabet=HEX, size=64),
    "cloud access key ids of other clouds": lambda rng: rng.choice(["SCW" + body(rng, UPPER, 17), "LTAI" + body(rng, ALNUM, 20),
                                                                  "AKID" + body(rng, ALNUM, 32)]),
    "secret manager token": prefixed("hvs.", "hvb.", alphabet=B64URL, size=90),
    "secrets platform token": prefixed("dp.pt.", "dp.st.", "dp.sa.", alphabet=ALNUM, size=43),
    "payment live and test keys": prefixed("sk_live_", "sk_test_", "rk_live_", "rk_test_", alphabet=ALNUM, size=99),
    "payment webhook secret": prefixed("whsec_", alphabet=ALNUM, size=32),
    "payment processor tokens": prefixed("sq0atp-", "sq0csp-", "pdl_live_apikey_", "sk_sbox_", alphabet=B64URL, size=43),
    "chat bot, user and app tokens": slack_token,
    "chat webhooks": webhook,
    "messenger bot token": messenger_bot,
    "chat bot token": chat_bot,
    "code host personal, OAuth, app and refresh tokens": prefixed("ghp_", "gho_", "ghu_", "ghs_", "ghr_",
                                                                  alphabet=ALNUM, size=36),
    "code host fine-grained token": lambda rng: "github_pat_" + body(rng, ALNUM, 22) + "_" + body(rng, ALNUM, 59),
    "code host deploy, personal and runner tokens": prefixed("glpat-", "gldt-", "glrt-", "glptt-", "glft-",
                                                             alphabet=B64URL, size=20),
    "package registry tokens": prefixed("npm_", alphabet=ALNUM, size=36),
    "package index token": prefixed("pypi-AgEIcHlwaS5vcmc", alphabet=B64URL, size=120),
    "container registry token": prefixed("dckr_pat_", alphabet=B64URL, size=27),
    "gem and crate registries": lambda rng: rng.choice(["rubygems_" + body(rng, HEX, 48), "cio" + body(rng, ALNUM, 32)]),
    "model hub token": prefixed("hf_", "api_org_", alphabet=string.ascii_letters, size=34),
    "AI API keys": prefixed("sk-proj-", "sk-ant-api03-", "sk-svcacct-", alphabet=B64URL, size=80),
    "AI API keys of other providers": lambda rng: rng.choice([
        "sk-" + body(rng, ALNUM, 48), "gsk_" + body(rng, ALNUM, 52), "r8_" + body(rng, ALNUM, 37),
        "pplx-" + body(rng, ALNUM, 48), "xai-" + body(rng, ALNUM, 80), "sk-or-v1-" + body(rng, HEX, 64)]),
    "mail API keys": lambda rng: rng.choice([
        "SG." + body(rng, B64URL, 22) + "." + body(rng, B64URL, 43), "key-" + body(rng, LOWER, 32),
        "xkeysib-" + body(rng, HEX, 64) + "-" + body(rng, ALNUM, 16), "mlsn." + body(rng, ALNUM, 64),
        "os_v2_app_" + body(rng, LOWER, 56)]),
    "messaging API key": prefixed("SK", alphabet=HEX, size=32),
    "productivity and observability tokens": lambda rng: rng.choice([
        "lin_api_" + body(rng, ALNUM, 40), "ntn_" + body(rng, ALNUM, 46), "shpat_" + body(rng, HEX, 32),
        "NRAK-" + body(rng, UPPER, 27), "glsa_" + body(rng, ALNUM, 32) + "_" + body(rng, HEX, 8),
        "figd_" + body(rng, B64URL, 40), "sntryu_" + body(rng, HEX, 64)]),
    "our own API keys": prefixed("kvl_", alphabet=B64URL, size=43),
}

# What a bare key becomes: a webhook keeps its host and the path that names
# the service; an access key id and its secret go each alone.
WEBHOOK_PATH = re.compile(r"https://[^/]+/(services|api/webhooks|webhookb2)/")
SHOWN = {"chat webhooks": lambda key: WEBHOOK_PATH.match(key).group() + "<REDACTED>",
         "cloud access key id and its secret": lambda key: re.sub(r"\w{20}(\W+?(secret )?)\S{40}$", r"<REDACTED>\1<REDACTED>", key)}

BARE = ["{k}", "use {k} now", "`{k}`", "'{k}'", "({k})", "It is {k}.", "[{k}]", "key {k}, then"]
LABELLED = ["AWS_ACCESS_KEY_ID={k}", "client_id: {k}", '"token": "{k}"', "--api-key {k}", "export SLACK_WEBHOOK='{k}'",
            "GITHUB_TOKEN={k}", "id={k}&x=1", "Authorization: token {k}", "url = {k}", "NPM_TOKEN: {k}"]


def shown(kind, key):
    return SHOWN.get(kind, lambda _: "<REDACTED>")(key)


@pytest.mark.parametrize("kind", KINDS)
def test_issued_keys_are_never_stored(tmp_path, kind):
    rng = random.Random(f"issuers {kind}")
    make = KINDS[kind]
    bare = [(rng.choice(BARE), make(rng)) for _ in range(KEYS_PER_KIND)]
    labelled = [(rng.choice(LABELLED), make(rng)) for _ in range(KEYS_PER_KIND)]
    text = "\n".join(line.format(k=key) for line, key in bare + labelled)

    hook = HookRunner(tmp_path)
    memory_file = tmp_path / "store" / "memory.json"
    hook.env.update(MEMORY_FILE=str(memory_file), KORVEL_SUMMARY_TASK_CHARS="10000000",
                    KORVEL_SUMMARY_OUTCOME_CHARS="10000000")
    transcript = tmp_path / "t.jsonl"
    transcript.write_text("\n".join(json.dumps(entry) for entry in [
        {"type": "user", "message": {"role": "user", "content": f"Rotate these:\n{text}\nthen deploy"}},
        {"type": "assistant", "message": {"role": "assistant", "content": [{"type": "text", "text": f"Done:\n{text}"}]}},
    ]) + "\n", encoding="utf-8")
    done = hook.run("stop", {"session_id": "s-1", "transcript_path": str(transcript), "cwd": "/home/dev/billing"})
    assert (done.returncode, done.stderr) == (0, b"")
    [record] = json.loads(memory_file.read_text(encoding="utf-8"))

    stored = json.dumps(record, ensure_ascii=False)
    leaked = [key for _, key in bare + labelled if key in stored or key[-20:] in stored]
    assert not leaked, (len(leaked), leaked[:5])
    # A bare key goes alone: the words around it stay as they were.
    [task] = record["key_points"]
    lines = task.splitlines()[1:KEYS_PER_KIND + 1]
    expected = [line.format(k=shown(kind, key)) for line, key in bare]
    assert [pair for pair in zip(lines, expected) if pair[0] != pair[1]][:5] == []
