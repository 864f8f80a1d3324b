import base64
import hashlib
import hmac
import os
import pickle
import random
import threading
import time

import pytest
from cryptography.fernet import Fernet
from cryptography.fernet import InvalidToken as ReferenceInvalidToken
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from korvel.utils.encryption import ENCRYPTION_AVAILABLE, MAGIC_HEADER, FileEncryptor, InvalidToken

KEY = "7sQrA3Ue-JOsx2cTtv0yDT8rLNzQhKQ7ai-B6B3Vtb8="
OTHER_KEY = "e-1mWju0isZom6s2ZDaenbj72P6fCMQPWBDQlqEDikg="
BAD_KEY_MESSAGE = "Fernet key must be 32 url-safe base64-encoded bytes."


@pytest.fixture
def enc():
    return FileEncryptor(key=KEY)


@pytest.fixture
def reference():
    return Fernet(KEY.encode())


def expected_token_length(plaintext_len):
    raw = 57 + (plaintext_len // 16 + 1) * 16
    return (raw + 2) // 3 * 4


def signed_token(body, key=KEY):
    """A token over `body` (IV + ciphertext) with a valid tag, for ciphertexts
    that a correct encryptor never produces."""
    raw_key = base64.urlsafe_b64decode(key)
    data = b"\x80" + int(time.time()).to_bytes(8, "big") + body
    return base64.urlsafe_b64encode(data + hmac.new(raw_key[:16], data, hashlib.sha256).digest())


def raw_aes(plaintext_blocks, key=KEY):
    iv = os.urandom(16)
    encryptor = Cipher(algorithms.AES(base64.urlsafe_b64decode(key)[16:]), modes.CBC(iv)).encryptor()
    return iv + encryptor.update(plaintext_blocks) + encryptor.finalize()


def test_module_names():
    assert MAGIC_HEADER == b"KVL_ENC_V1\n"
    assert ENCRYPTION_AVAILABLE is True
    # A dedicated class: a handler for it must not swallow unrelated errors.
    assert issubclass(InvalidToken, Exception) and InvalidToken is not Exception
    assert not issubclass(ValueError, InvalidToken)


# Sizes around the AES block, the 3-byte base64 group and the internal
# 48 KiB work unit, and above the size where the GIL is released.
TEXTS = [
    "",
    "x",
    "a" * 15,
    "a" * 16,
    "a" * 17,
    '[{"summary": "memória de sessão", "tags": ["日本語", "🧠"]}]',
    "b" * (48 * 1024 - 1),
    "c" * (48 * 1024),
    "d" * (48 * 1024 + 1),
    # Non-ASCII text of each storage width, long enough to span several pieces.
    ("é" * 70000) + "z" * 100003,
    ("ação 日本 " * 30011) + "end",
    ("🧠 memória " * 20011) + "é",
]


@pytest.mark.parametrize("text", TEXTS, ids=lambda t: f"len{len(t)}")
def test_text_round_trip_and_interoperability(enc, reference, text):
    envelope = enc.encrypt_text(text)
    utf8 = text.encode("utf-8")
    assert envelope[:11] == MAGIC_HEADER
    assert len(envelope) == 11 + expected_token_length(len(utf8))
    assert enc.decrypt_text(envelope) == text
    # Our tokens open with the reference implementation, and its tokens with ours.
    assert reference.decrypt(envelope[11:]) == utf8
    theirs = reference.encrypt(utf8)
    assert enc.decrypt_text(MAGIC_HEADER + theirs) == text
    assert enc.decrypt_text(theirs) == text
    assert enc.decrypt(theirs) == utf8


def test_empty_text_envelope_is_111_bytes(enc):
    envelope = enc.encrypt_text("")
    assert len(envelope) == 111
    assert enc.decrypt_text(envelope) == ""


def test_bytes_tokens_are_fresh_and_well_formed(enc, reference):
    data = bytes(range(256)) * 3
    first, second = enc.encrypt(data), enc.encrypt(data)
    assert first != second
    for token in (first, second):
        assert not token.startswith(MAGIC_HEADER)
        raw = base64.urlsafe_b64decode(token)
        assert raw[0] == 0x80
        assert abs(reference.extract_timestamp(token) - time.time()) < 60
        assert enc.decrypt(token) == data
        assert enc._fernet.decrypt(token) == data
    assert reference.decrypt(enc._fernet.encrypt(data)) == data


def test_every_small_size_matches_reference_encoding(enc, reference):
    for size in range(0, 200):
        data = os.urandom(size)
        token = enc.encrypt(data)
        # Canonical URL-safe base64 with fill, exactly as the reference writes it.
        assert base64.urlsafe_b64encode(base64.urlsafe_b64decode(token)) == token
        assert reference.decrypt(token) == data
        assert enc.decrypt(reference.encrypt(data)) == data


def test_old_tokens_decrypt_without_time_limit(enc, reference):
    ancient = reference.encrypt_at_time(b"kept", 0)
    assert enc.decrypt(ancient) == b"kept"


def _flip_middle(token):
    i = len(token) // 2
    return token[:i] + (b"A" if token[i : i + 1] != b"A" else b"B") + token[i + 1 :]


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda t: MAGIC_HEADER, id="header-alone"),
        pytest.param(lambda t: MAGIC_HEADER + MAGIC_HEADER + t, id="header-twice"),
        pytest.param(lambda t: Fernet(OTHER_KEY.encode()).encrypt(b"secret"), id="other-key"),
        pytest.param(lambda t: t[:-10], id="truncated"),
        pytest.param(lambda t: t[:-4], id="cut-at-group"),
        pytest.param(_flip_middle, id="tampered"),
        pytest.param(lambda t: b"", id="empty"),
        pytest.param(lambda t: b'[{"id": "1"}]', id="plain-json"),
        pytest.param(lambda t: b"gAAAAA", id="short"),
        pytest.param(lambda t: signed_token(raw_aes(b"\x00" * 16)), id="bad-padding-valid-tag"),
        pytest.param(lambda t: signed_token(raw_aes(b"x" * 15 + b"\x11")), id="pad-too-large"),
        pytest.param(lambda t: signed_token(raw_aes(b"")), id="no-ciphertext"),
        pytest.param(lambda t: signed_token(os.urandom(16) + os.urandom(20)), id="ragged-ciphertext"),
    ],
)
def test_tokens_that_do_not_verify_raise_invalid_token(enc, make):
    token = make(enc.encrypt(b"payload " * 10))
    with pytest.raises(InvalidToken):
        enc.decrypt_text(token)
    with pytest.raises(ReferenceInvalidToken):
        Fernet(KEY.encode()).decrypt(token)


