"""Korvel: long-term memory store for AI agents."""

__version__ = "0.1.0"
