"""Every Python example of the README and the user guide runs, block after
block in one namespace per page, in a fresh directory (examples write files),
and every link between the pages leads to a file of the repository."""
import re

import pytest

from markdown_blocks import PAGES, ROOT, python_blocks


@pytest.mark.parametrize("page", PAGES, ids=lambda page: page.name)
def test_examples_run(page, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "__main__"}
    for start, source in python_blocks(page):
        exec(compile(source, f"{page.name}:{start}", "exec"), namespace)


@pytest.mark.parametrize("page", PAGES, ids=lambda page: page.name)
def test_links_lead_to_files(page):
    for target in re.findall(r"\]\(([^)#\s]+)(?:#[^)]*)?\)", page.read_text(encoding="utf-8")):
        if re.match(r"[a-z]+:", target):
            continue
        path = (page.parent / target).resolve()
        path.relative_to(ROOT)  # raises for a link that leaves the repository
        assert path.exists(), f"{page.name} links to {target}, which does not exist"
