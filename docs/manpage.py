#!/usr/bin/env python3
"""Turns the Markdown manuals of this repository into man pages (roff with tbl tables).

    manpage.py INPUT.md OUTPUT.1 --title NAME [--section N] [--version V]
               [--part HEADING] [--summary TEXT]

Without --part the whole file is the manual: its first-level heading is the page title and every
second-level heading a man section (NAME, SYNOPSIS, ...). With --part, only the second-level
section of that heading is taken (with its subsections, which become man sections of their own),
preceded by a NAME section made of --summary and a DESCRIPTION made of the file's first
paragraph; this is how a program documented inside README.md gets its page.

The Markdown understood is the subset the manuals use: headings, paragraphs, fenced code blocks,
pipe tables, "- " bullets, "1. " numbered items, definition items (a line followed by lines that
start with ": "), inline code, bold, italic and links (written as their text). Standard library
only, so the build needs nothing but the Python 3 interpreter.
"""

import argparse
import re
import sys

HEADING = re.compile(r"^(#{1,3})\s+(.*)$")
BULLET = re.compile(r"^-\s+(.*)$")
NUMBERED = re.compile(r"^(\d+)\.\s+(.*)$")
TABLE_RULE = re.compile(r"^\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$")


def escape(text, code=False):
    """Roff-escapes plain text: backslashes, characters beyond ASCII (as groff's \\[uXXXX], so
    the page renders the same in every locale) and dashes inside code (so options copy as ASCII)."""
    text = text.replace("\\", "\\e")
    text = "".join(c if ord(c) < 128 else "\\[u%04X]" % ord(c) for c in text)
    if code:
        text = text.replace("-", "\\-")
    return text


def inline(text):
    """Markdown inline markup to roff font changes; the result never starts a control line."""
    out = []
    pos = 0
    for match in re.finditer(r"`([^`]+)`", text):
        out.append(emphasis(text[pos:match.start()]))
        out.append("\\fB" + escape(match.group(1), code=True) + "\\fR")
        pos = match.end()
    out.append(emphasis(text[pos:]))
    line = "".join(out)
    return "\\&" + line if line.startswith((".", "'")) else line


def emphasis(text):
    text = re.sub(r"\[([^\]]+)\]\([^)]+\)", r"\1", text)
    text = escape(text)
    text = re.sub(r"\*\*(\S(?:.*?\S)?)\*\*", r"\\fB\1\\fR", text)
    return re.sub(r"(?<![\w*])\*(\S(?:.*?\S)?)\*(?![\w*])", r"\\fI\1\\fR", text)


def table_cells(line):
    return [cell.strip() for cell in line.strip().strip("|").split("|")]


def table(rows):
    """A pipe table as a tbl table: bold header, the last column wrapping."""
    header, body = rows[0], rows[1:]
    columns = len(header)
    out = [".TS", "tab(\t);", " ".join(["lb"] * (columns - 1) + ["lbx"]),
           " ".join(["l"] * (columns - 1) + ["lx"]) + "."]
    for row in [header] + body:
        row = (row + [""] * columns)[:columns]
        out.append("\t".join("T{\n" + inline(cell) + "\nT}" for cell in row))
        if row is header:
            out.append("_")
    out.append(".TE")
    return out


def convert(lines):
    """Markdown body lines (no page title) to roff lines."""
    out = []
    paragraph = []

    def flush():
        if paragraph:
            out.append(".PP")
            out.extend(inline(part) for part in paragraph)
            paragraph.clear()

    i = 0
    while i < len(lines):
        line = lines[i].rstrip()
        stripped = line.strip()
        heading = HEADING.match(line)
        if heading:
            flush()
            out.append(".SH " + escape(heading.group(2).upper()).replace('"', "'"))
            i += 1
        elif stripped.startswith("```"):
            flush()
            i += 1
            out.extend([".PP", ".RS 4", ".nf"])
            while i < len(lines) and not lines[i].strip().startswith("```"):
                code = escape(lines[i].rstrip(), code=True)
                out.append("\\&" + code)
                i += 1
            out.extend([".fi", ".RE"])
            i += 1
        elif stripped.startswith("|") and i + 1 < len(lines) and TABLE_RULE.match(lines[i + 1]):
            flush()
            rows = [table_cells(line)]
            i += 2
            while i < len(lines) and lines[i].strip().startswith("|"):
                rows.append(table_cells(lines[i]))
                i += 1
            out.extend(table(rows))
        elif BULLET.match(stripped) or NUMBERED.match(stripped):
            flush()
            bullet = BULLET.match(stripped)
            mark = "\\(bu" if bullet else NUMBERED.match(stripped).group(1) + "."
            first = bullet.group(1) if bullet else NUMBERED.match(stripped).group(2)
            out.extend([".IP " + mark + " 4", inline(first)])
            i += 1
            while i < len(lines) and lines[i].startswith("  ") and lines[i].strip():
                out.append(inline(lines[i].strip()))
                i += 1
        elif stripped and i + 1 < len(lines) and lines[i + 1].startswith(": "):
            flush()
            out.extend([".TP", inline(stripped), inline(lines[i + 1][2:].strip())])
            i += 2
            while i < len(lines) and lines[i].startswith("  ") and lines[i].strip():
                out.append(inline(lines[i].strip()))
                i += 1
        elif not stripped:
            flush()
            i += 1
        else:
            paragraph.append(stripped)
            i += 1
    flush()
    return out


def part_of(lines, heading):
    """The lines of the second-level section `heading`, its own heading line included."""
    start = next((i for i, line in enumerate(lines) if line.rstrip() == "## " + heading), None)
    if start is None:
        raise SystemExit("manpage.py: no section '## %s'" % heading)
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")), len(lines))
    return lines[start:end]


def first_paragraph(lines):
    body = [line.strip() for line in lines[1:]]
    start = next(i for i, line in enumerate(body) if line)
    end = next((i for i in range(start, len(body)) if not body[i]), len(body))
    return body[start:end]


def manual(text, title, section, version, part=None, summary=None):
    lines = text.splitlines()
    if part is None:
        if not lines or not lines[0].startswith("# "):
            raise SystemExit("manpage.py: the manual must open with a '# TITLE' line")
        body = lines[1:]
    else:
        body = (["## NAME", "", title.lower() + " - " + summary, "", "## DESCRIPTION", ""]
                + first_paragraph(lines) + [""] + part_of(lines, part))
    header = ['.TH %s %s "" "%s %s" "User Commands"' % (title.upper(), section, title.lower(),
                                                        version)]
    return "\n".join(["'\\\" t"] + header + convert(body)) + "\n"


def main(argv):
    parser = argparse.ArgumentParser(description="Markdown manual to man page")
    parser.add_argument("input")
    parser.add_argument("output")
    parser.add_argument("--title", required=True)
    parser.add_argument("--section", default="1")
    parser.add_argument("--version", default="")
    parser.add_argument("--part")
    parser.add_argument("--summary", default="")
    args = parser.parse_args(argv)
    with open(args.input, encoding="utf-8") as f:
        page = manual(f.read(), args.title, args.section, args.version, args.part, args.summary)
    with open(args.output, "w", encoding="utf-8") as f:
        f.write(page)


if __name__ == "__main__":
    main(sys.argv[1:])
