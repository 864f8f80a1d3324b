"""Embedding providers and the cosine similarity service."""

from korvel.utils._vectors import cosine_similarity

__all__ = ["cosine_similarity"]
