"""Writes the package's copyright file to standard output: a header, then the
notices text of the program (the first argument), in which every full
license text that Debian keeps in /usr/share/common-licenses gives way to a
line that names that file. A text that differs from Debian's copy stays."""

import sys
from pathlib import Path

COMMON = Path("/usr/share/common-licenses")
LICENSES = {
    "Apache-2.0": "the Apache License version 2.0",
    "LGPL-2.1": "the GNU Lesser General Public License version 2.1",
}
HEADER = """\
tarnwick

The program /usr/lib/tarnwick/tarnwick is self-contained: the libraries
named below are linked into it statically. Their notices follow as
"tarnwick --licenses" prints them, but for the full texts of licenses that
Debian keeps in /usr/share/common-licenses: a line names the file instead.

"""


def trimmed(lines):
    """The lines without their blanks at either end, and without blank lines
    before the first and after the last."""
    lines = [line.strip() for line in lines]
    while lines and not lines[0]:
        lines.pop(0)
    while lines and not lines[-1]:
        lines.pop()
    return lines


def refer(lines, name, title):
    path = COMMON / name
    if not path.is_file():
        return lines
    text = trimmed(path.read_text().splitlines())
    bare = [line.strip() for line in lines]
    for at in range(len(lines) - len(text) + 1):
        if bare[at:at + len(text)] == text:
            return lines[:at] + [f"On Debian systems, the full text of {title} is in {path}."] + \
                lines[at + len(text):]
    return lines


def main():
    lines = Path(sys.argv[1]).read_text().splitlines()
    for name, title in LICENSES.items():
        lines = refer(lines, name, title)
    sys.stdout.write(HEADER + "\n".join(lines) + "\n")


main()
