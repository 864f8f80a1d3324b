"""Identifier extraction with the default pattern: the same identifiers as
the regular-expression engine's find-all of that pattern, read in one pass
over the text however its runs of hyphens, dots, slashes or signs go."""

import random
import re

import pytest

from korvel.core.config import DEFAULT_IDENTIFIER_REGEX
from korvel.memory.repository import MemoryRepository

ENGINE = re.compile(DEFAULT_IDENTIFIER_REGEX)


def engine_identifiers(text):
    """What extraction gave before: the engine's matches, once each, in order."""
    return list(dict.fromkeys(match for match in ENGINE.findall(text) if match))


@pytest.fixture
def extract(tmp_path):
    repo = MemoryRepository(str(tmp_path / "memory.json"), enable_embeddings=False, preserve_identifiers=True)
    return lambda text: repo._extract_identifiers({"summary": text})


# Ordinary text, and the identifiers extraction gave for it with the engine.
@pytest.mark.parametrize("text, expected", [
    ('Deploy of billing-api v2.3.1 failed on db-replica-02.internal; rolled back to 2.2.9 and set MAX_RETRIES=5.',
     ['v2.3.1', 'db-replica-02.internal', '2.2.9', 'MAX_RETRIES=5']),
    ('PAY-1234 and GH-42 are duplicates: see https://github.com/acme/billing/issues/42#issuecomment-99 (closed).',
     ['PAY-1234', 'GH-42', 'https://github.com/acme/billing/issues/42#issuecomment-99']),
    ('Fixed the rounding in src/checkout/totals.py and ./scripts/run_tests.sh; ../docs/setup.md explains why.',
     ['src/checkout/totals.py', './scripts/run_tests.sh', '../docs/setup.md']),
    ('Bisected to commit 7c3e91ab (then 5d20f4e1a9b8); the digest '
     'sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 differs.',
     ['7c3e91ab', '5d20f4e1a9b8', '9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08']),
    ('Request 3fa85f64-5717-4562-b3fc-2c963f66afa6 came from 10.20.0.7 via 127.0.0.1:5432 inside 10.20.0.0/16.',
     ['3fa85f64-5717-4562-b3fc-2c963f66afa6', '10.20.0.7', '127.0.0.1:5432', '10.20.0.0/16']),
    ('Call os.path.join and json.loads in parse_webhook_payload; getUserId and MemoryRepository.save_batch stay.',
     ['os.path.join', 'json.loads', 'parse_webhook_payload', 'getUserId', 'MemoryRepository.save_batch']),
    ('O cálculo do frete passou para src/logistica/frete.py; o ticket LOG-77 fala do timeout=30s no iPhone.',
     ['src/logistica/frete.py', 'LOG-77', 'timeout=30s', 'iPhone']),
    ('La réplica db-replica-03.internal va diez segundos por detrás; revisa values-prod.yaml y '
     'FEATURE_NEW_SEARCH=true.',
     ['db-replica-03.internal', 'values-prod.yaml', 'FEATURE_NEW_SEARCH=true']),
    ('Die Datei config/app.de.yaml setzt LIMITE_TENTATIVAS=3, siehe Ticket OPS-9 und Version 1.4.0+build.5.',
     ['config/app.de', 'LIMITE_TENTATIVAS=3', 'OPS-9', '1.4.0+build.5']),
    ("L'API https://api.example.com/v1/orders?id=7&sort=desc renvoie 503 depuis la 4.2.1-rc.1, cf. org/repo#45.",
     ['https://api.example.com/v1/orders?id=7&sort=desc', '4.2.1-rc.1', 'org/repo#45']),
    ('デプロイは v3.0.0 で失敗しました。src/app/main.py の retry_backoff を確認してください (JIRA-881)。',
     ['v3.0.0', 'src/app/main.py', 'retry_backoff', 'JIRA-881']),
    ('```python\nfrom korvel.memory import repository\nrepo = '
     "repository.MemoryRepository(memory_file='x.json')\nrepo.save({'id': 'a'})\n```",
     ['korvel.memory', 'repository.MemoryRepository', 'memory_file', 'repo.save']),
    ('$ KORVEL_TENANT_ID=acme python -m korvel.toolserver --port=8080 --debug\nERROR 2024-05-01T10:00:00Z '
     'worker-3 crashed',
     ['KORVEL_TENANT_ID=acme', 'korvel.toolserver', 'port=8080']),
    ('Traceback (most recent call last):\n  File "/usr/lib/python3.13/json/decoder.py", line 353, in '
     'raw_decode\nValueError: Expecting value',
     ['/usr/lib/python3.13/json/decoder.py', 'raw_decode', 'ValueError']),
    ('{"user_id": "u-17", "session_id": "s_2024_05", "embedding_dim": 384, "url": "http://localhost:8000/health"}',
     ['user_id', 'session_id', 's_2024_05', 'embedding_dim', 'http://localhost:8000/health']),
    ('apiVersion: apps/v1\nkind: Deployment\nimage: ghcr.io/acme/api:1.8.2\nreplicas: 3 # see '
     'deploy/helm/values.yaml',
     ['apiVersion', 'ghcr.io', '1.8.2', 'deploy/helm/values.yaml']),
    ("SELECT id, created_at FROM memories WHERE tenant_id = 'acme' AND valid_until IS NULL; -- migration "
     '0042_add_index',
     ['created_at', 'tenant_id', 'valid_until', '0042_add_index']),
    ('<a href="https://docs.acme.io/guide/start.html">guide</a> and <img src="/static/img/logo.png">',
     ['https://docs.acme.io/guide/start.html', '/static/img/logo.png']),
    ('Email ana@example.com or ops-team@acme.co.uk about node-17.eu-west-1.compute.internal and '
     'C:\\Users\\ana\\notes.txt.',
     ['example.com', 'acme.co.uk', 'node-17.eu-west-1.compute.internal', 'notes.txt']),
    ('The quick brown fox jumps over the lazy dog. Nothing to see here, just prose: 3 apples, 12 pears, 2.5 kg.',
     []),
    ('Mixed: __init__.py, _private_helper, __dunder__, snake_case_name_2, CONSTANT_X, X_Y, HTTPServer, iOS, '
     'macOS, GitHub, SaaS.',
     ['__init__.py', '_private_helper', 'snake_case_name_2', 'CONSTANT_X', 'X_Y', 'iOS', 'macOS', 'GitHub', 'SaaS']),
    ('Versions 10.0.19045, 1.2.3.4.5, v1.2, 1.2.3-alpha.beta+exp.sha.5114f85, 0.0.1-, 1.2.3+, 2.0.0--rc.',
     ['10.0.19045', '1.2.3.4', '1.2.3-alpha.beta+exp.sha.5114f85', '0.0.1', '1.2.3', '2.0.0--rc']),
    ('Hashes: deadbeef12, DEADBEEF12, abcdef0, 1234567, abcdefg12, '
     'a1b2c3d4e5f6a7b8c9d0a1b2c3d4e5f6a7b8c9d0a1b2c3d4e5f6a7b8c9d0a1b2c3d4e5',
     ['deadbeef12', 'abcdef0']),
    ('Edge punctuation: (src/a/b.py), [x.y.z], {k=v}, "q=1", \'w.e\', <p/q.r>, s/t.u!, v.w?, end-of-line.',
     ['src/a/b.py', 'k=v', 'q=1', 'p/q.r', 's/t.u']),
    ('Refs #12, #7x, a#3, x/y#9, foo.bar/baz.qux#10, ##4, (#5), issue#6 and PR-#7.',
     ['#12', 'x/y#9', 'foo.bar/baz.qux', '#5', '#7']),
    ('Hyphens: well-known, state-of-the-art, e-mail, x-ray.v2, a-b.c-d.e-f, -lead.trail-, --flag.value.',
     ['x-ray.v2', 'a-b.c-d.e-f', 'lead.trail', 'flag.value']),
    ('Settings: key=, =value, a.b=c, x-y=1., path=/etc/hosts, url=https://x.io/a?b=c, debug=true!',
     ['a.b=c', 'x-y=1', 'path=/etc/hosts', 'url=https://x.io/a?b=c', 'debug=true']),
    ('Unicode: café.menu, naïve_option, Größe.config, σ.τ, ٣.٤.٥, ١٢٣٤٥٦٧, x=٣, PAY-١٢',
     ['café.menu', 'Größe.config', '٣.٤.٥', 'x=٣', 'PAY-١٢']),
    ('Tabs\tand\nnewlines:\tsrc/x/y.go\tv9.9.9\n\nMAX_HTTP_RETRIES\r\nrefunds.py',
     ['src/x/y.go', 'v9.9.9', 'MAX_HTTP_RETRIES', 'refunds.py']),
    ('A windows path D:\\work\\repo\\file.cs, a UNC \\\\server\\share\\f.txt, and a URL '
     'ftp://files.acme.io/pub/x.tar.gz.',
     ['file.cs', 'ftp://files.acme.io/pub/x.tar.gz']),])
