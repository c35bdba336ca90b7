"""The configuration schema for test scripts, read from pusher's own source.

doduru2/src/config/cfgschema.cpp keeps one row per line between the markers
CFG_SCHEMA_*_BEGIN / _END; the names and limits are #defines of cfgschema.h.
This module resolves them, so scripts and the C++ code share one table.
"""
import os
import re

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(os.path.dirname(os.path.dirname(HERE)), "doduru2", "src", "config")

_TOKEN = re.compile(r'\s*(?:("(?:[^"\\]|\\.)*")|([A-Za-z_][A-Za-z0-9_]*)|(-?0[xX][0-9a-fA-F]+|-?\d+)|([|+\-*]))')


def _strip_comment(line):
    # No row holds "//" inside a string, so a plain cut is enough.
    return line.split("//", 1)[0]


def _defines(text):
    names = {}
    for m in re.finditer(r'^#define\s+([A-Z0-9_]+)\s+(.+?)\s*$', text, re.M):
        names[m.group(1)] = _strip_comment(m.group(2)).strip()
    return names


def _eval(expr, names, depth=0):
    """Value of a row field: a string literal, a number, or names joined by | + - *."""
    if depth > 8:
        raise ValueError("macro nesting too deep: " + expr)
    pos, parts = 0, []
    expr = expr.strip()
    while pos < len(expr):
        m = _TOKEN.match(expr, pos)
        if not m or m.end() == pos:
            raise ValueError("cannot read field: %r" % expr)
        pos = m.end()
        s, ident, num, op = m.groups()
        if s is not None:
            parts.append(bytes(s[1:-1], "ascii").decode("unicode_escape"))
        elif ident is not None:
            if ident == "NULL":
                parts.append(None)
            elif ident in names:
                parts.append(_eval(names[ident], names, depth + 1))
            else:
                raise ValueError("unknown name %s" % ident)
        elif num is not None:
            parts.append(int(num, 0))
        else:
            parts.append(op)
    if len(parts) == 1:
        return parts[0]
    value = parts[0]
    for i in range(1, len(parts), 2):
        op, rhs = parts[i], parts[i + 1]
        value = {"|": value | rhs, "+": value + rhs, "-": value - rhs, "*": value * rhs}[op]
    return value


def _fields(row):
    """Splits "{a, "x,y", b}" at the commas outside string literals."""
    inner = row.strip().rstrip(",").strip()
    assert inner.startswith("{") and inner.endswith("}"), row
    inner = inner[1:-1]
    out, cur, in_str, esc = [], "", False, False
    for ch in inner:
        if in_str:
            cur += ch
            if esc:
                esc = False
            elif ch == "\\":
                esc = True
            elif ch == '"':
                in_str = False
        elif ch == '"':
            in_str = True
            cur += ch
        elif ch == ",":
            out.append(cur)
            cur = ""
        else:
            cur += ch
    out.append(cur)
    return [f.strip() for f in out]


def _rows(text, marker):
    m = re.search(r"// %s_BEGIN\n(.*?)// %s_END" % (marker, marker), text, re.S)
    if not m:
        raise ValueError("marker %s missing" % marker)
    for line in m.group(1).splitlines():
        line = _strip_comment(line).strip()
        if line:
            yield _fields(line)


class Schema:
    KEY_FIELDS = ("section", "key", "type", "default_int", "default_text", "width",
                  "flags", "min", "max", "first", "last")

    def __init__(self, src_dir=SRC):
        with open(os.path.join(src_dir, "cfgschema.h")) as f:
            self.names = _defines(f.read())
        with open(os.path.join(src_dir, "cfgschema.cpp")) as f:
            text = f.read()
        n = self.names
        self.sections = [dict(name=_eval(a, n), count=_eval(b, n), flags=_eval(c, n))
                         for a, b, c, *_merge in _rows(text, "CFG_SCHEMA_SECTIONS")]
        self.keys = []
        for fields in _rows(text, "CFG_SCHEMA_KEYS"):
            if len(fields) != len(self.KEY_FIELDS):
                raise ValueError("row with %d fields: %r" % (len(fields), fields))
            self.keys.append(dict(zip(self.KEY_FIELDS, (_eval(f, n) for f in fields))))
        if not self.keys or not self.sections:
            raise ValueError("empty schema")

    def const(self, name):
        return _eval(self.names[name], self.names)

    def is_int(self, row):
        return row["type"] == self.const("CFG_T_INT")

    def default(self, row):
        return row["default_int"] if self.is_int(row) else row["default_text"]

    def keys_of(self, section_form):
        return [k for k in self.keys if k["section"] == section_form]

    @staticmethod
    def match(form, name, first, last):
        """Number matched by form's %d (None without %d), or False: as CfgSchemaMatch."""
        if "%d" not in form:
            return None if form == name else False
        pre, post = form.split("%d", 1)
        m = re.fullmatch(re.escape(pre) + r"(0|[1-9][0-9]*)" + re.escape(post), name)
        if not m:
            return False
        value = int(m.group(1))
        return value if first <= value <= last else False

    def find_section(self, name):
        for sec in self.sections:
            if self.match(sec["name"], name, 0, sec["count"] - 1) is not False:
                return sec
        return None

    def find(self, section, key):
        sec = self.find_section(section)
        if sec is None:
            return None
        for row in self.keys_of(sec["name"]):
            if self.match(row["key"], key, row["first"], row["last"]) is not False:
                return row
        return None
