#!/usr/bin/env python3
"""Writes command/shown_name_tables.inc from Unicode's own data files.

    command/make_shown_name_tables.py [/usr/share/unicode] > command/shown_name_tables.inc

The folder is where Debian's unicode-data package puts them. shown_name_test
reads the same files and checks every code point and every listed sequence
against the program, so a table made from other data fails there.
"""
import os
import re
import sys

folder = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode"


def read(name):
    with open(os.path.join(folder, name), encoding="utf-8") as data:
        return data.read()


def version(text):
    return re.search(r"-(\d+\.\d+\.\d+)\.txt", text.splitlines()[0]).group(1)


def code_points(text, prop):
    """Every code point that `text`, a property file, gives `prop`."""
    points = set()
    for line in text.splitlines():
        line = line.split("#")[0]
        if ";" not in line:
            continue
        field, name = (part.strip() for part in line.split(";")[:2])
        if name != prop:
            continue
        first, _, last = field.partition("..")
        points.update(range(int(first, 16), int(last or first, 16) + 1))
    return points


def sequences(text):
    """The (base, selector) pairs a sequence file lists."""
    pairs = set()
    for line in text.splitlines():
        line = line.split("#")[0]
        if ";" not in line:
            continue
        points = line.split(";")[0].split()
        if len(points) == 2:
            pairs.add((int(points[0], 16), int(points[1], 16)))
    return pairs


def ranges(points):
    result = []
    for point in sorted(points):
        if result and result[-1][1] + 1 == point:
            result[-1][1] = point
        else:
            result.append([point, point])
    return result


derived = read("DerivedCoreProperties.txt")
props = read("PropList.txt")
standardized = read("StandardizedVariants.txt")
emoji = read("emoji/emoji-variation-sequences.txt")

ignorable = code_points(derived, "Default_Ignorable_Code_Point")
ideographs = code_points(props, "Unified_Ideograph")

selectors = set(range(0xFE00, 0xFE10)) | set(range(0xE0100, 0xE01F0))
# Mongolian's free variation selectors and vowel separator: part of its
# spelling wherever they stand.
mongolian = set(range(0x180B, 0x1810))
# Inside an emoji tag sequence alone: tag digits, tag letters, cancel tag.
tags = set(range(0xE0030, 0xE003A)) | set(range(0xE0061, 0xE007B)) | {0xE007F}
joiners = {0x200C, 0x200D}

controls = set(range(0x00, 0x20)) | set(range(0x7F, 0xA0))
separators = {0x2028, 0x2029}
annotations = set(range(0xFFF9, 0xFFFC))
quoted = (controls | ignorable | separators | annotations) - joiners - mongolian - selectors - tags

listed = {pair for pair in sequences(standardized) | sequences(emoji) if pair[1] in selectors}
bases = {}
for base, selector in listed:
    bases.setdefault(selector, set()).add(base)

out = sys.stdout
out.write(
    "// Made by command/make_shown_name_tables.py from Unicode %s's\n"
    "// DerivedCoreProperties.txt, PropList.txt, StandardizedVariants.txt and\n"
    "// emoji/emoji-variation-sequences.txt. Do not edit.\n\n" % version(derived)
)
out.write("constexpr char kUnicodeVersion[] = \"%s\";\n\n" % version(derived))


def table(name, comment, rows, per_line):
    out.write("// %s\n" % comment)
    out.write("constexpr %s = {\n" % name)
    for i in range(0, len(rows), per_line):
        out.write("    " + " ".join(rows[i : i + per_line]) + "\n")
    out.write("};\n\n")


table(
    "CodePointRange kAlwaysQuoted[]",
    "Code points quoted wherever they stand.",
    ["{0x%04X, 0x%04X}," % (first, last) for first, last in ranges(quoted)],
    4,
)
table(
    "CodePointRange kUnifiedIdeographs[]",
    "Unified_Ideograph: the bases of U+E0100..U+E01EF.",
    ["{0x%04X, 0x%04X}," % (first, last) for first, last in ranges(ideographs)],
    4,
)
rows = []
for selector in sorted(bases):
    for first, last in ranges(bases[selector]):
        rows.append("{0x%04X, 0x%04X, 0x%04X}," % (selector, first, last))
table(
    "VariationBases kVariationSequences[]",
    "Listed variation sequences: selector, first and last base, by selector and base.",
    rows,
    3,
)
