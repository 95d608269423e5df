#!/usr/bin/env python3
"""Writes vorn_mcp_embed_core/src/tokenizer/unicode_reference.inc: the
reference tokenizer's character classes and mappings where they differ from
utf8proc's, so our tokenizer gives the reference's ids for every character.

The reference (the `tokenizers` package) is asked, one scalar value at a
time, what each of its normalizers and pre-tokenizers does to "x" + c + "y";
that answer is the class. The driver built beside the C++ tests
(vmn_embed_driver unicode utf8proc) prints the same from utf8proc alone; the
code points where the two differ become ranges of classes, and lowercase
mappings where those differ become pairs.

    python3 tools/gen_tokenizer_unicode.py [--driver PATH] [--check]

--check compares the driver's classes with the table applied (vmn_embed_driver
unicode) with the reference's instead, and exits 1 on any difference.
"""
import argparse
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "vorn_mcp_embed_core", "src", "tokenizer", "unicode_reference.inc")

# The bits of CharClass in tokenizer/unicode.hpp.
WHITE_SPACE, OTHER, BERT_PUNCT, NONSPACING_MARK, MARK, WORD, CHINESE = (1 << k for k in range(7))
LOWER_DIFFERS, KEEP_NFD, KEEP_NFKD, COMBINING = 1 << 7, 1 << 8, 1 << 9, 1 << 10
FORMS = ("NFD", "NFC", "NFKD", "NFKC")
# Combining classes 1 and 240, the least and the greatest: a character of
# any other class than 0 swaps with one of them.
LOW_MARK, HIGH_MARK = "\u0334", "\u0345"


def scalar_values():
    return [c for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF]


def mapping(c, mapped):
    """The driver's form of a mapping: "-" for c itself, else hex joined by "."."""
    return "-" if mapped == chr(c) else ".".join("%X" % ord(m) for m in mapped)


def unhex(c, mapped):
    return chr(c) if mapped == "-" else "".join(chr(int(h, 16)) for h in mapped.split("."))


def parse(lines):
    """Driver lines -> list of (classes, [lower, NFD, NFC, NFKD, NFKC,
    NFD of "a" c LOW_MARK, NFD of "a" HIGH_MARK c, NFC of utf8proc's NFD])."""
    out = []
    for line in lines:
        f = line.split(" ")
        out.append((int(f[0], 16), f[1:]))
    return out


def driver_lines(driver, base):
    args = [driver, "unicode"] + (["utf8proc"] if base else [])
    return subprocess.run(args, check=True, capture_output=True).stdout.decode().splitlines()


def reference(base, cps=None):
    """The reference's (classes, mappings) per scalar value of `cps` (all of
    them by default), `base` holding utf8proc's of the same. Where a class
    cannot be seen (the accent stripping of a character NFD changes), the
    utf8proc class is taken: nothing can tell them apart."""
    cps = scalar_values() if cps is None else cps
    from tokenizers import normalizers as N, pre_tokenizers as P
    clean = N.BertNormalizer(clean_text=True, handle_chinese_chars=False, strip_accents=False, lowercase=False)
    chinese = N.BertNormalizer(clean_text=False, handle_chinese_chars=True, strip_accents=False, lowercase=False)
    strip = N.BertNormalizer(clean_text=False, handle_chinese_chars=False, strip_accents=True, lowercase=False)
    forms = [getattr(N, f)() for f in FORMS]
    lower, strip_accents = N.Lowercase(), N.StripAccents()
    bert_pre, punct, ws, ws_split = P.BertPreTokenizer(), P.Punctuation(), P.Whitespace(), P.WhitespaceSplit()
    out = []
    for c, (base_classes, base_maps) in zip(cps, base):
        ch = chr(c)
        s = "x" + ch + "y"
        bits = 0
        split = [p for p, _ in ws_split.pre_tokenize_str(s)]
        if split == ["x", "y"]:
            bits |= WHITE_SPACE
        # \t, \n, \r become blanks and 0 and U+FFFD go before the class is
        # asked: their own class is ours.
        if c in (0, 9, 10, 13, 0xFFFD):
            bits |= base_classes & OTHER
        elif clean.normalize_str(s) == "xy":
            bits |= OTHER
        pieces = [p for p, _ in bert_pre.pre_tokenize_str(s)]
        if pieces == ["x", ch, "y"]:
            bits |= BERT_PUNCT
        if [p for p, _ in punct.pre_tokenize_str(s)] != (["x", ch, "y"] if bits & BERT_PUNCT else [s]):
            raise SystemExit("U+%04X: the punctuation splits disagree" % c)
        maps = [mapping(c, lower.normalize_str(ch))] + [mapping(c, f.normalize_str(ch)) for f in forms]
        maps += [mapping(c, forms[0].normalize_str("a" + ch + LOW_MARK)),
                 mapping(c, forms[0].normalize_str("a" + HIGH_MARK + ch)),
                 mapping(c, forms[1].normalize_str(unhex(c, base_maps[1])))]
        if maps[1] == "-":
            if strip.normalize_str(ch) == "":
                bits |= NONSPACING_MARK
        else:
            bits |= base_classes & NONSPACING_MARK
        if strip_accents.normalize_str(s) == "xy":
            bits |= MARK
        if [p for p, _ in ws.pre_tokenize_str(s)] == [s]:
            bits |= WORD
        if chinese.normalize_str(s) == "x " + ch + " y":
            bits |= CHINESE
        if maps[0] != base_maps[0]:
            bits |= LOWER_DIFFERS
        for form, keep in ((1, KEEP_NFD), (3, KEEP_NFKD)):
            if maps[form] != base_maps[form]:
                if maps[form] != "-":
                    raise SystemExit("U+%04X: %s differs and is no identity: %s" % (c, FORMS[form - 1], maps[form]))
                bits |= keep
        if maps[1] != "-":
            bits |= base_classes & COMBINING
        elif unhex(c, maps[5]) != "a" + ch + LOW_MARK or unhex(c, maps[6]) != "a" + HIGH_MARK + ch:
            bits |= COMBINING
        if (bits ^ base_classes) & COMBINING:
            # A mark newer than the reference's tables is a starter there.
            if bits & COMBINING:
                raise SystemExit("U+%04X: a combining class only the reference knows" % c)
            bits |= KEEP_NFD | KEEP_NFKD
        out.append([bits, maps])
    # A composition newer than the reference's tables: its last character
    # (a starter to both) stays apart from what is before it.
    index = {c: i for i, c in enumerate(cps)}
    for c, (base_classes, base_maps), r in zip(cps, base, out):
        if r[1][7] != base_maps[7] and ord(unhex(c, base_maps[1])[-1]) in index:
            last = index[ord(unhex(c, base_maps[1])[-1])]
            if (base[last][0] | out[last][0]) & COMBINING:
                raise SystemExit("U+%04X: a composition newer than the reference's ends in a mark" % c)
            out[last][0] |= KEEP_NFD | KEEP_NFKD
    return out


