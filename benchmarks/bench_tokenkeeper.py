"""Token keeper with 10,000 tokens: loading the tokens file, one update (a
whole-file rewrite), and validating a key that matches nothing or one that is
accepted (with its save).

Baseline: tokenkeeper_reference, the same rules and safeguards in plain
Python (hashlib, json, and the same temporary-file, fsync and rename write).
"""

import hashlib
import json
import os
import secrets
import tempfile
import time

import tokenkeeper_reference as reference
from harness import best_time, info, report
from korvel.auth.tokenkeeper import TokenKeeper

COUNT = 10_000


def tokens_file(folder, count):
    """A tokens file of `count` varied records, and one key with its id."""
    table = {}
    key = None
    for i in range(count):
        token_id = f"tok_{i:016x}"
        api_key = "kvl_" + secrets.token_urlsafe(32)
        if i == count // 2:
            key = (api_key, token_id)
        table[token_id] = {
            "token_id": token_id,
            "name": f"agent {i} — équipe {i % 7}",
            "hashed_key": hashlib.sha256(api_key.encode()).hexdigest(),
            "created_at": "2026-12-14T10:15:00.123456",
            "expires_at": None if i % 3 else "2027-12-14T10:15:00",
            "last_used": None if i % 2 else "2026-12-14T11:00:00.5",
            "permissions": ["read", "write"] if i % 5 else ["admin"],
            "rate_limit": 0 if i % 4 else 120,
            "is_active": i % 11 != 0,
            "metadata": {} if i % 3 else {"team": f"team-{i % 13}", "owner": "ops"},
        }
    path = os.path.join(folder, "tokens.json")
    with open(path, "w", encoding="utf-8") as f:
        f.write(json.dumps(table, indent=2, ensure_ascii=False))
    return path, key


def fsync_time(folder, data):
    """Time of the flush to disk alone, for a file of the same bytes."""
    path = os.path.join(folder, "fsync-probe")
    best = float("inf")
    for _ in range(3):
        with open(path, "wb") as f:
            f.write(data)
            f.flush()
            start = time.perf_counter()
            os.fsync(f.fileno())
            best = min(best, time.perf_counter() - start)
    os.unlink(path)
    return best


def main():
    with tempfile.TemporaryDirectory(dir=os.environ.get("KORVEL_BENCH_DIR")) as folder:
        path, (api_key, token_id) = tokens_file(folder, COUNT)
        size = os.path.getsize(path)
        info("tokens file", f"{COUNT} tokens, {size / 2**20:.2f} MiB")

        ours, theirs = TokenKeeper(path), reference.TokenKeeper(path)
        assert list(ours.tokens) == list(theirs.tokens)
        report(f"load {COUNT} tokens", best_time(lambda: TokenKeeper(path)),
               best_time(lambda: reference.TokenKeeper(path)), 2.0)

        names = iter(range(10**9))
        update_ours = best_time(lambda: ours.update_token(token_id, name=f"n{next(names)}"), repeat=7)
        update_theirs = best_time(lambda: theirs.update_token(token_id, name=f"n{next(names)}"), repeat=7)
        with open(path, "rb") as f:
            flush = fsync_time(folder, f.read())
        report(f"update_token, {COUNT} tokens (whole-file rewrite)", update_ours, update_theirs, 2.0,
               note=f"file {size / 2**20:.2f} MiB, fsync {flush * 1e3:.1f} ms = {flush / update_ours:.0%} of ours")

        # Each keeper reloads once after the other's writes; then the file is its own.
        ours.get_token(token_id)
        theirs.get_token(token_id)
        missing = "kvl_" + secrets.token_urlsafe(32)
        report(f"validate_token, no match, {COUNT} tokens", best_time(lambda: ours.validate_token(missing), number=200),
               best_time(lambda: theirs.validate_token(missing), number=20), 10.0)

        assert ours.validate_token(api_key) is not None and theirs.validate_token(api_key) is not None
        report(f"validate_token accepted (with its save), {COUNT} tokens",
               best_time(lambda: ours.validate_token(api_key), repeat=7),
               best_time(lambda: theirs.validate_token(api_key), repeat=7), 2.0)

        ours.get_token(token_id)
        lookup = best_time(lambda: ours.get_token(token_id), number=20000)
        plain = best_time(lambda: ours.tokens.get(token_id), number=20000)
        info("change check, nothing changed (one stat)", f"{(lookup - plain) * 1e6:.2f} us per operation")
    info("note", "timings are noisy when other builds share the machine")


if __name__ == "__main__":
    main()
