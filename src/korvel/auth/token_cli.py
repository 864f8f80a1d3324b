"""korvel-token: manage the API tokens of a tokens file.

The file is --file, else KORVEL_TOKENS_FILE, else "korvel_tokens.json"; it is
encrypted with KORVEL_TOKENS_ENCRYPTION_KEY when that is set and not empty.
A key is printed once, on standard output, by `create` and `regenerate`;
nothing else ever shows a key or its digest. Exit status: 0, 1 for an unknown
token id or a failure (with a message on standard error), 2 for a usage error.
"""

import argparse
import datetime
import logging
import os
import re
import sys

from korvel.auth.tokenkeeper import TokenFileReader, TokenKeeper
from korvel.auth.tokens_file import TokensFileError, open_tokens_file

PROG = "korvel-token"
DEFAULT_FILE = "korvel_tokens.json"
PERMISSIONS = ("read", "write", "admin")


class CommandError(Exception):
    """A failure reported as one line on standard error, with status 1."""


def permission_list(text):
    names = [name for name in (piece.strip() for piece in text.split(",")) if name]
    unknown_names = [name for name in names if name not in PERMISSIONS]
    if unknown_names:
        raise argparse.ArgumentTypeError(f"unknown permission {', '.join(map(repr, unknown_names))} "
                                         f"(known: {', '.join(PERMISSIONS)})")
    return names


