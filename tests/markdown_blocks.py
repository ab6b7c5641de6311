"""The Python examples of the README and the user guide, as the tests run them.

A fence opened with ```python is an example and runs; one opened with
```python no-run is shown only (keep those rare: an example that does not run
can drift). Any other word after ```python is refused, so a misspelt marker
cannot silently turn an example off.
"""
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parent.parent
PAGES = [ROOT / "README.md"] + sorted((ROOT / "docs").glob("*.md"))

FENCE = re.compile(r"^```(\S*)[ \t]*(.*)$")


def python_blocks(page):
    """(first line number, source) of each runnable Python block of the page."""
    blocks, lines, start, run = [], None, 0, False
    for number, line in enumerate(page.read_text(encoding="utf-8").splitlines(), start=1):
        fence = FENCE.match(line)
        if lines is None and fence:
            language, marker = fence.groups()
            if language == "python" and marker not in ("", "no-run"):
                raise ValueError(f"{page.name}:{number}: unknown marker {marker!r} on a python block")
            lines, start, run = [], number + 1, language == "python" and marker == ""
        elif lines is not None and line.startswith("```"):
            if run:
                blocks.append((start, "\n".join(lines) + "\n"))
            lines = None
        elif lines is not None:
            lines.append(line)
    if lines is not None:
        raise ValueError(f"{page.name}: a code block is not closed")
    return blocks


def as_script(page):
    """The page's runnable blocks as one script, each block after a line
    comment naming where it starts, so errors point back into the page."""
    return "".join(f"# {page.name}:{start}\n{source}" for start, source in python_blocks(page))
