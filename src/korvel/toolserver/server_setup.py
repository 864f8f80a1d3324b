"""A failure's text as a token other than the operator's may read it: the
places the server keeps its store are the operator's business, so the
memory file and its folder, the PostgreSQL server (its host, port or
socket, database and role) and the remote's address read as placeholders."""

import os
import re
from urllib.parse import urlsplit

# How the PostgreSQL client and server name the server and what is on it:
# 'server at "db" (10.0.0.5), port 5432', 'server on socket "/run/.s.PGSQL.5432"',
# 'host name "db"', 'database "x"', 'user "x"', 'role "x"'.
_DATABASE_SERVER = re.compile(r'\b(server at|server on socket|host name) "[^"]*"(?: \([^)]*\))?(?:, port \d+)?')
_DATABASE_NAMES = re.compile(r'\b(database|user|role) "[^"]*"')


def _paths(memory_file):
    """The memory file as set and as resolved, then its folder the same ways."""
    files = dict.fromkeys([os.path.realpath(memory_file), os.path.abspath(memory_file), memory_file])
    folders = dict.fromkeys(os.path.dirname(path) for path in files if os.path.isabs(path))
    # The root names no place of this server's own.
    return [(path, "<memory file>") for path in files] + [
        (folder, "<memory folder>") for folder in folders if folder.strip(os.sep)]


def _remote():
    """The remote store's address as KORVEL_REMOTE_URL writes it, whole and as host:port."""
    url = os.environ.get("KORVEL_REMOTE_URL", "").strip()
    try:
        netloc = urlsplit(url).netloc.rpartition("@")[2]
    except ValueError:
        netloc = ""
    return [(place, "<remote>") for place in dict.fromkeys([url, netloc]) if place]


def without_server_setup(text, memory_file):
    """`text` without the server's places (longest forms first)."""
    places = _remote()
    if isinstance(memory_file, str) and memory_file:
        places += _paths(memory_file)
    for place, placeholder in sorted(places, key=lambda item: -len(item[0])):
        text = text.replace(place, placeholder)
    text = _DATABASE_SERVER.sub(r"\1 <database server>", text)
    return _DATABASE_NAMES.sub(lambda found: f"{found[1]} <{found[1]}>", text)