def ranges(cps_bits):
    """[(c, bits)] sorted -> [(first, last, bits)] of runs of equal bits."""
    out = []
    for c, bits in cps_bits:
        if out and out[-1][1] == c - 1 and out[-1][2] == bits:
            out[-1][1] = c
        else:
            out.append([c, c, bits])
    return out


def write(base, ref):
    import tokenizers
    diff = [(c, r[0]) for c, b, r in zip(scalar_values(), base, ref) if b[0] != r[0]]
    lower = []
    for c, b, r in zip(scalar_values(), base, ref):
        if r[0] & LOWER_DIFFERS:
            to = r[1][0]
            if "." in to:
                raise SystemExit("U+%04X: a lowercase of more than one character: %s" % (c, to))
            lower.append((c, c if to == "-" else int(to, 16)))
    lines = [
        "// Generated by tools/gen_tokenizer_unicode.py from tokenizers %s; do not edit." % tokenizers.__version__,
        "// The reference's classes where utf8proc's differ (%d code points), and its" % len(diff),
        "// lowercase mappings where utf8proc's differ.",
        "constexpr ClassRange kClassRanges[] = {",
    ]
    lines += ["    {0x%04X, 0x%04X, 0x%03X}," % tuple(r) for r in ranges(diff)]
    lines += ["};", "constexpr LowerPair kLowerPairs[] = {"]
    lines += ["    {0x%04X, 0x%04X}," % p for p in lower]
    lines += ["};", ""]
    with open(OUT, "w") as f:
        f.write("\n".join(lines))
    print("%d code points in %d ranges, %d lowercase pairs" % (len(diff), len(ranges(diff)), len(lower)))


def check(base, ours, ref, cps=None):
    """Differences between our classes and mappings (table applied) and the
    reference's, over `cps` (all scalar values by default)."""
    bad = []
    for c, b, o, r in zip(scalar_values() if cps is None else cps, base, ours, ref):
        # The flags say where the table steps in; what counts is the rest.
        flags = LOWER_DIFFERS | KEEP_NFD | KEEP_NFKD
        if (o[0] & ~flags) != (r[0] & ~flags) or o[1] != r[1]:
            bad.append((c, o, r))
    return bad


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--driver", default=os.path.join(ROOT, "build", "dev", "vorn_mcp_embed_core", "vmn_embed_driver"))
    ap.add_argument("--check", action="store_true")
    args = ap.parse_args()
    base = parse(driver_lines(args.driver, base=True))
    ref = reference(base)
    if not args.check:
        write(base, ref)
        return 0
    bad = check(base, parse(driver_lines(args.driver, base=False)), ref)
    for c, o, r in bad[:20]:
        print("U+%04X ours %s reference %s" % (c, o, r))
    print("%d code points differ" % len(bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
