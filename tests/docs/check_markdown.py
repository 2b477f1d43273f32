#!/usr/bin/env python3
"""Fails when a Markdown page points nowhere, or when the README's example has drifted.

usage: check_markdown.py links PAGE_OR_DIRECTORY...
       check_markdown.py example README SOURCE

links: every relative link and image of each PAGE (a directory: its *.md pages) ([text](target), outside code) must
lead to a file or directory that exists, and a #anchor (alone, or after a .md target) to a
heading of that page, named as GitHub names them.
example: the README's one ```c block must be SOURCE, byte for byte.
"""
import difflib
import os
import re
import sys

FENCE = re.compile(r"^(```|~~~)")
LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(([^()\s]+)(?:\s+\"[^\"]*\")?\)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")


def prose_lines(text, inline_code=""):
    """The lines outside fenced code blocks, with their numbers; inline code is replaced by
    inline_code, or by its text when inline_code is None."""
    fenced = False
    for number, line in enumerate(text.split("\n"), 1):
        if FENCE.match(line.lstrip()):
            fenced = not fenced
            continue
        if not fenced:
            yield number, re.sub(r"`([^`]*)`", (lambda m: m.group(1)) if inline_code is None
                                 else inline_code, line)


def anchors(text):
    """The anchors GitHub gives the headings of a page (a repeated one gets -1, -2...)."""
    found, seen = set(), {}
    for _, line in prose_lines(text, inline_code=None):
        match = HEADING.match(line)
        if not match:
            continue
        title = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", match.group(2))
        slug = re.sub(r"[^\w\- ]", "", title.lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        found.add(slug if count == 0 else f"{slug}-{count}")
    return found


def link_problems(page):
    with open(page, encoding="utf-8") as f:
        text = f.read()
    problems, count = [], 0
    for number, line in prose_lines(text):
        for target in LINK.findall(line):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):  # https:, mailto:
                continue
            count += 1
            path, _, anchor = target.partition("#")
            resolved = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            where = f"{page}:{number}: {target}"
            if not os.path.exists(resolved):
                problems.append(f"{where}: no such file {resolved}")
            elif anchor and resolved.endswith(".md"):
                with open(resolved, encoding="utf-8") as f:
                    if anchor not in anchors(f.read()):
                        problems.append(f"{where}: no heading #{anchor} in {resolved}")
    return problems, count


def example_problems(readme, source):
    with open(readme, encoding="utf-8") as f:
        blocks = re.findall(r"^```c\n(.*?)^```$", f.read(), re.M | re.S)
    with open(source, encoding="utf-8") as f:
        wanted = f.read()
    if len(blocks) != 1:
        return [f"{readme}: {len(blocks)} C blocks, expected one (the copy of {source})"]
    if blocks[0] == wanted:
        return []
    diff = difflib.unified_diff(wanted.splitlines(True), blocks[0].splitlines(True), source,
                                f"{readme} (its C block)")
    return [f"{readme}: its C block is not {source}:\n{''.join(diff)}"]


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "links":
        pages = []
        for name in sys.argv[2:]:
            pages += (sorted(os.path.join(name, page) for page in os.listdir(name)
                             if page.endswith(".md")) if os.path.isdir(name) else [name])
        problems, count = [], 0
        for page in pages:
            found, links = link_problems(page)
            problems += found
            count += links
        summary = f"{len(pages)} pages, {count} relative links"
    elif len(sys.argv) == 4 and sys.argv[1] == "example":
        problems = example_problems(sys.argv[2], sys.argv[3])
        summary = f"{sys.argv[2]}: one C block, compared with {sys.argv[3]}"
    else:
        sys.exit(__doc__)
    for problem in problems:
        print(problem)
    print(f"{summary}, {len(problems)} problems")
    return 1 if problems or summary.startswith("0 ") else 0


if __name__ == "__main__":
    sys.exit(main())
