"""The shipped stubs, seen through the type checkers a user runs: the README's
examples pass both strictly, and calls of the wrong types are refused by both.

The checkers run against the installed package (as a user's project sees
it), so a stub or py.typed left out of the wheel fails here."""
import json
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

from markdown_blocks import ROOT, as_script

pytest.importorskip("mypy", reason="the type checkers are installed in the typing venv only (bash run.sh wheel-test 3.12)")
BASEDPYRIGHT = shutil.which("basedpyright", path=str(pathlib.Path(sys.executable).parent))
WRONG = pathlib.Path(__file__).parent / "typing" / "wrong_arguments.py"


@pytest.fixture(scope="module")
def readme_script(tmp_path_factory):
    script = tmp_path_factory.mktemp("typing") / "readme_examples.py"
    script.write_text(as_script(ROOT / "README.md"), encoding="utf-8")
    return script


def mypy_errors(script, cache):
    """{line: error text} of mypy --strict on the script."""
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                             "--cache-dir", str(cache), str(script)],
                            capture_output=True, text=True, cwd=script.parent)
    assert result.returncode in (0, 1), result.stdout + result.stderr
    errors = {}
    for line in result.stdout.splitlines():
        found = re.match(rf"{re.escape(str(script.name))}:(\d+): error: (.*)", line)
        if found:
            errors.setdefault(int(found[1]), []).append(found[2])
    return errors


def basedpyright_errors(script):
    """{line: error text} of basedpyright (its default, strictest-but-one mode)."""
    result = subprocess.run([BASEDPYRIGHT, "--outputjson", "--pythonpath", sys.executable, str(script)],
                            capture_output=True, text=True, cwd=script.parent)
    report = json.loads(result.stdout)
    errors = {}
    for diagnostic in report["generalDiagnostics"]:
        if diagnostic["severity"] == "error":
            errors.setdefault(diagnostic["range"]["start"]["line"] + 1, []).append(diagnostic["message"])
    return errors


def refused_lines(script):
    return {number for number, line in enumerate(script.read_text().splitlines(), start=1)
            if "# refused" in line}


def test_readme_examples_pass_mypy_strict(readme_script, tmp_path):
    assert mypy_errors(readme_script, tmp_path) == {}


def test_readme_examples_pass_basedpyright(readme_script):
    assert basedpyright_errors(readme_script) == {}


@pytest.mark.parametrize("check", ["mypy", "basedpyright"])
def test_wrong_argument_types_are_refused(check, tmp_path):
    script = tmp_path / WRONG.name
    shutil.copy(WRONG, script)
    errors = mypy_errors(script, tmp_path / "cache") if check == "mypy" else basedpyright_errors(script)
    assert set(errors) == refused_lines(script), errors
    assert any("str" in message and "list[list[str]]" in message for message in errors[6]), errors[6]