def test_decrypt_refuses_a_full_envelope(enc):
    with pytest.raises(InvalidToken):
        enc.decrypt(enc.encrypt_text("hello"))


def test_correct_padding_accepted_for_crafted_token(enc):
    assert enc.decrypt(signed_token(raw_aes(b"abc" + b"\x0d" * 13))) == b"abc"


# Files written by the reference implementation may have been touched by
# editors and tools; acceptance must match it exactly.
@pytest.mark.parametrize(
    "mutate",
    [
        pytest.param(lambda t: t + b"\n", id="trailing-newline"),
        pytest.param(lambda t: b"\r\n".join(t[i : i + 76] for i in range(0, len(t), 76)), id="wrapped"),
        pytest.param(lambda t: b" " + t, id="leading-space"),
        pytest.param(lambda t: t.replace(b"-", b"+").replace(b"_", b"/"), id="standard-alphabet"),
        pytest.param(lambda t: t.rstrip(b"="), id="fill-removed"),
        pytest.param(lambda t: t + b"AAAA", id="data-after-fill"),
        pytest.param(lambda t: t.rstrip(b"=") + b"=" * 3, id="extra-fill"),
        pytest.param(lambda t: t.rstrip(b"=") + b"A", id="one-extra-char"),
        pytest.param(lambda t: b"=" + t, id="leading-fill"),
        pytest.param(lambda t: t[:20] + b"=" + t[20:], id="fill-inside"),
        pytest.param(lambda t: t.rstrip(b"=") + b"=", id="one-fill"),
        pytest.param(lambda t: t[:-1] + b" \t" + t[-1:] + b"\f", id="whitespace-in-fill"),
        pytest.param(lambda t: t[:30] + b"\x0b" + t[30:], id="vertical-tab"),
        pytest.param(lambda t: t[:30] + b"." + t[30:], id="foreign-char"),
        pytest.param(lambda t: t[:30] + "é".encode() + t[30:], id="non-ascii"),
    ],
)
@pytest.mark.parametrize("size", [0, 1, 2, 30])
def test_lenient_token_text_matches_reference(enc, reference, mutate, size):
    token = mutate(reference.encrypt(b"z" * size))

    def outcome(fn):
        try:
            return fn(token)
        except (InvalidToken, ReferenceInvalidToken):
            return "invalid"

    assert outcome(enc.decrypt) == outcome(reference.decrypt)


