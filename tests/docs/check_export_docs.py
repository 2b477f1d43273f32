#!/usr/bin/env python3
"""Fails when an export of the public header has no complete documentation block.

usage: check_export_docs.py HEADER [MAN3_DIR]

Each function declared with BRIVEX_API must be preceded directly by a /** ... */ block
with @brief, a @param for each of its parameters, @return (for a void function the
paragraph "@par Result"), and the paragraphs "@par Messages" and "@par Thread".
With MAN3_DIR, each export must also have a page of its own there (NAME.3.gz, a file,
not a link to the header's page), as the docs target generates them: named in its NAME
line, with its declaration, each parameter, its result, messages and thread, and no
warning from groff.
"""
import gzip
import os
import re
import shutil
import subprocess
import sys

DECLARATION = re.compile(r"^BRIVEX_API\s+[\w\s\*]+?\b(_Brivex_\w+)\s*\(([^)]*)\)\s*;", re.M | re.S)


def problems(header_text):
    found = []
    for match in DECLARATION.finditer(header_text):
        # Inline comments (/* 0..7, 128..135 */) are not parameters.
        name, params = match.group(1), re.sub(r"/\*.*?\*/", "", match.group(2), flags=re.S)
        before = header_text[: match.start()].rstrip()
        block = before[before.rfind("/*") :]
        if not before.endswith("*/") or not block.startswith("/**"):
            found.append(f"{name}: no documentation block")
            continue
        void = re.match(r"BRIVEX_API\s+void\b", header_text[match.start() :]) is not None
        result = "@par Result" if void else "@return"
        missing = [tag for tag in ("@brief", result, "@par Messages", "@par Thread")
                   if tag not in block]
        for param in params.split(","):
            words = re.findall(r"\w+", param)
            if words and words != ["void"] and not re.search(rf"@param\s+{words[-1]}\b", block):
                missing.append(f"@param {words[-1]}")
        if missing:
            found.append(f"{name}: documentation lacks {', '.join(missing)}")
    return found, len(DECLARATION.findall(header_text))


def page_problems(name, params, path):
    if not os.path.exists(path):
        return [f"{name}: no page {path}"]
    if os.path.islink(path):
        return [f"{name}: {path} is a link to {os.readlink(path)}, not a page of its own"]
    with gzip.open(path, "rt", encoding="utf-8") as f:
        page = f.read()
    roff_name = name.replace("-", "\\-")
    found = []
    if not re.search(rf"^\.SH NAME\n{re.escape(roff_name)} \\- \S", page, re.M):
        found.append(f"{name}: the page's NAME line does not name it")
    if not re.search(rf"^\.SH SYNOPSIS\n(.*\n)*?.*\\fB{re.escape(roff_name)}\\fP\(", page, re.M):
        found.append(f"{name}: the page has no synopsis with its declaration")
    for heading in ("RETURN VALUE", "MESSAGES", "THREAD"):
        if f"\n.SH {heading}\n" not in page:
            found.append(f"{name}: the page has no {heading}")
    params = re.sub(r"/\*.*?\*/", "", params, flags=re.S)
    for param in params.split(","):
        words = re.findall(r"\w+", param)
        if words and words != ["void"] and f"\n.TP\n.I {words[-1]}\n" not in page:
            found.append(f"{name}: the page does not describe {words[-1]}")
    if shutil.which("groff"):
        checked = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z"], input=page,
                                 capture_output=True, text=True, timeout=60)
        if checked.returncode != 0 or checked.stderr:
            found.append(f"{name}: groff: {checked.stderr.strip() or checked.returncode}")
    return found


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        text = f.read()
    found, count = problems(text)
    if len(sys.argv) == 3:
        for name, params in DECLARATION.findall(text):
            found += page_problems(name, params, os.path.join(sys.argv[2], f"{name}.3.gz"))
    if count == 0:
        print("no BRIVEX_API declarations found: the header changed shape?")
        return 1
    for line in found:
        print(line)
    print(f"{count} exports, {len(found)} problems")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
