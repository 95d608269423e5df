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
MAX_INLINE = 8157  # longer values go to overflow pages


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


def _varint(img, at):
    """(value, length) of the store's varint at `at`: 7 bits a byte, high bit
    set on all but the last, a ninth byte carrying 8 bits."""
    v = 0
    for i in range(9):
        b = img[at + i]
        if i == 8:
            return (v << 8) | b, 9
        v = (v << 7) | (b & 0x7F)
        if not b & 0x80:
            return v, i + 1


def layout(path, root):
    """The tree of an undamaged file: {key: [(page, first byte, end byte),
    ...]}, the bytes each key's value depends on in its leaf (the page
    header, its pointer slot, its cell) and the whole of every overflow page
    it uses; and the tree's own pages, interior and leaf."""
    with open(path, "rb") as f:
        data = f.read()

    def page(p):
        return data[(p - 1) * PAGE:p * PAGE]

    out, tree, todo = {}, [], [root]
    while todo:
        p = todo.pop()
        tree.append(p)
        img = page(p)
        count = struct.unpack(">H", img[3:5])[0]
        slots = [struct.unpack(">H", img[12 + 2 * i:14 + 2 * i])[0] for i in range(count)]
        if img[0] == 5:  # interior: u32 left child | key
            todo += [struct.unpack(">I", img[at:at + 4])[0] for at in slots]
            todo.append(struct.unpack(">I", img[8:12])[0])
            continue
        for i, at in enumerate(slots):
            key, klen = _varint(img, at)
            size, slen = _varint(img, at + klen)
            body = at + klen + slen
            spans = [(p, 0, 12), (p, 12 + 2 * i, 14 + 2 * i)]
            if size <= MAX_INLINE:
                spans.append((p, at, body + size))
            else:
                spans.append((p, at, body + 4))
                nxt = struct.unpack(">I", img[body:body + 4])[0]
                while nxt:
                    spans.append((nxt, 0, PAGE))
                    nxt = struct.unpack(">I", page(nxt)[0:4])[0]
            out[key] = spans
    return out, sorted(tree)


def touches(spans, damaged):
    """Whether any of the (page, first, end) spans holds a damaged byte;
    `damaged` maps a page to the offsets written in it."""
    return any(lo <= at < hi for p, lo, hi in spans for at in damaged.get(p, ()))
