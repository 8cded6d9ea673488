#!/usr/bin/env python3
"""Turns the table files of app/tables into C++ for the phone application.

    generate_tables.py TABLES_DIR OUTPUT_DIR

Reads scalar_settings.tsv, indexed_settings.tsv, display_texts.tsv and
web_texts.tsv from TABLES_DIR and writes into OUTPUT_DIR:

    setting_ids.h               the setting ids, named as the settings
    setting_tables_data.cpp     the rows of the two setting tables
    translation_tables.h        sizes of the text tables, array declarations
    translation_tables_data.cpp the texts

Format of the table files: UTF-8 text, one row per line, cells separated by
tabs. Blank lines and lines starting with '#' are comments. The first other
line is the column header and must read as expected. Trailing cells that are
empty may be left out; a line must not end in blanks or tabs, so that nothing
invisible carries meaning. In text cells \\xHH stands for the byte HH and \\\\
for a backslash; a space at either end of a text must be written \\x20.

Any error is reported as FILE:LINE: message, and nothing is written.
"""

import os
import re
import sys

SETTING_GROUPS = ("main", "net", "stack")
INDEXED_GROUPS = ("user", "fkey", "phonebook", "speeddial")

CPP_KEYWORDS = set("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char
char16_t char32_t class compl const constexpr const_cast continue decltype
default delete do double dynamic_cast else enum explicit export extern false
float for friend goto if inline int long mutable namespace new noexcept not
not_eq nullptr operator or or_eq private protected public register
reinterpret_cast return short signed sizeof static static_assert static_cast
struct switch template this thread_local throw true try typedef typeid
typename union unsigned using virtual void volatile wchar_t while xor xor_eq
""".split())


class table_error(Exception):
    pass


class row:
    """One data line of a table file: its cells and where it came from."""

    def __init__(self, path, line_number, cells):
        self.path = path
        self.line_number = line_number
        self.cells = cells

    def fail(self, message):
        raise table_error("%s:%d: %s" % (self.path, self.line_number, message))

    def cell(self, i):
        return self.cells[i] if i < len(self.cells) else ""


def read_table(path, header, min_cells):
    """The data rows of a table file, after checking its header."""
    with open(path, "rb") as f:
        data = f.read()
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise table_error("%s: not UTF-8 text (%s)" % (path, e))
    rows = []
    header_seen = False
    for n, line in enumerate(text.split("\n"), start=1):
        where = row(path, n, [])
        if "\r" in line:
            where.fail("carriage return in line")
        if line.strip() == "" or line.startswith("#"):
            continue
        if line != line.rstrip(" \t"):
            where.fail("line ends in blanks or tabs")
        cells = line.split("\t")
        if not header_seen:
            if cells != header:
                where.fail("header must be: %s" % " | ".join(header))
            header_seen = True
            continue
        if len(cells) > len(header):
            where.fail("%d cells, at most %d expected" % (len(cells), len(header)))
        if len(cells) < min_cells:
            where.fail("%d cells, at least %d expected" % (len(cells), min_cells))
        rows.append(row(path, n, cells))
    if not header_seen:
        raise table_error("%s: no header line" % path)
    return rows


def decode_text(r, cell):
    """The bytes of a text cell."""
    if cell.startswith(" ") or cell.endswith(" "):
        r.fail("space at the end of a text; write it as \\x20")
    out = bytearray()
    i = 0
    while i < len(cell):
        c = cell[i]
        if c == "\\":
            if cell.startswith("\\\\", i):
                out += b"\\"
                i += 2
                continue
            m = re.match(r"\\x([0-9A-Fa-f]{2})", cell[i:])
            if not m:
                r.fail("unknown escape in %r (use \\xHH or \\\\)" % cell)
            value = int(m.group(1), 16)
            if value == 0:
                r.fail("the byte 0 cannot be part of a text")
            out.append(value)
            i += 4
            continue
        if ord(c) < 0x20 or ord(c) == 0x7F:
            r.fail("control character in %r; write it as \\xHH" % cell)
        out += c.encode("utf-8")
        i += 1
    return bytes(out)


def check_number(r, expected):
    if r.cell(0) != str(expected):
        r.fail("row number %r where %d is due (rows are numbered in order)" % (r.cell(0), expected))


def parse_flag(r, cell):
    if cell not in ("yes", "no"):
        r.fail("store must be yes or no, not %r" % cell)
    return cell == "yes"


def parse_groups(r, cell, allowed):
    if cell == "-":
        return set()
    groups = cell.split(",")
    for g in groups:
        if g not in allowed:
            r.fail("unknown group %r (known: %s)" % (g, ", ".join(allowed)))
    if len(set(groups)) != len(groups):
        r.fail("group named twice in %r" % cell)
    return set(groups)


def parse_index(r, cell, what):
    if not re.fullmatch(r"0|[1-9][0-9]{0,5}", cell):
        r.fail("%s must be a decimal number, not %r" % (what, cell))
    return int(cell)


def check_identifier(r, name, seen):
    """Setting names become the enumerators of the setting ids."""
    if not re.fullmatch(r"[a-z_][a-z0-9_]*", name):
        r.fail("setting name %r is not a lower-case identifier" % name)
    if name in CPP_KEYWORDS:
        r.fail("setting name %r is a C++ keyword" % name)
    if name.lower() in seen:
        r.fail("setting name %r repeats the name of %s" % (name, seen[name.lower()]))
    seen[name.lower()] = "%s:%d" % (os.path.basename(r.path), r.line_number)


def read_scalar_settings(path, seen):
    rows = read_table(path, ["number", "name", "store", "groups", "default"], 4)
    out = []
    for n, r in enumerate(rows):
        check_number(r, n)
        check_identifier(r, r.cell(1), seen)
        out.append({
            "name": r.cell(1),
            "store": parse_flag(r, r.cell(2)),
            "groups": parse_groups(r, r.cell(3), SETTING_GROUPS),
            "default": decode_text(r, r.cell(4)) if len(r.cells) > 4 else None,
        })
    return out


def read_indexed_settings(path, seen):
    rows = read_table(path, ["number", "base_name", "first", "end", "store", "groups", "default"], 6)
    out = []
    for n, r in enumerate(rows):
        check_number(r, n)
        name = r.cell(1)
        check_identifier(r, name, seen)
        if name[-1].isdigit():
            r.fail("base name %r ends in a digit: its element names could not be split" % name)
        first = parse_index(r, r.cell(2), "first")
        end = parse_index(r, r.cell(3), "end")
        if end <= first:
            r.fail("end %d must lie above first %d" % (end, first))
        out.append({
            "name": name,
            "first": first,
            "end": end,
            "store": parse_flag(r, r.cell(4)),
            "groups": parse_groups(r, r.cell(5), INDEXED_GROUPS),
            "default": decode_text(r, r.cell(6)) if len(r.cells) > 6 else None,
        })
    return out


def read_texts(path, leading, min_cells):
    """A text table: its language names (from the header) and its rows from 1
    on, each a list of the leading cells followed by the decoded texts."""
    with open(path, "rb") as f:
        first_lines = f.read().decode("utf-8", "replace").split("\n")
    header = next((l for l in first_lines if l.strip() and not l.startswith("#")), "")
    languages = header.split("\t")[len(leading):]
    if not languages or any(not name for name in languages):
        raise table_error("%s: header must be %s followed by the language names"
                          % (path, " | ".join(leading)))
    rows = read_table(path, leading + languages, min_cells)
    out = []
    for n, r in enumerate(rows, start=1):
        check_number(r, n)
        texts = []
        for i in range(len(languages)):
            cell = r.cell(len(leading) + i)
            texts.append(decode_text(r, cell) if cell else None)
        out.append((r, r.cells[1:len(leading)], texts))
    return languages, out


def check_language_names(path, languages, names):
    """The header names the columns as row 1 does."""
    for i, (header_name, text) in enumerate(zip(languages, names)):
        name = text.decode("utf-8") if text is not None else ""
        if name != header_name:
            raise table_error("%s: column %d is headed %r but row 1 names it %r"
                              % (path, i, header_name, name))


def read_display_texts(path):
    languages, rows = read_texts(path, ["row"], 2)
    for r, _, texts in rows:
        if texts[0] is None:
            r.fail("every row has an English text")
    check_language_names(path, languages, rows[0][2] if rows else [])
    return languages, [texts for _, _, texts in rows]


def read_web_texts(path):
    languages, rows = read_texts(path, ["row", "key"], 2)
    seen = {}
    keys = []
    for r, (key,), _ in rows:
        if not re.fullmatch(r"[A-Za-z0-9_]+", key):
            r.fail("key %r is not made of letters, digits and underscores" % key)
        if key.lower() in seen:
            r.fail("key %r repeats the key of row %d (keys are unique in any letter case)"
                   % (key, seen[key.lower()]))
        seen[key.lower()] = int(r.cell(0))
        keys.append(key)
    if not rows or keys[0] != "web_language_name":
        raise table_error("%s: row 1 must be web_language_name" % path)
    check_language_names(path, languages, rows[0][2])
    return languages, keys, [texts for _, _, texts in rows]


# ---- output ----------------------------------------------------------------

def literal(data):
    """A C++ string literal of the bytes; octal escapes always have three
    digits, so a following digit cannot join them."""
    if data is None:
        return "nullptr"
    out = '"'
    for b in data:
        if 0x20 <= b < 0x7F and b not in (0x22, 0x5C):
            out += chr(b)
        else:
            out += "\\%03o" % b
    return out + '"'


def banner(sources):
    return ("// Generated by app/tables/generate_tables.py from %s.\n"
            "// Do not edit: change the table files instead.\n" % ", ".join(sources))


def setting_ids_header(scalars, indexed):
    lines = [banner(["scalar_settings.tsv", "indexed_settings.tsv"]),
             "#ifndef APP_TABLES_SETTING_IDS_H",
             "#define APP_TABLES_SETTING_IDS_H",
             "",
             "// The number of every setting, named as the setting is. Scalar and",
             "// indexed settings are numbered separately, each from 0 in table order.",
             "namespace setting_id {",
             "",
             "enum scalar : int {"]
    lines += ["    %s = %d," % (s["name"], n) for n, s in enumerate(scalars)]
    lines += ["};",
              "constexpr int scalar_count = %d;" % len(scalars),
              "",
              "enum indexed : int {"]
    lines += ["    %s = %d," % (s["name"], n) for n, s in enumerate(indexed)]
    lines += ["};",
              "constexpr int indexed_count = %d;" % len(indexed),
              "",
              "}  // namespace setting_id",
              "",
              "#endif",
              ""]
    return "\n".join(lines)


def flag(value):
    return "true" if value else "false"


def setting_tables_source(scalars, indexed):
    lines = [banner(["scalar_settings.tsv", "indexed_settings.tsv"]),
             '#include "app/setting_tables.h"',
             "",
             "// name, default, store, groups main, net, stack",
             "const scalar_setting_row scalar_setting_table[scalar_setting_count] = {"]
    for n, s in enumerate(scalars):
        lines.append("    {%s, %s, %s, %s, %s, %s},  // %d" % (
            literal(s["name"].encode()), literal(s["default"]), flag(s["store"]),
            flag("main" in s["groups"]), flag("net" in s["groups"]),
            flag("stack" in s["groups"]), n))
    lines += ["};",
              "",
              "// number, first, end, base name, default, store,",
              "// groups user, fkey, phonebook, speeddial",
              "const indexed_setting_row indexed_setting_table[indexed_setting_count] = {"]
    for n, s in enumerate(indexed):
        lines.append("    {%d, %d, %d, %s, %s, %s, %s, %s, %s, %s}," % (
            n, s["first"], s["end"], literal(s["name"].encode()), literal(s["default"]),
            flag(s["store"]), flag("user" in s["groups"]), flag("fkey" in s["groups"]),
            flag("phonebook" in s["groups"]), flag("speeddial" in s["groups"])))
    lines += ["};", ""]
    return "\n".join(lines)


def translation_header(display_languages, display_rows, web_languages, web_rows):
    return "\n".join([
        banner(["display_texts.tsv", "web_texts.tsv"]),
        "#ifndef APP_TABLES_TRANSLATION_TABLES_H",
        "#define APP_TABLES_TRANSLATION_TABLES_H",
        "",
        "// Rows are text ids (row 0 has no text), columns are language numbers; a",
        "// null entry is a text that is absent. Texts are UTF-8.",
        "constexpr int display_text_rows = %d;" % display_rows,
        "constexpr int display_languages = %d;" % len(display_languages),
        "constexpr int web_text_rows = %d;" % web_rows,
        "constexpr int web_languages = %d;" % len(web_languages),
        "",
        "extern const char* const display_texts[display_text_rows][display_languages];",
        "// The key of each web text row; null for row 0.",
        "extern const char* const web_text_keys[web_text_rows];",
        "extern const char* const web_texts[web_text_rows][web_languages];",
        "",
        "#endif",
        ""])


def text_row(texts):
    # Absent texts at the end are left to zero initialisation.
    while texts and texts[-1] is None:
        texts = texts[:-1]
    return "{" + ", ".join(literal(t) for t in texts) + "}"


def translation_source(display_languages, display, web_languages, web_keys, web):
    lines = [banner(["display_texts.tsv", "web_texts.tsv"]),
             '#include "app/tables/translation_tables.h"',
             "",
             "// Columns: " + ", ".join("%d %s" % (i, name) for i, name in enumerate(display_languages)),
             "const char* const display_texts[display_text_rows][display_languages] = {",
             "    {},  // 0"]
    for n, texts in enumerate(display, start=1):
        lines.append("    %s,  // %d" % (text_row(texts), n))
    lines += ["};",
              "",
              "const char* const web_text_keys[web_text_rows] = {",
              "    nullptr,"]
    lines += ["    %s,  // %d" % (literal(k.encode()), n) for n, k in enumerate(web_keys, start=1)]
    lines += ["};",
              "",
              "// Columns: " + ", ".join("%d %s" % (i, name) for i, name in enumerate(web_languages)),
              "const char* const web_texts[web_text_rows][web_languages] = {",
              "    {},  // 0"]
    for n, texts in enumerate(web, start=1):
        lines.append("    %s,  // %d" % (text_row(texts), n))
    lines += ["};", ""]
    return "\n".join(lines)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: generate_tables.py TABLES_DIR OUTPUT_DIR\n")
        return 2
    tables, output = argv[1], argv[2]
    try:
        seen = {}
        scalars = read_scalar_settings(os.path.join(tables, "scalar_settings.tsv"), seen)
        indexed = read_indexed_settings(os.path.join(tables, "indexed_settings.tsv"), seen)
        display_languages, display = read_display_texts(os.path.join(tables, "display_texts.tsv"))
        web_languages, web_keys, web = read_web_texts(os.path.join(tables, "web_texts.tsv"))
    except (table_error, OSError) as e:
        sys.stderr.write("generate_tables: %s\n" % e)
        return 1
    files = {
        "setting_ids.h": setting_ids_header(scalars, indexed),
        "setting_tables_data.cpp": setting_tables_source(scalars, indexed),
        "translation_tables.h": translation_header(display_languages, len(display) + 1,
                                                   web_languages, len(web) + 1),
        "translation_tables_data.cpp": translation_source(display_languages, display,
                                                          web_languages, web_keys, web),
    }
    os.makedirs(output, exist_ok=True)
    for name, content in files.items():
        path = os.path.join(output, name)
        # An unchanged file keeps its time stamp, so that nothing recompiles.
        try:
            with open(path, encoding="utf-8") as f:
                if f.read() == content:
                    continue
        except OSError:
            pass
        with open(path, "w", encoding="utf-8") as f:
            f.write(content)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
