"""Credentials never reach the store: real key shapes planted in the first
question and in the last reply of a session, saved by the stop hook run as
the agent tools run it, are absent from every stored field."""

import json

import pytest

toolserver = pytest.importorskip("korvel.toolserver")
if not hasattr(toolserver, "build_repository"):
    pytest.skip("the tool server has no store builder in this build", allow_module_level=True)

from hook_process import HookRunner  # noqa: E402

PEM_BODY = "MIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun"
KVL_KEY = "kvl_Q2xhdWRlU2Vzc2lvbktleUZvclRlc3RpbmdPbmx5X3l"

# (case, text planted, the parts of it that must not be stored)
SECRETS = [
    ("korvel key", f"use {KVL_KEY} for the server", [KVL_KEY[4:]]),
    ("korvel tokens variable", f"KORVEL_MCP_TOKENS={KVL_KEY},kvl_b", [KVL_KEY[4:]]),
    ("korvel encryption key", "KORVEL_ENCRYPTION_KEY=ZmVybmV0LWtleS1mb3ItdGVzdHMtb25seS0xMjM0NTY=",
     ["ZmVybmV0LWtleS1mb3ItdGVzdHMtb25seS0xMjM0NTY"]),
    ("aws access key id", "the id is AKIAIOSFODNN7EXAMPLE here", ["IOSFODNN7EXAMPLE"]),
    ("aws session key id", "the id is ASIAY34FZKBOKMUTVV7A here", ["Y34FZKBOKMUTVV7A"]),
    ("aws secret key alone", "secret wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY ok", ["K7MDENG/bPxRfiCYEXAMPLEKEY"]),
    ("aws secret variable", "AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYzEXAMPLE", ["bPxRfiCYzEXAMPLE"]),
    ("aws credentials file", "aws_secret_access_key = je7MtGbClwBF/2Zp9Utk/h3yCo8nvbEXAMPLEKEY", ["h3yCo8nvbEXAMPLEKEY"]),
    ("github classic", "ghp_R7pQ2xV9mK4tL8wN3sB6yH1cJ5fD0aZeUuIo", ["R7pQ2xV9mK4tL8wN3sB6"]),
    ("github oauth", "gho_16C7e42F292c6912E7710c838347Ae178B4a", ["16C7e42F292c6912E771"]),
    ("github app", "ghs_xK9mP2qR7tV4wY8zB3nC6dF1gH5jL0aSeRt", ["xK9mP2qR7tV4wY8zB3nC"]),
    ("github fine-grained", "github_pat_11ABCDEFG0zYxWvUtSrQpO_aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789abcdefghij",
     ["11ABCDEFG0zYxWvUtSrQpO"]),
    ("openai", "sk-Tq3BlbkFJx8Yv2LmN7pQwErTyUi0oP9aSdFgHjKl", ["Tq3BlbkFJx8Yv2LmN7pQ"]),
    ("openai project", "sk-proj-Ab12Cd34Ef56Gh78Ij90Kl12Mn34Op56Qr78", ["Ab12Cd34Ef56Gh78Ij90"]),
    ("anthropic", "sk-ant-api03-Zx9Yw8Vu7Ts6Rq5Po4Nm3Lk2Ji1Hg0Fe-AbCdEfAA", ["Zx9Yw8Vu7Ts6Rq5Po4Nm"]),
    ("slack bot", "xoxb-2048213097-6743819204-Qz8XpLm4NvR2tY7w", ["6743819204-Qz8XpLm4NvR2tY7w"]),
    ("slack user", "xoxp-4096213097-1234819204-Kd8XpLm4NvR2tY7w", ["1234819204-Kd8XpLm4NvR2tY7w"]),
    ("google", "AIzaSyDdI0hCZtE6vySjMm-WEfRq3CPzqKqqsHI", ["SyDdI0hCZtE6vySjMm-WEfRq3CPzqKqqsHI"]),
    ("stripe restricted", "rk_live_51HqLyjWDarjtT1zdp7dc", ["51HqLyjWDarjtT1zdp7dc"]),
    ("stripe secret", "sk_live_4eC39HqLyjWDarjtT1zdp7dc", ["4eC39HqLyjWDarjtT1zdp7dc"]),
    ("azure storage", "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50u"
     "SRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==;EndpointSuffix=core.windows.net", ["Eby8vdM02xNOcqFlqUwJ"]),
    ("rsa private key", f"-----BEGIN RSA PRIVATE KEY-----\n{PEM_BODY}\n-----END RSA PRIVATE KEY-----", [PEM_BODY[:24]]),
    ("ec private key", f"-----BEGIN EC PRIVATE KEY-----\n{PEM_BODY[3:]}\n-----END EC PRIVATE KEY-----",
     [PEM_BODY[3:27]]),
    ("openssh private key", f"-----BEGIN OPENSSH PRIVATE KEY-----\n{PEM_BODY[5:]}\n-----END OPENSSH PRIVATE KEY-----",
     [PEM_BODY[5:29]]),
    ("url password", "postgres://app:Pg-s3cret-99@db.internal:5432/billing", ["Pg-s3cret-99"]),
    ("mongodb srv", "mongodb+srv://admin:Mg%40pass77@cluster0.ab1cd.mongodb.net/prod", ["Mg%40pass77"]),
    ("dsn", "host=db user=app password=Dsn-s3cret-5 dbname=billing", ["Dsn-s3cret-5"]),
    ("json password", '{"user": "app", "password": "Js0n pass phrase!"}', ["Js0n pass phrase"]),
    ("json api key", '{"api_key": "a9f8e7d6c5b4-key-value"}', ["a9f8e7d6c5b4-key-value"]),
    ("yaml", "database:\n  password: Yaml-s3cret-42\n  port: 5432", ["Yaml-s3cret-42"]),
    ("command-line flag", "mysql --user app --password Fl4g-s3cret billing", ["Fl4g-s3cret"]),
    ("bearer header", "curl -H 'Authorization: Bearer 8fJ2kL9mN3pQ7rS1tU5vW0xY4z' /api", ["8fJ2kL9mN3pQ7rS1tU5vW0xY4z"]),
    ("env key", "STRIPE_KEY=Env-key-value-77", ["Env-key-value-77"]),
    ("env secret", "CLIENT_SECRET=Env-secret-value-77", ["Env-secret-value-77"]),
    ("env token", "SLACK_TOKEN=Env-token-value-77", ["Env-token-value-77"]),
    ("env password", "DB_PASSWORD=Env-password-77", ["Env-password-77"]),
    ("env password in one word", "PGPASSWORD=pw123abc psql -h db", ["pw123abc"]),
    ("env url", "DATABASE_URL=postgresql://billing:Url-pass-77@db/billing", ["Url-pass-77"]),
]


