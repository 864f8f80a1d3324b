"""Encrypted envelope: wrapping and unwrapping a 50 MB memory file.

Baseline: the `cryptography` package's Fernet doing the same work (UTF-8
encode, token, header; strip header, verify and decrypt, UTF-8 decode).
"""

import json
import random

from cryptography.fernet import Fernet

from harness import best_time, info, report
from korvel.utils.encryption import MAGIC_HEADER, FileEncryptor

TARGET = 1.0
SIZE = 50 * 1024 * 1024


def memory_file_text(size):
    rng = random.Random(11)
    words = ["memória", "sessão", "deploy", "kubernetes", "token", "graph", "índice", "user", "cache", "写入"]
    records = []
    length = 2
    while length < size:
        record = {
            "id": f"{rng.getrandbits(64):016x}",
            "summary": " ".join(rng.choice(words) for _ in range(40)),
            "tags": rng.sample(words, 3),
            "embedding": [round(rng.uniform(-1, 1), 6) for _ in range(24)],
        }
        records.append(record)
        length += len(json.dumps(record, ensure_ascii=False).encode()) + 4
    # The file is indented; cut the list to the wanted size in bytes.
    text = json.dumps(records, ensure_ascii=False, indent=2)
    keep = int(len(records) * size / len(text.encode()))
    return json.dumps(records[:keep], ensure_ascii=False, indent=2)


def main():
    text = memory_file_text(SIZE)
    info("envelope text", f"{len(text.encode()) / 2**20:.1f} MiB of UTF-8 JSON")
    key = FileEncryptor.generate_key()
    ours = FileEncryptor(key=key)
    theirs = Fernet(key.encode())

    def baseline_encrypt():
        return MAGIC_HEADER + theirs.encrypt(text.encode("utf-8"))

    def baseline_decrypt(data):
        token = data[len(MAGIC_HEADER):] if data.startswith(MAGIC_HEADER) else data
        return theirs.decrypt(token).decode("utf-8")

    envelope = ours.encrypt_text(text)
    assert baseline_decrypt(envelope) == text and ours.decrypt_text(baseline_encrypt()) == text

    report("encrypt_text 50 MB", best_time(lambda: ours.encrypt_text(text)), best_time(baseline_encrypt), TARGET)
    report("decrypt_text 50 MB", best_time(lambda: ours.decrypt_text(envelope)),
           best_time(lambda: baseline_decrypt(envelope)), TARGET)

    # The tokens file: a few kilobytes, written after every change.
    small = text[:4096]
    small_envelope = ours.encrypt_text(small)
    report("encrypt_text 4 KB", best_time(lambda: ours.encrypt_text(small), number=2000),
           best_time(lambda: MAGIC_HEADER + theirs.encrypt(small.encode("utf-8")), number=2000), TARGET)
    report("decrypt_text 4 KB", best_time(lambda: ours.decrypt_text(small_envelope), number=2000),
           best_time(lambda: baseline_decrypt(small_envelope), number=2000), TARGET)


if __name__ == "__main__":
    main()
