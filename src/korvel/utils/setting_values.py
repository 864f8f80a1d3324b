"""The settings that take one of a fixed set of values, and one warning line
for a value that names none of them (`KORVEL_EMBEDDING_PROVIDER=locl`): such
a value is still taken as the code reads it, which quietly turns a feature
off or picks a default, so the user is told which variable, which value and
what it knows. Each variable and value is named once per process."""

import logging
import os

__all__ = ["warn_unknown_values"]

_logger = logging.getLogger("korvel")

_SEARCH_METHODS = ("graph", "embedding", "hybrid", "tags", "entities")
_SWITCH = ("true", "false")

# variable: (how the code reads the value, the values it knows, what an unknown one does)
_CLOSED_SETTINGS = {
    "KORVEL_EMBEDDING_PROVIDER": (str.lower, ("openai", "azure", "google", "gemini", "local", "lexical"),
                                  "no provider is chosen (embeddings stay off without an OpenAI or Azure key)"),
    "STORAGE_FORMAT": (str, ("json", "toon"), "the file is stored as JSON unless its name ends in .toon"),
    "KORVEL_OUTPUT_FORMAT": (str, ("json", "toon", "text", "raw"), "context is formatted as JSON"),
    "KORVEL_RECALL_METHOD": (lambda value: value.strip().lower(), _SEARCH_METHODS, "the hooks recall by graph"),
    "KORVEL_BACKGROUND_MEMORY_METHOD": (str, _SEARCH_METHODS, "chat searches by graph"),
    "KORVEL_HOOKS_AUTOSAVE": (lambda value: value.strip().lower(),
                              ("on", "off", "true", "false", "yes", "no", "1", "0"), "the stop hook saves"),
    "ENABLE_EMBEDDINGS": (str.lower, _SWITCH, "taken as false"),
    "PRESERVE_IDENTIFIERS": (str.lower, _SWITCH, "taken as false"),
    "KORVEL_STRICT_EMBEDDINGS": (str.lower, _SWITCH, "taken as false"),
    "KORVEL_DEBUG": (str.lower, _SWITCH, "taken as false"),
    "KORVEL_BACKGROUND_MEMORY": (str.lower, _SWITCH, "taken as false"),
}

# Switches on (or automatic) when unset: a blank value of these is taken as
# false, so it turns the feature off as any other unknown value does.
_ON_WHEN_UNSET = ("ENABLE_EMBEDDINGS", "KORVEL_BACKGROUND_MEMORY")

_warned = set()


def warn_unknown_values():
    """Logs one WARNING for each closed setting whose value (set, and not
    blank unless a blank one turns a feature off) is none of its values,
    once per variable and value."""
    for name, (read, known, outcome) in _CLOSED_SETTINGS.items():
        value = os.environ.get(name)
        if value is None or (not value.strip() and name not in _ON_WHEN_UNSET) or read(value) in known or (name, value) in _warned:
            continue
        _warned.add((name, value))
        _logger.warning("%s=%r is none of the values it takes (%s): %s", name, value, ", ".join(known), outcome)