def test_ordinary_text_gives_the_identifiers_it_gave(extract, text, expected):
    assert extract(text) == expected


# Pieces of identifiers and of what surrounds them, put together at random.
PIECES = ["v1", ".2", ".3", "1.2.3", "-rc", "-", "+b", "+", ".", "..", "./", "../", "/", "src/", "x.py", "://", "http",
          "#12", "#", "=", "_", "__", "ABC", "-12", "deadbee", "f00d1234", "3fa85f64-5717-4562-b3fc-2c963f66afa6",
          "10.0.0.1", "/16", ":80", ":", "a", "B", "Z9", "é", "٣", " ", "\n", "(", ")", "'", ",", "!", "?", "x-y",
          "a.b", "getX", "Foo", "Bar2", "_x", "MAX_", "q"]
ALPHABETS = ["aZ_09-./:=#@+?!,;'\"`()[]{}<> v\tA", "abcdef0123456789-.", "abAB12_-.+", "1.2.3-+a.bZ_ v", "éσ٣_a1.-/#="]


@pytest.mark.parametrize("seed", range(4))
def test_random_text_gives_what_the_engine_finds(extract, seed):
    rng = random.Random(seed)
    texts = ["".join(rng.choice(PIECES) for _ in range(rng.randrange(1, 12))) for _ in range(1500)]
    texts += ["".join(rng.choice(alphabet) for _ in range(rng.randrange(1, 30)))
              for alphabet in ALPHABETS for _ in range(300)]
    assert [extract(text) for text in texts] == [engine_identifiers(text) for text in texts]


