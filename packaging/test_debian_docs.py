#!/usr/bin/env python3
"""Tests of debian-docs.py: the Debian changelog and copyright file it makes."""

import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).with_name("debian-docs.py")
MAINTAINER = "Lab Three <lab3@example.org>"

CHANGELOG = """# Changelog

Notes before the first version are not part of any entry.

## [Unreleased]

### Added
- `--csv` and `--jsonl` logs, every row written whole and flushed as soon as the report is,
  so that a run killed at any moment leaves only complete lines in the file it wrote
- a [link](https://example.org/x) in an item

### Fixed
- a short one

## [0.1.0] - 2026-11-02

The first release, a paragraph of its own.

- plain item
"""


def run(*args, env=None):
    return subprocess.run([sys.executable, str(SCRIPT), *args], capture_output=True, text=True,
                          env=dict(os.environ, **(env or {})))


class Changelog(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp())
        self.src = self.dir / "CHANGELOG.md"
        self.src.write_text(CHANGELOG)
        self.out = self.dir / "changelog.gz"

    def tearDown(self):
        shutil.rmtree(self.dir)

    def make(self, version="0.2.0", text=None, epoch="1798000000"):
        if text is not None:
            self.src.write_text(text)
        return run("changelog", str(self.src), version, MAINTAINER, str(self.out),
                   env={"SOURCE_DATE_EPOCH": epoch})

    def test_entries_newest_first_with_versions_dates_and_every_item(self):
        r = self.make()
        self.assertEqual(r.returncode, 0, r.stderr)
        text = gzip.decompress(self.out.read_bytes()).decode()
        self.assertEqual(text, """\
kesto-eval (0.2.0) unstable; urgency=medium

  * Added:
    - `--csv` and `--jsonl` logs, every row written whole and flushed as soon
      as the report is, so that a run killed at any moment leaves only complete
      lines in the file it wrote
    - a link in an item
  * Fixed:
    - a short one

 -- Lab Three <lab3@example.org>  Wed, 23 Dec 2026 04:26:40 +0000

kesto-eval (0.1.0) unstable; urgency=medium

  * The first release, a paragraph of its own.
  * plain item

 -- Lab Three <lab3@example.org>  Mon, 02 Nov 2026 00:00:00 +0000
""")
        self.assertTrue(all(len(line) <= 80 for line in text.splitlines()))

    def test_dpkg_reads_it(self):
        if shutil.which("dpkg-parsechangelog") is None:
            self.skipTest("dpkg-parsechangelog (dpkg-dev) is not installed")
        self.assertEqual(self.make().returncode, 0)
        plain = self.dir / "changelog"
        plain.write_bytes(gzip.decompress(self.out.read_bytes()))
        r = subprocess.run(["dpkg-parsechangelog", "-l", str(plain), "--all", "--format", "rfc822"],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(re.findall(r"^Version: (.*)$", r.stdout, re.M), ["0.2.0", "0.1.0"])

    def test_same_sources_give_the_same_bytes(self):
        self.assertEqual(self.make().returncode, 0)
        first = self.out.read_bytes()
        os.utime(self.src, (1, 1))
        self.assertEqual(self.make().returncode, 0)
        self.assertEqual(self.out.read_bytes(), first)
        # gzip header: no file name flag, no time stamp (lintian's package-contains-timestamped-gzip).
        self.assertEqual(first[3] & 0x08, 0)
        self.assertEqual(first[4:8], b"\0\0\0\0")

    def test_an_empty_unreleased_section_gives_no_entry(self):
        text = CHANGELOG.replace(CHANGELOG[CHANGELOG.index("### Added"):CHANGELOG.index("## [0.1.0]")], "")
        r = self.make(version="0.1.0", text=text)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(gzip.decompress(self.out.read_bytes()).decode().startswith("kesto-eval (0.1.0)"))

    def test_refusals_leave_no_output(self):
        cases = [
            ("the newest entry is another version", dict(version="0.3.0", text=CHANGELOG.replace(
                "## [Unreleased]", "## [0.2.0] - 2026-12-01")), "the newest section is 0.2.0"),
            ("unreleased changes with a released version", dict(version="0.1.0"), "two sections describe version 0.1.0"),
            ("a released section without a date", dict(text=CHANGELOG.replace(" - 2026-11-02", "")),
             "section [0.1.0] has no date"),
            ("no changes at all", dict(text="# Changelog\n\n## [Unreleased]\n"), "no changes listed"),
            ("a version dpkg cannot take", dict(version="1.0-beta"), "not a native package version"),
        ]
        for what, kw, message in cases:
            with self.subTest(what):
                self.out.unlink(missing_ok=True)
                self.src.write_text(CHANGELOG)
                r = self.make(**kw)
                self.assertEqual(r.returncode, 65)
                self.assertIn(message, r.stderr)
                self.assertFalse(self.out.exists())

    def test_maintainer_must_be_name_and_address(self):
        r = run("changelog", str(self.src), "0.2.0", "nobody", str(self.out))
        self.assertEqual(r.returncode, 65)
        self.assertFalse(self.out.exists())


class Copyright(unittest.TestCase):
    def test_machine_readable_with_the_licence_text(self):
        root = Path(__file__).resolve().parent.parent
        with tempfile.TemporaryDirectory() as d:
            out = Path(d) / "copyright"
            r = run("copyright", str(root / "LICENSE"), str(out))
            self.assertEqual(r.returncode, 0, r.stderr)
            text = out.read_text()
        paragraphs = text.split("\n\n")
        self.assertEqual(paragraphs[0].splitlines()[0],
                         "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        self.assertIn("Comment: kesto-eval and kesto-eval-sim carry the dygraphs chart library",
                      paragraphs[0])
        self.assertIn("Files: *\nCopyright: 2026 the kesto-eval developers\nLicense: Expat", paragraphs[1])
        licence = (root / "LICENSE").read_text()
        body = licence[licence.index("Permission"):].rstrip("\n").split("\n")
        expected = "License: Expat\n" + "\n".join(" " + ln if ln else " ." for ln in body) + "\n"
        self.assertEqual(paragraphs[2], expected)
        # deb822: every paragraph line is a field or a continuation line.
        for line in text.splitlines():
            self.assertTrue(line == "" or line.startswith(" ") or re.match(r"^[A-Za-z-]+: ", line), line)


if __name__ == "__main__":
    unittest.main()
