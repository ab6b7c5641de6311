"""Every Python example of the README and the user guide runs, block after
block in one namespace per page, in a fresh directory (examples write files),
with every result it states checked (see markdown_blocks.py), and every link
between the pages leads to a file of the repository."""
import re

import pytest

from markdown_blocks import PAGES, ROOT, StatedResults, python_blocks


@pytest.mark.parametrize("page", PAGES, ids=lambda page: page.name)
def test_examples_run_and_give_the_results_they_state(page, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    stated = StatedResults(page)
    namespace = {"__name__": "__main__", StatedResults.NAME: stated}
    for start, source in python_blocks(page):
        exec(stated.compile(start, source), namespace)
    assert stated.reached == stated.stated, f"stated results never reached: {sorted(stated.stated - stated.reached)}"


@pytest.mark.parametrize("page", PAGES, ids=lambda page: page.name)
def test_links_lead_to_files(page):
    for target in re.findall(r"\]\(([^)#\s]+)(?:#[^)]*)?\)", page.read_text(encoding="utf-8")):
        if re.match(r"[a-z]+:", target):
            continue
        path = (page.parent / target).resolve()
        path.relative_to(ROOT)  # raises for a link that leaves the repository
        assert path.exists(), f"{page.name} links to {target}, which does not exist"
