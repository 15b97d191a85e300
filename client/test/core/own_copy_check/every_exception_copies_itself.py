#!/usr/bin/env python3
"""Checks that every exception class under the given folders derives through
WithOwnCopy<Class, Base>, so that a stored exception reaches each reader as a
copy of its own class. A class that skips it copies as its base, cut down,
or not at all: OwnCopyOf then hands every reader the one shared object.

An exception class is one with a standard exception, OwnCopyable or another
exception class among its public bases, found in the headers and sources by
their text: a class that hides its exception base is caught by nothing
outside it, and so is never stored. Prints each class that skips
WithOwnCopy, with its file, and fails.
"""

import pathlib
import re
import sys

STANDARD = {
    "exception", "runtime_error", "logic_error", "invalid_argument", "out_of_range",
    "length_error", "domain_error", "range_error", "overflow_error", "underflow_error",
    "system_error", "bad_alloc", "OwnCopyable",
}
# The copying machinery itself, which every exception class derives through.
MACHINERY = {"OwnCopyable", "CopyableOver", "WithOwnCopy"}

DEFINITION = re.compile(
    r"\b(class|struct)\s+(?:[A-Z_]+_EXPORT\s+)?(\w+)\s*(?:final\s*)?:(?!:)\s*([^{;]*)\{")
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)


def bases(text, keyword):
    """The public bases of a base list, as (name without namespace, template arguments)."""
    out, depth, item = [], 0, ""
    for ch in text + ",":
        if ch == "," and depth == 0:
            access = re.search(r"\b(public|protected|private)\b", item)
            public = access.group(1) == "public" if access else keyword == "struct"
            item = re.sub(r"\b(public|protected|private|virtual)\b", "", item).strip()
            if not public:
                item = ""
                continue
            name = item.split("<", 1)[0].strip().split("::")[-1]
            arguments = item.split("<", 1)[1].rsplit(">", 1)[0] if "<" in item else ""
            out.append((name, arguments))
            item = ""
            continue
        depth += ch == "<"
        depth -= ch == ">"
        item += ch
    return out


def definitions(folders):
    for folder in folders:
        for path in sorted(pathlib.Path(folder).rglob("*")):
            if path.suffix not in (".h", ".cc"):
                continue
            text = COMMENT.sub("", path.read_text(errors="replace"))
            for match in DEFINITION.finditer(text):
                yield match.group(2), bases(match.group(3), match.group(1)), path


def main(folders):
    classes = [d for d in definitions(folders) if d[0] not in MACHINERY]
    exceptions = set(STANDARD)
    grew = True
    while grew:
        grew = False
        for name, base_list, _ in classes:
            if name not in exceptions and any(
                    b in exceptions or b == "WithOwnCopy" for b, _ in base_list):
                exceptions.add(name)
                grew = True
    skipping = []
    for name, base_list, path in classes:
        if name not in exceptions or name in STANDARD:
            continue
        own = any(b == "WithOwnCopy" and
                  a.split(",", 1)[0].strip().split("::")[-1] == name for b, a in base_list)
        if not own:
            skipping.append(f"{path}: {name} does not derive through WithOwnCopy<{name}, ...>")
    for line in skipping:
        print(line)
    if skipping:
        return 1
    print(f"{len(exceptions) - len(STANDARD)} exception classes, each through WithOwnCopy")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