@pytest.mark.parametrize("insert", [b" ", b"\r\n", b"\t", b".", b"+", b"/", b"=", b"\x80", b"\x00"])
@pytest.mark.parametrize("position", [0, 1, 31, 32, 33, 64, 500, -41, -40, -33, -5, -1])
def test_character_anywhere_in_long_token_matches_reference(enc, reference, insert, position):
    token = reference.encrypt(bytes(range(256)) * 3)
    position %= len(token)
    mutated = token[:position] + insert + token[position:]

    def outcome(fn):
        try:
            return fn(mutated)
        except (InvalidToken, ReferenceInvalidToken):
            return "invalid"

    assert outcome(enc.decrypt) == outcome(reference.decrypt)


def test_random_token_damage_matches_reference(enc, reference):
    rng = random.Random(3)
    alphabet = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_= \n\t.+/"
    for _ in range(400):
        token = bytearray(reference.encrypt(rng.randbytes(rng.randrange(0, 300))))
        for _ in range(rng.randrange(1, 4)):
            i = rng.randrange(len(token) + 1)
            kind = rng.randrange(3)
            if kind == 0:
                token.insert(i, rng.choice(alphabet))
            elif i < len(token):
                if kind == 1:
                    del token[i]
                else:
                    token[i] = rng.choice(alphabet)
        damaged = bytes(token)
        try:
            expected = reference.decrypt(damaged)
        except ReferenceInvalidToken:
            expected = InvalidToken
        try:
            got = enc.decrypt(damaged)
        except InvalidToken:
            got = InvalidToken
        assert got == expected, damaged


@pytest.mark.parametrize(
    "data, expected",
    [
        (b"", False),
        (b"KVL_ENC_V1", False),
        (b"kvl_enc_v1\n", False),
        (b"KVL_ENC_V2\n", False),
        (b" KVL_ENC_V1\n", False),
        (b'[{"id": "1"}]', False),
        (b"KVL_ENC_V1\n", True),
        (b"KVL_ENC_V1\ngAAAA", True),
    ],
)
def test_is_encrypted(enc, data, expected):
    assert FileEncryptor.is_encrypted(data) is expected
    assert enc.is_encrypted(data) is expected


class BytesChild(bytes):
    pass


class StrChild(str):
    pass


