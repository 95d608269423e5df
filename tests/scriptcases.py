"""The cases of the engine's script files (dorraengine/tests/scripts/, format
at the top of dorraengine/tests/script_files_test.cpp), read as statements
with their parameters so that a Python test can replay them elsewhere."""
import math
import os
import re

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dorraengine", "tests", "scripts")


class Case:
    def __init__(self, file, name):
        self.file, self.name, self.options, self.lines = file, name, [], []


def cases():
    out = []
    for fname in sorted(os.listdir(SCRIPTS)):
        if not fname.endswith(".script"):
            continue
        cur, state = None, "outside"
        with open(os.path.join(SCRIPTS, fname), encoding="utf-8") as f:
            for line in f.read().split("\n"):
                if line.startswith("=== "):
                    cur, state = Case(fname, line[4:]), "script"
                    out.append(cur)
                elif state == "script" and line == "---":
                    state = "expected"
                elif state == "script":
                    if line.startswith("@") and not cur.lines:
                        cur.options.append(line)
                    else:
                        cur.lines.append(line)
    return out


def _unescape(s):
    return re.sub(r"\\(x[0-9a-fA-F]{2}|[tnr\\])",
                  lambda m: {"t": "\t", "n": "\n", "r": "\r", "\\": "\\"}.get(m.group(1)) or chr(int(m.group(1)[1:], 16)),
                  s)


def _value(tok):
    tok = tok.strip()
    if tok == "NULL":
        return None
    if tok == "NaN":
        return math.nan
    if tok in ("inf", "-inf"):
        return float(tok)
    if tok.startswith("'") and tok.endswith("'"):
        return tok[1:-1].replace("''", "'")
    if tok[:2] in ("x'", "X'"):
        return bytes.fromhex(tok[2:-1])
    try:
        return int(tok)
    except ValueError:
        return float(tok)


def _params(text):
    """The parameters of a "?" line: a list, or a dict when named."""
    text = text.strip()
    if text == "":
        return {}
    if text == "[]":
        return []
    items, cur, quoted = [], "", False
    for ch in text:
        if ch == "'":
            quoted = not quoted
        if ch == "," and not quoted:
            items.append(cur)
            cur = ""
        else:
            cur += ch
    items.append(cur)
    named = [i.strip().startswith(":") for i in items]
    if all(named):
        return {i.strip()[1:].split("=", 1)[0]: _value(i.strip().split("=", 1)[1]) for i in items}
    if any(named):
        raise ValueError("positional and named parameters together")
    return [_value(i) for i in items]


def statements(case):
    """(sql, params) of each statement, or None when the case uses a directive
    other than an opening ".open rw"."""
    steps = []
    for n, line in enumerate(case.lines):
        if line == "" or line.startswith("#"):
            continue
        if line == ".open rw" and not steps:
            continue
        if line.startswith("> "):
            steps.append([_unescape(line[2:]), ()])
        elif line.startswith("| ") and steps:
            steps[-1][0] += "\n" + _unescape(line[2:])
        elif (line == "?" or line.startswith("? ")) and steps:
            try:
                steps[-1][1] = _params(line[1:])
            except ValueError:
                return None
        else:
            return None
    return [tuple(s) for s in steps]
