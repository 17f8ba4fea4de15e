#!/usr/bin/env python3
"""Lays out the package's documents: each SOURCE=DEST pair copies the repository's file (or
directory, with a trailing /) SOURCE to OUT/DEST, and in Markdown files every relative link is
pointed at where its target is shipped. A link to a file that is not shipped fails the build,
naming it: the installed README and its documents never link what the package lacks.

    doclinks.py SOURCE_ROOT OUT SOURCE=DEST...
"""
import os
import re
import shutil
import sys

LINK = re.compile(r"\]\(([^)\s]+)\)")


def shipped_at(mapping, source):
    """Where the repository path SOURCE (a directory ends in /) is shipped, or None."""
    for src, dest in mapping:
        if source == src or (src.endswith("/") and source.startswith(src)):
            return dest + source[len(src):]
    return None


def rewrite(text, source, dest, mapping, errors):
    def link(match):
        target = match.group(1)
        if re.match(r"^[a-z]+:", target) or target.startswith("#"):
            return match.group(0)
        path, hashmark, fragment = target.partition("#")
        resolved = os.path.normpath(os.path.join(os.path.dirname(source), path))
        if path.endswith("/"):
            resolved += "/"
        shipped = shipped_at(mapping, resolved)
        if shipped is None:
            errors.append("%s links %s, which the package does not ship" % (source, resolved))
            return match.group(0)
        relative = os.path.relpath(shipped, os.path.dirname(dest) or ".")
        if shipped.endswith("/"):
            relative += "/"
        return "](" + relative + hashmark + fragment + ")"

    return LINK.sub(link, text)


def main():
    root, out = sys.argv[1], sys.argv[2]
    mapping = [tuple(pair.split("=", 1)) for pair in sys.argv[3:]]
    errors = []
    if os.path.isdir(out):
        shutil.rmtree(out)
    for src, dest in mapping:
        files = [src]
        if src.endswith("/"):
            files = sorted(os.path.join(src, name) for name in os.listdir(os.path.join(root, src)))
        for source in files:
            target = os.path.join(out, shipped_at(mapping, source))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(os.path.join(root, source), "rb") as f:
                data = f.read()
            if source.endswith(".md"):
                data = rewrite(data.decode(), source, shipped_at(mapping, source), mapping, errors).encode()
            with open(target, "wb") as f:
                f.write(data)
    for error in errors:
        print("doclinks: " + error, file=sys.stderr)
    sys.exit(1 if errors else 0)


main()
