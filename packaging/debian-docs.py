#!/usr/bin/env python3
"""The package's Debian documents, made from the project's own texts so that nothing is
kept twice:

  debian-docs.py changelog CHANGELOG.md VERSION MAINTAINER OUT.gz
      the Debian changelog of this native package, from the Keep a Changelog file:
      one entry per version section, "[Unreleased]" standing for VERSION;
  debian-docs.py copyright LICENSE OUT
      the machine-readable copyright file, with the licence text of LICENSE.

Dates come from SOURCE_DATE_EPOCH when it is set (reproducible packages), else from the
changelog file's modification time; the gzip stream carries no name or time stamp.
"""

import email.utils
import gzip
import os
import re
import sys
import textwrap
from datetime import datetime, timezone

WIDTH = 79  # lintian flags changelog lines longer than 80 columns

SECTION = re.compile(r"^## \[(?P<name>[^\]]+)\](?:\s*-\s*(?P<date>\d{4}-\d{2}-\d{2}))?\s*$")
SUBSECTION = re.compile(r"^### (?P<title>.+?)\s*$")
ITEM = re.compile(r"^[-*] (?P<text>.*)$")
LINK = re.compile(r"\[([^\]]+)\]\([^)]*\)")


def fail(message):
    print(f"debian-docs.py: {message}", file=sys.stderr)
    sys.exit(65)


def default_time(path):
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch:
        try:
            return int(epoch)
        except ValueError:
            fail(f"SOURCE_DATE_EPOCH: not a number: {epoch!r}")
    return int(os.stat(path).st_mtime)


def parse_changelog(path):
    """[(name, date or None, [(subsection title or None, [item text])])] in file order."""
    sections = []
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    item = None
    for line in lines:
        m = SECTION.match(line)
        if m:
            sections.append((m["name"], m["date"], []))
            item = None
            continue
        if not sections or not line.strip():
            item = None if not line.strip() else item
            continue
        groups = sections[-1][2]
        m = SUBSECTION.match(line)
        if m:
            groups.append((m["title"], []))
            item = None
            continue
        m = ITEM.match(line)
        if m:
            if not groups:
                groups.append((None, []))
            groups[-1][1].append(m["text"].strip())
            item = groups[-1][1]
            continue
        if item is not None:
            item[-1] += " " + line.strip()  # a wrapped line (or a nested item) of the item
            continue
        # A paragraph of its own: kept as an item, so no wording is lost.
        if not groups:
            groups.append((None, []))
        groups[-1][1].append(line.strip())
        item = groups[-1][1]
    return sections


def plain(text):
    return LINK.sub(r"\1", text)


def changelog(source, version, maintainer, out):
    if not re.fullmatch(r"[0-9][0-9A-Za-z.+~]*", version):
        fail(f"{version!r} is not a native package version")
    if not re.fullmatch(r"[^<>]+ <[^<>@\s]+@[^<>@\s]+>", maintainer):
        fail(f"maintainer {maintainer!r} is not 'NAME <ADDRESS>'")
    entries = []
    for name, date, groups in parse_changelog(source):
        if not any(items for _, items in groups):
            continue  # an empty "Unreleased" section says nothing about a version
        if name.lower() == "unreleased":
            entry_version, when = version, default_time(source)
        else:
            if date is None:
                fail(f"{source}: section [{name}] has no date")
            entry_version = name
            when = int(datetime.strptime(date, "%Y-%m-%d").replace(tzinfo=timezone.utc).timestamp())
        if any(v == entry_version for v, _, _ in entries):
            fail(f"{source}: two sections describe version {entry_version}; raise the project's version")
        entries.append((entry_version, when, groups))
    if not entries:
        fail(f"{source}: no changes listed")
    if entries[0][0] != version:
        fail(f"{source}: the newest section is {entries[0][0]}, the project's version is {version}")

    text = []
    for entry_version, when, groups in entries:
        text.append(f"kesto-eval ({entry_version}) unstable; urgency=medium")
        text.append("")
        for title, items in groups:
            indent = "  "
            if title is not None:
                text.append(f"  * {plain(title)}:")
                indent = "    "
            bullet = "-" if title is not None else "*"
            for item in items:
                text.extend(textwrap.wrap(plain(item), WIDTH, initial_indent=f"{indent}{bullet} ",
                                          subsequent_indent=indent + "  ", break_on_hyphens=False,
                                          break_long_words=False))
        text.append("")
        stamp = email.utils.format_datetime(datetime.fromtimestamp(when, timezone.utc))
        text.append(f" -- {maintainer}  {stamp}")
        text.append("")
    data = "\n".join(text[:-1]).encode("utf-8") + b"\n"
    with open(out, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=raw, mtime=0) as z:
            z.write(data)


def copyright_file(license_path, out):
    with open(license_path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    notices = [ln.strip() for ln in lines if ln.strip().startswith("Copyright")]
    if len(notices) != 1:
        fail(f"{license_path}: expected one copyright line, found {len(notices)}")
    holder = re.sub(r"^Copyright\s+(\(c\)\s+)?", "", notices[0])
    start = next((i for i, ln in enumerate(lines) if ln.startswith("Permission is hereby granted")), None)
    if start is None:
        fail(f"{license_path}: not the MIT licence text")
    body = [(" " + ln) if ln.strip() else " ." for ln in lines[start:]]
    while body and body[-1] == " .":
        body.pop()
    text = [
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/",
        "Upstream-Name: kesto-eval",
        # The live page's chart library is built into the programs from the build
        # machine's libjs-dygraphs.
        "Comment: kesto-eval and kesto-eval-sim carry the dygraphs chart library (from",
        " Debian's libjs-dygraphs; Copyright 2006-2023 Dan Vanderkam and the dygraphs",
        " contributors) for their live page, under the same Expat licence.",
        "",
        "Files: *",
        f"Copyright: {holder}",
        "License: Expat",
        "",
        "License: Expat",
        *body,
    ]
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(text) + "\n")


def main(argv):
    if len(argv) == 6 and argv[1] == "changelog":
        changelog(*argv[2:])
    elif len(argv) == 4 and argv[1] == "copyright":
        copyright_file(*argv[2:])
    else:
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(64)


if __name__ == "__main__":
    main(sys.argv)