# (a run repeated n times, what extraction finds in it); n is chosen for the
# length, 4k + 2 repetitions each
HOSTILE = [
    (lambda n: "a-" * n + "a", lambda text: []),
    (lambda n: "ab12-" * n, lambda text: []),
    (lambda n: "ab." * n + "ab", lambda text: [text]),
    (lambda n: "a/" * n + "b.py", lambda text: [text]),
    (lambda n: "a=" * n, lambda text: [text]),
    (lambda n: "1." * n + "1", lambda text: ["1.1.1.1", "1.1.1"]),
    (lambda n: "-" * n, lambda text: []),
    (lambda n: "/" * n, lambda text: []),
    (lambda n: "." * n, lambda text: []),
    (lambda n: "=" * n, lambda text: []),
    (lambda n: "x.y/" * n + "z", lambda text: [text[:-2]]),
    (lambda n: "1.2.3-" + "a." * n + "b", lambda text: [text]),
    (lambda n: "http://x/" + "a-" * n, lambda text: [text]),
    (lambda n: "a/" * n + "#1", lambda text: ["#1"]),
    (lambda n: "A_" * n + "B", lambda text: [text]),
    (lambda n: "a::" * n, lambda text: []),
    (lambda n: "x-1-" * n, lambda text: []),
    (lambda n: "é-" * n, lambda text: []),
    (lambda n: "http://a" * n, lambda text: [text]),
    (lambda n: "v1." * n, lambda text: [text[:-1]]),
    (lambda n: "k=v." * n, lambda text: [text[:-1]]),
]


@pytest.mark.parametrize("run, found", HOSTILE)
@pytest.mark.parametrize("length", [20_000, 40_000, 200_000])
def test_long_runs_give_what_short_ones_give(extract, run, found, length):
    """What a long run of hyphens, dots, slashes or signs gives, checked on a
    short one against the engine (which takes the square of the length on
    some of them); how long extraction takes is left to the benchmarks."""
    short = run(6)
    assert extract(short) == engine_identifiers(short) == found(short)
    n = length // len(run(1)) // 4 * 4 + 2
    long = run(n)
    assert extract(long) == found(long)


def test_a_long_summary_saves_with_its_identifiers(tmp_path):
    repo = MemoryRepository(str(tmp_path / "memory.json"), enable_embeddings=False, preserve_identifiers=True)
    summary = "ab12-" * 8000 + " fixed in src/app/main.py"
    assert repo.save({"id": "long", "summary": summary, "conversation": [{"role": "assistant", "content": summary}]})
    assert repo._extract_identifiers(repo.get_memory_detail("long")) == ["src/app/main.py"]


@pytest.mark.parametrize("pattern, expected", [
    # the default source with a flag of its own is another pattern: the engine reads it
    (re.compile(DEFAULT_IDENTIFIER_REGEX, re.IGNORECASE), ["pay-12", "in", "v2.0.1"]),
    (re.compile(f"(?:{DEFAULT_IDENTIFIER_REGEX})"), ["v2.0.1"]),
    (re.compile(DEFAULT_IDENTIFIER_REGEX), ["v2.0.1"]),
], ids=["other flags", "wrapped", "default"])
def test_another_pattern_is_read_by_the_engine(tmp_path, pattern, expected):
    repo = MemoryRepository(str(tmp_path / "memory.json"), enable_embeddings=False, preserve_identifiers=True)
    repo._identifier_pattern = pattern
    assert repo._extract_identifiers({"summary": "pay-12 in v2.0.1"}) == expected
