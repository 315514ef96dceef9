#!/usr/bin/python3
"""Carries notes written into section 10 of docs/architecture.md on a branch that began before
the notes moved to their folders' README.md, into the files where those notes live now.

    scripts/carry_notes.py BASE TIP ["Title of a new note.=path/to/README.md" ...]

BASE is the commit the branch began from, TIP the branch's last commit (both still hold the
notes in docs/architecture.md, section 10). Every note BASE has and TIP changed is rewritten in
place, wherever it lives in the worktree now; a note TIP dropped is removed; a new note goes
to the file given for its title (a folder's README.md, or docs/architecture.md when it holds
across the tree). Run it in the worktree after merging or rebasing, then scripts/docs_map.py.
"""

import pathlib
import re
import subprocess
import sys
import textwrap

ROOT = pathlib.Path(__file__).resolve().parent.parent
# A wrapped line must not begin with what Markdown would read as a new block.
BLOCK_START = re.compile(r"^\s*([-*+>#|]|\d+[.)])(\s|$)")


def git(*args):
    return subprocess.run(["git", *args], cwd=ROOT, capture_output=True, text=True,
                          check=True).stdout


def notes(rev):
    text = git("show", f"{rev}:docs/architecture.md")
    found = []
    for line in text.split("\n## 10.", 1)[1].split("\n")[1:]:
        if line.startswith("## "):
            break
        if line.startswith("- **"):
            found.append([line])
        elif line.strip() and found:
            found[-1].append(line)
    return found


def title(note):
    return re.match(r"- \*\*(.*?)\*\*", note[0]).group(1)


def wrap(line):
    """One bullet at 100 columns, as the notes were moved (the same text wraps the same way)."""
    match = re.match(r"(\s*)- ", line)
    indent = match.group(1) if match else ""
    text = line[len(indent) + 2:] if match else line.strip()
    for width in range(100, 60, -1):
        lines = textwrap.wrap(text, width, initial_indent=indent + "- ",
                              subsequent_indent=indent + "  ", break_long_words=False,
                              break_on_hyphens=False)
        if not any(BLOCK_START.match(l[len(indent) + 2:]) for l in lines[1:]):
            return lines
    raise SystemExit(f"cannot wrap: {line[:80]}")


def block(note):
    return "\n".join(w for line in note for w in wrap(line))


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    base, tip = notes(argv[0]), notes(argv[1])
    homes = dict(arg.split("=", 1) for arg in argv[2:])
    base_texts = {"\n".join(n) for n in base}
    tip_texts = {"\n".join(n) for n in tip}
    files = [ROOT / f for f in git("ls-files", "*.md").split()]

    def home_of(text):
        hits = [f for f in files if text in f.read_text(encoding="utf-8")]
        if len(hits) != 1:
            raise SystemExit(f"note found {len(hits)} times: {text[:80]}")
        return hits[0]

    base_titles = {title(n) for n in base}
    homeless = [title(n) for n in tip if title(n) not in base_titles and title(n) not in homes]
    if homeless:
        print("new notes need a home (TITLE=FILE):", *homeless, sep="\n  ", file=sys.stderr)
        return 1
    for note in base:
        if "\n".join(note) in tip_texts:
            continue
        old = block(note)
        path = home_of(old)
        edited = [n for n in tip if title(n) == title(note) and "\n".join(n) not in base_texts]
        new = block(edited[0]) + "\n" if edited else ""
        path.write_text(path.read_text(encoding="utf-8").replace(old + "\n", new, 1),
                        encoding="utf-8")
        print(("edited " if edited else "removed ") + title(note), "->", path.relative_to(ROOT))

    for note in tip:
        if title(note) in base_titles:
            continue
        path = ROOT / homes[title(note)]
        text = path.read_text(encoding="utf-8").rstrip("\n") + "\n"
        if path.name == "README.md" and "\n## Notes\n" not in text:
            text += "\n## Notes\n\n"
        path.write_text(text + block(note) + "\n", encoding="utf-8")
        print("added", title(note), "->", path.relative_to(ROOT))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
