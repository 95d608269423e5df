"""What a damaged store file may answer, for the damage tests.

Every operation on a damaged file either answers or raises the host's
DatabaseError (a storage corruption); any other exception fails the test.
An error must name a damaged page, unless the store's integrity check,
run on the file as damaged, already reports the damage.
"""
import re
import struct
import zlib

from vorn_mcp.errors import DatabaseError

PAGE = 8192


def restamp(page):
    """Gives a changed page image a valid checksum again, so that the damage
    gets past the checksum test and reaches the parsers."""
    page[8188:8192] = struct.pack(">I", zlib.crc32(bytes(page[:8188])))


def baseline_problems(store, root):
    """The integrity check's report on the file as damaged; a check that
    cannot even finish reports the damage too."""
    try:
        return store.check_integrity(root)
    except DatabaseError as e:
        return [str(e)]


def names_a_page(error, pages):
    return any(re.search(r"\bpage %d\b" % p, str(error)) for p in pages)


def attempt(op, damaged, problems):
    """Runs `op`; returns its result or the DatabaseError it raised."""
    try:
        return op()
    except DatabaseError as e:
        assert type(e) is DatabaseError
        assert problems or names_a_page(e, damaged), (
            f"{e!s} names none of the damaged pages {sorted(damaged)}, "
            "and the integrity check found nothing")
        return e