def stored_text(hook):
    records = json.loads(hook.memory_file.read_text(encoding="utf-8"))
    assert len(records) == 1
    return records[0], json.dumps(records, ensure_ascii=False)


@pytest.mark.parametrize("where", ["question", "reply"])
@pytest.mark.parametrize("text, hidden", [pytest.param(t, h, id=c) for c, t, h in SECRETS])
def test_planted_credentials_are_never_stored(tmp_path, where, text, hidden):
    hook = HookRunner(tmp_path)
    hook.memory_file = tmp_path / "store" / "memory.json"
    hook.env["MEMORY_FILE"] = str(hook.memory_file)
    question, reply = "Wire the billing deploy up", "The deploy runs again."
    if where == "question":
        question = f"Wire the billing deploy up with {text} and rerun it"
    else:
        reply = f"Done: {text} is in place."
    transcript = tmp_path / "t.jsonl"
    transcript.write_text(
        json.dumps({"type": "user", "message": {"role": "user", "content": question}}) + "\n"
        + json.dumps({"type": "assistant", "message": {"role": "assistant",
                                                       "content": [{"type": "text", "text": reply}]}}) + "\n",
        encoding="utf-8")
    done = hook.run("stop", {"session_id": "s-1", "transcript_path": str(transcript), "cwd": "/home/dev/billing"})
    assert (done.returncode, done.stderr) == (0, b"")
    record, stored = stored_text(hook)
    for part in hidden:
        assert part not in stored and part.lower() not in stored, (part, record)
    assert "<REDACTED>" in record["summary"]