@pytest.mark.parametrize(
    "call, name, expected, given",
    [
        (lambda e: e.encrypt("text"), "data", "bytes", "str"),
        (lambda e: e.encrypt(BytesChild(b"x")), "data", "bytes", "BytesChild"),
        (lambda e: e.decrypt(bytearray(b"x")), "token", "bytes", "bytearray"),
        (lambda e: e.decrypt(None), "token", "bytes", "NoneType"),
        (lambda e: e.encrypt_text(b"x"), "text", "str", "bytes"),
        (lambda e: e.encrypt_text(StrChild("x")), "text", "str", "StrChild"),
        (lambda e: e.decrypt_text("KVL_ENC_V1\n"), "data", "bytes", "str"),
        (lambda e: e.decrypt_text(memoryview(b"x")), "data", "bytes", "memoryview"),
        (lambda e: FileEncryptor.is_encrypted("KVL_ENC_V1\n"), "data", "bytes", "str"),
        (lambda e: FileEncryptor.is_encrypted(None), "data", "bytes", "NoneType"),
        (lambda e: FileEncryptor(key=KEY.encode()), "key", "str", "bytes"),
        (lambda e: FileEncryptor(StrChild(KEY)), "key", "str", "StrChild"),
        (lambda e: FileEncryptor(key=42), "key", "str", "int"),
    ],
)
def test_argument_types_are_checked_exactly(enc, call, name, expected, given):
    with pytest.raises(TypeError) as err:
        call(enc)
    assert str(err.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {given})"


@pytest.mark.parametrize(
    "text",
    ["lone \ud800 surrogate", "日本\udfff", "🧠 \ud83e", "x" * 100_000 + "ü\udc80" + "y" * 10],
    ids=["two-byte", "cjk", "astral", "long"],
)
def test_unencodable_text_raises_the_interpreters_error(enc, text):
    with pytest.raises(UnicodeEncodeError) as ours:
        enc.encrypt_text(text)
    with pytest.raises(UnicodeEncodeError) as python:
        text.encode("utf-8")
    assert str(ours.value) == str(python.value)


def test_text_decoding_error(enc):
    with pytest.raises(UnicodeDecodeError):
        enc.decrypt_text(enc.encrypt(b"\xff\xfe not utf-8"))


class TestKeys:
    @pytest.mark.parametrize("given", [None, ""])
    def test_environment_key_is_the_fallback(self, monkeypatch, given):
        monkeypatch.setenv("KORVEL_ENCRYPTION_KEY", KEY)
        from_env = FileEncryptor(key=given) if given is not None else FileEncryptor()
        assert FileEncryptor(key=KEY).decrypt_text(from_env.encrypt_text("shared")) == "shared"

    def test_explicit_key_wins_and_environment_is_read_once(self, monkeypatch):
        monkeypatch.setenv("KORVEL_ENCRYPTION_KEY", OTHER_KEY)
        explicit = FileEncryptor(KEY)
        from_env = FileEncryptor()
        monkeypatch.setenv("KORVEL_ENCRYPTION_KEY", KEY)
        assert FileEncryptor(KEY).decrypt_text(explicit.encrypt_text("a")) == "a"
        assert FileEncryptor(OTHER_KEY).decrypt_text(from_env.encrypt_text("b")) == "b"

    @pytest.mark.parametrize("env", [None, ""])
    @pytest.mark.parametrize("given", [None, ""])
    def test_missing_key(self, monkeypatch, env, given):
        if env is None:
            monkeypatch.delenv("KORVEL_ENCRYPTION_KEY", raising=False)
        else:
            monkeypatch.setenv("KORVEL_ENCRYPTION_KEY", env)
        with pytest.raises(ValueError) as err:
            FileEncryptor(key=given)
        message = str(err.value)
        prefix = (
            "Encryption key required. Pass 'key' argument or set the KORVEL_ENCRYPTION_KEY "
            "environment variable. Generate one with: "
        )
        assert message.startswith(prefix)
        command = message[len(prefix) :]
        assert "\n" not in command and "generate_key" in command

    @pytest.mark.parametrize(
        "key",
        [
            KEY,
            " " + KEY,
            KEY + "\n",
            KEY.replace("-", "+").replace("_", "/"),
            KEY.rstrip("="),
            KEY[:-4],
            KEY[:-1] + "AAAA",
            KEY[:20] + " " + KEY[20:],
            KEY[:20] + "\x0b" + KEY[20:],
            base64.urlsafe_b64encode(b"k" * 31).decode(),
            base64.urlsafe_b64encode(b"k" * 33).decode(),
            "not a key at all!",
            "\u00e9" + KEY,
        ],
    )
    def test_key_acceptance_matches_reference(self, key):
        try:
            Fernet(key.encode())
            accepted = True
        except ValueError:
            accepted = False
        if accepted:
            enc = FileEncryptor(key=key)
            assert Fernet(key.encode()).decrypt(enc.encrypt(b"ok")) == b"ok"
        else:
            with pytest.raises(ValueError) as err:
                FileEncryptor(key=key)
            assert str(err.value) == BAD_KEY_MESSAGE

    @pytest.mark.parametrize("given", [None, ""])
    @pytest.mark.parametrize("value", ["not-a-key-secret", KEY[:-4], KEY + "x"])
    def test_a_key_from_the_environment_that_is_no_key_is_named_by_its_variable(self, monkeypatch, given, value):
        monkeypatch.setenv("KORVEL_ENCRYPTION_KEY", value)
        with pytest.raises(ValueError) as err:
            FileEncryptor(key=given)
        assert str(err.value) == f"KORVEL_ENCRYPTION_KEY holds no usable key: {BAD_KEY_MESSAGE}"

    def test_key_never_shown(self):
        secret = KEY[:-2] + "\ud800="
        with pytest.raises(ValueError) as err:
            FileEncryptor(key=secret)
        assert str(err.value) == BAD_KEY_MESSAGE
        assert err.value.__cause__ is None and err.value.__context__ is None
        enc = FileEncryptor(key=KEY)
        for shown in (repr(enc), str(enc), repr(enc._fernet), str(enc._fernet), repr(dir(enc._fernet))):
            assert KEY not in shown and KEY[:20] not in shown
        with pytest.raises(TypeError):
            pickle.dumps(enc)

    def test_generated_keys(self):
        keys = {FileEncryptor.generate_key() for _ in range(20)}
        assert len(keys) == 20
        for key in keys:
            assert isinstance(key, str) and len(key) == 44 and key.endswith("=")
            assert len(base64.urlsafe_b64decode(key)) == 32
        a, b = (FileEncryptor(key=k) for k in sorted(keys)[:1] * 2)
        assert b.decrypt_text(a.encrypt_text("same key")) == "same key"
        assert FileEncryptor(key=KEY).generate_key() not in keys


