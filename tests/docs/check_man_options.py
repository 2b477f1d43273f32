#!/usr/bin/env python3
"""Fails when an option or command of a program's --help is missing from its man page.

usage: check_man_options.py PROGRAM MAN_PAGE [--commands]

Runs PROGRAM --help (and, with --commands, PROGRAM COMMAND --help for every command
the overview lists under "Commands:"), gathers every option (-x, --word) and command,
and looks for each in the man page, whose "\\-" escapes are read as "-".
"""
import os
import re
import subprocess
import sys

OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z?][\w-]*)")


def help_text(program, *args):
    run = subprocess.run([program, *args, "--help"], capture_output=True, text=True,
                         timeout=30, env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
    if run.returncode != 0:
        sys.exit(f"{program} {' '.join(args)} --help exited with {run.returncode}: {run.stderr}")
    return run.stdout


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    program, page = sys.argv[1], sys.argv[2]
    with open(page, encoding="utf-8") as f:
        man = f.read().replace("\\-", "-")
    man_words = set(OPTION.findall(man)) | set(re.findall(r"[\w-]+", man))
    texts = [help_text(program)]
    commands = []
    if len(sys.argv) == 4 and sys.argv[3] == "--commands":
        overview = texts[0].split("Commands:", 1)
        if len(overview) != 2:
            sys.exit(f"{program} --help lists no commands")
        commands = sorted({line.split()[0] for line in overview[1].splitlines()
                           if line.startswith("  ") and line.split()})
        texts += [help_text(program, command) for command in commands]
    options = sorted({o for text in texts for o in OPTION.findall(text)})
    missing = [o for o in options + commands if o not in man_words]
    print(f"{os.path.basename(program)}: {len(options)} options, {len(commands)} commands")
    for word in missing:
        print(f"missing from {os.path.basename(page)}: {word}")
    return 1 if missing or not options else 0


if __name__ == "__main__":
    sys.exit(main())
