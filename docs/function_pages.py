#!/usr/bin/env python3
"""Writes one section-3 manual page per exported function from the public header.

usage: function_pages.py HEADER VERSION OUT_DIR

Each function's page is built from its documentation block (@brief, the text after it,
@param, @return or "@par Result", "@par Messages", "@par Thread") and its declaration;
it refers to the header's page (Brivex_DLLInterface.h(3)) for the overview and to the
functions its text names. Pages are written as OUT_DIR/NAME.3.gz, compressed as Debian
wants them (gzip -9n: no name or time inside); a link of that name already there
(doxygen's pointer at the header page) is replaced, not followed.
"""
import gzip
import os
import re
import sys

DECLARATION = re.compile(r"^BRIVEX_API\s+[\w\s\*]+?\b(_Brivex_\w+)\s*\(([^)]*)\)\s*;", re.M | re.S)
HEADER_PAGE = "Brivex_DLLInterface.h"


def roff_escape(text):
    return text.replace("\\", "\\e").replace("-", "\\-")


def roff_text(text):
    """Header prose as roff: backslashes and minus signs escaped, @p NAME in italics,
    no line starting with a control character."""
    text = roff_escape(text)
    text = re.sub(r"@p\s+(\w+)", r"\\fI\1\\fP", text)
    text = re.sub(r"@c\s+(\w+)", r"\\fB\1\\fP", text)
    lines = []
    for line in text.split("\n"):
        line = line.strip()
        if line.startswith((".", "'")):
            line = "\\&" + line
        lines.append(line)
    return "\n".join(lines)


def block_lines(block):
    """The lines of a /** ... */ block without the comment marks."""
    body = block[3:-2]
    return [re.sub(r"^\s*\* ?", "", line) for line in body.split("\n")]


def parse(block):
    """brief, description paragraphs, [(param, text)], {section: text}."""
    brief, description, params, sections = [], [], [], {}
    current = None  # the list the next continuation line belongs to
    for line in block_lines(block):
        stripped = line.strip()
        if stripped.startswith("@brief"):
            brief.append(stripped[len("@brief"):].strip())
            current = brief
        elif stripped.startswith("@param"):
            name, _, text = stripped[len("@param"):].strip().partition(" ")
            params.append((name, [text.strip()]))
            current = params[-1][1]
        elif stripped.startswith("@return"):
            sections["Return"] = [stripped[len("@return"):].strip()]
            current = sections["Return"]
        elif stripped.startswith("@par"):
            title = stripped[len("@par"):].strip()
            sections[title] = []
            current = sections[title]
        elif not stripped:
            # A blank line ends the brief; later ones separate paragraphs.
            if current is brief or current is None:
                current = description
            elif current is description and description and description[-1] != "":
                description.append("")
            elif current is not description:
                current.append("")
        else:
            if current is None:
                current = description
            current.append(stripped)
    join = lambda parts: "\n".join(parts).strip()
    return (join(brief), join(description), [(n, join(t)) for n, t in params],
            {k: join(v) for k, v in sections.items()})


def paragraphs(text):
    return "\n.PP\n".join(roff_text(p) for p in re.split(r"\n\s*\n", text) if p.strip())


def synopsis(name, declaration):
    """The declaration with the name in bold, the parameters' names in italics, one
    parameter a line."""
    declaration = re.sub(r"/\*.*?\*/", "", re.sub(r"^BRIVEX_API\s+", "", declaration), flags=re.S)
    declaration = re.sub(r"\s+", " ", declaration)
    result, _, rest = declaration.partition(name)
    params = [p.strip() for p in rest.strip()[1:rest.strip().rindex(")")].split(",")]
    shown = []
    for param in params:
        words = re.match(r"(.*?)(\w+)$", param)
        if param == "void" or not words:
            shown.append(roff_escape(param))
        else:
            shown.append("%s\\fI%s\\fP" % (roff_escape(words.group(1)), roff_escape(words.group(2))))
    indent = " " * (len(result) + len(name) + 1)
    return "%s\\fB%s\\fP(%s);" % (roff_escape(result), roff_escape(name),
                                   (",\n" + indent).join(shown))


def page(name, declaration, block, version, all_names):
    brief, description, params, sections = parse(block)
    out = [
        '.TH %s 3 "" "Brivex_DLLInterface %s" ""' % (roff_text(name), version),
        ".nh",  # function names are long and unbreakable: no hyphens inside them
        ".ad l",
        ".SH NAME",
        "%s \\- %s" % (roff_text(name), roff_text(brief.rstrip("."))),
        ".SH SYNOPSIS",
        ".nf",
        ".B #include <Brivex_DLLInterface.h>",
        ".PP",
        synopsis(name, declaration),
        ".fi",
        ".PP",
        "Link with \\fI\\-lBrivex_DLLInterface\\fP (\\fBpkg\\-config Brivex_DLLInterface\\fP).",
    ]
    if description:
        out += [".SH DESCRIPTION", paragraphs(description)]
    if params:
        out.append(".SH ARGUMENTS")
        for param, text in params:
            out += [".TP", ".I %s" % param, paragraphs(text)]
    result = sections.pop("Return", None) or sections.pop("Result", None)
    if result:
        out += [".SH RETURN VALUE", paragraphs(result)]
    for title, heading in (("Messages", "MESSAGES"), ("Thread", "THREAD")):
        if title in sections:
            out += [".SH " + heading, paragraphs(sections.pop(title))]
    for title, text in sections.items():
        out += [".SH " + roff_text(title.upper()), paragraphs(text)]
    named = sorted(set(re.findall(r"\b_Brivex_\w+", block)) & all_names - {name})
    see = [HEADER_PAGE] + named
    out.append(".SH SEE ALSO")
    out.append(",\n".join(".BR %s (3)" % roff_text(n) for n in see))
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    header, version, out_dir = sys.argv[1:]
    with open(header, encoding="utf-8") as f:
        text = f.read()
    matches = list(DECLARATION.finditer(text))
    if not matches:
        sys.exit("%s: no BRIVEX_API declarations found" % header)
    names = {m.group(1) for m in matches}
    os.makedirs(out_dir, exist_ok=True)
    for match in matches:
        name = match.group(1)
        before = text[: match.start()].rstrip()
        if not before.endswith("*/") or "/**" not in before[before.rfind("/*"):]:
            sys.exit("%s: no documentation block" % name)
        block = before[before.rfind("/**"):]
        path = os.path.join(out_dir, name + ".3.gz")
        if os.path.lexists(path):
            os.unlink(path)
        content = page(name, match.group(0), block, version, names).encode("utf-8")
        with open(path, "wb") as raw, \
                gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=raw, mtime=0) as f:
            f.write(content)
    return 0


if __name__ == "__main__":
    sys.exit(main())