class ReversingEncryptor(FileEncryptor):
    """A derived encryptor that transforms the plaintext around the cipher."""

    def encrypt(self, data):
        return super().encrypt(data[::-1])

    def decrypt(self, token):
        return super().decrypt(token)[::-1]


def test_text_forms_go_through_a_derived_class_cipher_methods(reference):
    derived = ReversingEncryptor(key=KEY)
    envelope = derived.encrypt_text("memória")
    assert envelope.startswith(MAGIC_HEADER)
    assert reference.decrypt(envelope[len(MAGIC_HEADER):]) == "memória".encode()[::-1]
    assert derived.decrypt_text(envelope) == "memória"
    assert derived.decrypt_text(envelope[len(MAGIC_HEADER):]) == "memória"
    with pytest.raises(TypeError, match="Argument 'text' has incorrect type"):
        derived.encrypt_text(b"bytes")
    with pytest.raises(TypeError, match="Argument 'data' has incorrect type"):
        derived.decrypt_text("text")


def test_one_encryptor_shared_by_threads(enc):
    texts = ["small", "m" * 70_000, "ü" * 200_000]
    failures = []

    def work(text):
        for _ in range(5):
            if enc.decrypt_text(enc.encrypt_text(text)) != text:
                failures.append(len(text))

    threads = [threading.Thread(target=work, args=(t,)) for t in texts * 3]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_file_round_trip_as_the_stores_do(enc, tmp_path):
    path = tmp_path / "memory.json"
    path.write_bytes(enc.encrypt_text('[{"id": "1", "summary": "café"}]'))
    data = path.read_bytes()
    assert FileEncryptor.is_encrypted(data)
    assert enc.decrypt_text(data) == '[{"id": "1", "summary": "café"}]'
    plain = tmp_path / "plain.json"
    plain.write_text("[]", encoding="utf-8")
    assert not FileEncryptor.is_encrypted(plain.read_bytes())