def count(text):
    """A whole number of 0 or more."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more, not {value}")
    return value


def days(text):
    """A whole number of days of 0 or more that ends within the calendar."""
    value = count(text)
    try:
        datetime.datetime.now() + datetime.timedelta(days=value)
    except OverflowError:
        raise argparse.ArgumentTypeError(f"{value} days from now is past the last date, 9999-12-31") from None
    return value


def build_parser():
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--file", default=argparse.SUPPRESS,
                        help=f"tokens file (default: $KORVEL_TOKENS_FILE, else {DEFAULT_FILE})")
    parser = argparse.ArgumentParser(prog=PROG, parents=[common], description="Manage Korvel API tokens.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    create = commands.add_parser("create", parents=[common], help="create a token and print its key once")
    create.add_argument("name")
    create.add_argument("--permissions", type=permission_list, help="comma-separated, default read,write")
    create.add_argument("--expires-days", type=days, help="whole days until expiry (default, or 0: never)")
    create.add_argument("--rate-limit", type=count, default=0, help="requests per minute, 0 for unlimited")

    listing = commands.add_parser("list", parents=[common], help="list tokens (never keys)")
    listing.add_argument("--all", action="store_true", help="include revoked tokens")

    for name, text in (("revoke", "revoke a token"), ("delete", "delete a token"),
                       ("regenerate", "give a token a new key and print it once")):
        command = commands.add_parser(name, parents=[common], help=text)
        command.add_argument("token_id", metavar="ID")

    update = commands.add_parser("update", parents=[common], help="change a token's name, permissions or limit")
    update.add_argument("token_id", metavar="ID")
    update.add_argument("--name")
    update.add_argument("--permissions", type=permission_list)
    update.add_argument("--rate-limit", type=count)
    return parser


class _KeeperLoadNotes(logging.Filter):
    """Leaves out the keeper's own note of a file it could not load while it
    is opened: that note names a class's arguments, not the file's field."""

    def filter(self, record):
        return not record.getMessage().startswith("Error loading tokens: ")

    def __enter__(self):
        logging.getLogger("korvel.auth.tokenkeeper").addFilter(self)
        return self

    def __exit__(self, *exc):
        logging.getLogger("korvel.auth.tokenkeeper").removeFilter(self)


def open_keeper(path):
    """The keeper of the file, and the ids of the tokens the server serves."""
    try:
        # Read first as the server reads it: a file it cannot use is refused
        # naming the file and why (the keeper would work on an empty table),
        # and each token it would refuse is said, by its id and field.
        served = set(open_tokens_file(TokenFileReader, path).tokens)
        # What the keeper cannot load, the reader has just named in its own words.
        with _KeeperLoadNotes():
            keeper = open_tokens_file(TokenKeeper, path)
    except TokensFileError as error:
        raise CommandError(str(error)) from error
    # The keeper would set aside a file it cannot read whole at its first
    # write, and the server would lose the tokens it serves from it.
    if served - keeper.tokens.keys():
        raise CommandError(f"{path} cannot be read whole by korvel-token, so it is left as it is: mend the token "
                           "named above by hand (the server still serves the others)")
    return keeper, served


# The shape of the ids the keeper gives. Anything else given as an id is not
# repeated: it may be a key typed in its place.
ID_SHAPE = re.compile(r"tok_[0-9a-f]{16}")


def unknown(token_id):
    if ID_SHAPE.fullmatch(token_id):
        return CommandError(f"no token with id {token_id!r}")
    return CommandError("no token with the id given (ids look like tok_ and 16 hexadecimal digits; "
                        "`korvel-token list` shows them)")


def state(token_id, token, served):
    # A token the server refuses is told first: its hand-edited fields may
    # not even be comparable (an expiry with an offset, or a number).
    if token_id not in served:
        return "refused"
    if not token.is_active:
        return "no"
    return "expired" if token.is_expired() else "yes"


def permissions_cell(token):
    """A hand-edited text in place of the list is shown as written, not letter by letter."""
    permissions = token.permissions
    cell = (",".join(map(str, permissions)) or "-") if isinstance(permissions, list) else repr(permissions)
    return f"{cell} (default)" if "permissions" in token.defaulted_fields else cell


# How a field a token of the file does not hold is read, as the server reads it.
DEFAULT_WORDS = {"expires_at": "null (never expires)", "last_used": "null", "permissions": "read,write",
                 "rate_limit": "0 (no limit)", "is_active": "true", "metadata": "{}"}


def note_defaults(token_id, token):
    if token.defaulted_fields:
        taken = "; ".join(f"{field} {DEFAULT_WORDS[field]}" for field in token.defaulted_fields)
        print(f"{PROG}: token {printable(repr(token_id))} is read with defaults for the fields the file does not "
              f"hold: {taken}", file=sys.stderr)


def printable(cell):
    """A cell on one line of the terminal: control characters (a line break,
    an escape sequence) and lone surrogates written as escapes."""
    text = str(cell)
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


def print_table(keeper, served, include_inactive):
    header = ("ID", "NAME", "PERMISSIONS", "EXPIRES", "ACTIVE", "LAST USED")
    tokens = keeper.list_tokens(include_inactive=include_inactive)
    # Each token under the id the commands take: its entry's, which a hand
    # edit may have set apart from the token_id it holds.
    entries = {id(token): token_id for token_id, token in keeper.tokens.items()}
    rows = [tuple(map(printable, (entries[id(t)], t.name, permissions_cell(t), t.expires_at or "never",
                                  state(entries[id(t)], t, served), t.last_used or "never"))) for t in tokens]
    for t in tokens:
        note_defaults(entries[id(t)], t)
    widths = [max(len(row[i]) for row in [header, *rows]) for i in range(len(header))]
    for row in [header, *rows]:
        print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip())


def run(args):
    # An empty setting is an unset one, as the server reads it.
    path = getattr(args, "file", None) or os.environ.get("KORVEL_TOKENS_FILE") or DEFAULT_FILE
    keeper, served = open_keeper(path)
    command = args.command
    if command == "create":
        key, token = keeper.create_token(args.name, permissions=args.permissions, expires_days=args.expires_days,
                                         rate_limit=args.rate_limit)
        print(f"created {token.token_id}; its key is shown this once", file=sys.stderr)
        print(key)
    elif command == "list":
        print_table(keeper, served, args.all)
    elif command == "revoke":
        if not keeper.revoke_token(args.token_id):
            raise unknown(args.token_id)
        print(f"revoked {args.token_id}")
    elif command == "delete":
        if not keeper.delete_token(args.token_id):
            raise unknown(args.token_id)
        print(f"deleted {args.token_id}")
    elif command == "regenerate":
        key = keeper.regenerate_key(args.token_id)
        if key is None:
            raise unknown(args.token_id)
        print(f"new key for {args.token_id}; the old one no longer works", file=sys.stderr)
        print(key)
    elif command == "update":
        if keeper.update_token(args.token_id, name=args.name, permissions=args.permissions,
                               rate_limit=args.rate_limit) is None:
            raise unknown(args.token_id)
        print(f"updated {args.token_id}")


def failure_line(error):
    """What failed and why, on one line; errors whose text does not say
    what they are (a KeyError's key, say) are named by their class too."""
    lines = (" ".join(line.split()) for line in str(error).splitlines())
    message = "; ".join(line for line in lines if line)
    if isinstance(error, (CommandError, OSError, ValueError, TypeError)) and message:
        return message
    return f"{type(error).__qualname__}: {message}" if message else type(error).__qualname__


def main(argv=None):
    args = build_parser().parse_args(argv)
    logging.basicConfig(format=f"{PROG}: %(message)s", level=logging.WARNING)
    try:
        run(args)
    except Exception as error:
        print(f"{PROG}: {failure_line(error)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
