"""A setting with a fixed set of values, set to none of them, is named in one
warning line at start by the server, the hooks and the commands; the value
is still taken as before."""

import json
import logging
import os
import subprocess
import sys
from pathlib import Path

import pytest

import korvel.utils.setting_values as setting_values
from korvel.core.config import MemoryConfig

CONSOLE_COMMAND = str(Path(sys.executable).with_name("korvel-mcp"))


@pytest.fixture
def warnings_of(monkeypatch, caplog):
    def run(**variables):
        monkeypatch.setattr(setting_values, "_warned", set())
        for name, value in variables.items():
            monkeypatch.setenv(name, value)
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="korvel"):
            setting_values.warn_unknown_values()
            setting_values.warn_unknown_values()
        return [record.getMessage() for record in caplog.records]
    return run


@pytest.mark.parametrize("name, value, warned", [
    ("KORVEL_EMBEDDING_PROVIDER", "locl", True),
    ("KORVEL_EMBEDDING_PROVIDER", "Local", False),
    ("STORAGE_FORMAT", "yaml", True),
    ("STORAGE_FORMAT", "toon", False),
    ("KORVEL_OUTPUT_FORMAT", "markdown", True),
    ("KORVEL_RECALL_METHOD", "fast", True),
    ("KORVEL_RECALL_METHOD", " Hybrid ", False),
    ("KORVEL_BACKGROUND_MEMORY_METHOD", "semantic", True),
    ("KORVEL_HOOKS_AUTOSAVE", "nope", True),
    ("KORVEL_HOOKS_AUTOSAVE", " OFF", False),
    ("ENABLE_EMBEDDINGS", "yes", True),
    ("ENABLE_EMBEDDINGS", "TRUE", False),
    ("PRESERVE_IDENTIFIERS", "1", True),
    ("KORVEL_STRICT_EMBEDDINGS", " true", True),  # read untrimmed: taken as false
    ("KORVEL_DEBUG", "", False),
    ("ENABLE_EMBEDDINGS", "", True),  # taken as false: embeddings off though a provider is ready
    ("KORVEL_BACKGROUND_MEMORY", " ", True),
])
def test_a_value_the_setting_does_not_know_is_named_once(warnings_of, name, value, warned):
    lines = warnings_of(**{name: value})
    assert len(lines) == warned
    if warned:
        assert lines[0].startswith(f"{name}={value!r} is none of the values it takes (")


def test_the_library_warns_and_takes_the_value_as_before(monkeypatch, caplog):
    monkeypatch.setattr(setting_values, "_warned", set())
    monkeypatch.setenv("KORVEL_BACKGROUND_MEMORY", "yes")
    with caplog.at_level(logging.WARNING, logger="korvel"):
        config = MemoryConfig.from_env()
    assert config.background_memory_enabled is False
    assert [r.getMessage().split(" is ")[0] for r in caplog.records] == ["KORVEL_BACKGROUND_MEMORY='yes'"]


def test_the_server_the_hooks_and_a_command_say_it_in_one_line(tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KORVEL_", "ENABLE_", "STORAGE_", "MEMORY_"))}
    env |= {"MEMORY_FILE": str(tmp_path / "m.json"), "KORVEL_EMBEDDING_PROVIDER": "locl", "STORAGE_FORMAT": "yaml"}
    initialize = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
        "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}})
    prompt = json.dumps({"prompt": "how do we deploy the billing service", "session_id": "s", "cwd": str(tmp_path)})
    runs = {
        "server": ([], initialize + "\n", "", 0),
        "hook": (["hook", "user-prompt-submit"], prompt, "korvel hook: ", 0),
        "command": (["backfill-embeddings"], "", "", 1),  # no provider: the backfill itself refuses
    }
    for reader, (args, stdin, prefix, status) in runs.items():
        done = subprocess.run([CONSOLE_COMMAND, *args], input=stdin, env=env, capture_output=True, text=True,
                              timeout=120, cwd=tmp_path)
        assert done.returncode == status, (reader, done.stderr)
        lines = done.stderr.splitlines()
        for name, value in [("KORVEL_EMBEDDING_PROVIDER", "locl"), ("STORAGE_FORMAT", "yaml")]:
            assert [line for line in lines if f"{name}='{value}'" in line] == [
                f"{prefix}{name}='{value}' is none of the values it takes ({', '.join(known)}): {outcome}"
                for known, outcome in [setting_values._CLOSED_SETTINGS[name][1:]]], reader
