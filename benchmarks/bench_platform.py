"""Platform layers: the validity predicate that every search runs once per
record, and the offline local embedder.

Baselines are the direct ways of writing the same thing: parse each time text
on every call and compare aware datetimes; hash every feature of every text
afresh.
"""

import hashlib
import math
import os
import random
from datetime import datetime, timedelta

from harness import best_time, info, report

os.environ["KORVEL_EMBEDDING_PROVIDER"] = "local"

from korvel.memory.backends.base import is_valid_at  # noqa: E402
from korvel.utils import embeddings  # noqa: E402

RECORDS = 10_000


def make_records():
    rng = random.Random(7)
    start = datetime(2024, 1, 1)
    records = []
    for i in range(RECORDS):
        record = {"id": str(i), "created_at": (start + timedelta(minutes=i)).isoformat()}
        if i % 3 == 0:
            record["valid_until"] = (start + timedelta(days=rng.randint(0, 900))).isoformat()
        if i % 4 == 0:
            record["valid_from"] = (start + timedelta(days=rng.randint(0, 300))).isoformat() + "Z"
        records.append(record)
    return records


def baseline_is_valid_at(record, instant=None):
    def moment(value):
        try:
            return datetime.fromisoformat(value).astimezone()
        except (TypeError, ValueError):
            return None

    until = moment(record.get("valid_until"))
    if instant is None:
        return until is None or datetime.now().astimezone() < until
    at = instant.astimezone()
    if until is not None and at >= until:
        return False
    begin = moment(record.get("valid_from") or record.get("created_at"))
    return begin is None or begin <= at


def bench_validity():
    records = make_records()
    at = datetime(2025, 1, 1)
    for case, args in (("now", ()), ("at an instant", (at,))):
        assert [is_valid_at(r, *args) for r in records] == [baseline_is_valid_at(r, *args) for r in records]
        ours = best_time(lambda: [is_valid_at(r, *args) for r in records])
        base = best_time(lambda: [baseline_is_valid_at(r, *args) for r in records])
        report(f"is_valid_at {case}, {RECORDS} records", ours, base, target=3)


def baseline_local_embedding(text, width):
    words = embeddings._WORD.findall(embeddings._fold(text)) or [text.strip()]
    features = []
    for word in words:
        features.append(("w:" + word, 1.0))
        padded = f"<{word}>"
        features += [("c:" + padded[i:i + 3], 0.25) for i in range(len(padded) - 2)]
    features += [(f"b:{a} {b}", 0.5) for a, b in zip(words, words[1:])]
    slots = {}
    for feature, weight in features:
        code = int.from_bytes(hashlib.blake2b(feature.encode(), digest_size=8).digest(), "little")
        slots[code % width] = slots.get(code % width, 0.0) + (weight if code >> 63 else -weight)
    values = list(slots.values())
    norm = math.sqrt(math.sumprod(values, values))
    vector = [0.0] * width
    for slot, value in slots.items():
        vector[slot] = value / norm
    return vector


def bench_local_embedder():
    rng = random.Random(3)
    words = ("memory store deploy graph tenant vector search postgres index token session "
             "summary embedding identifier release version config").split()
    texts = [" ".join(rng.choice(words) for _ in range(30)) + f" MAX_{i}=7.3.{i}" for i in range(500)]
    generator = embeddings.EmbeddingGenerator()
    width = generator.embedding_dim
    assert generator.generate_batch(texts) == [baseline_local_embedding(t, width) for t in texts]
    ours = best_time(lambda: generator.generate_batch(texts), repeat=3)
    base = best_time(lambda: [baseline_local_embedding(t, width) for t in texts], repeat=3)
    report("local embedder, 500 summaries of 30 words", ours, base, target=2)
    info("local embedder per summary", f"{ours / len(texts) * 1e6:.1f} us")


def main():
    bench_validity()
    bench_local_embedder()


if __name__ == "__main__":
    main()
