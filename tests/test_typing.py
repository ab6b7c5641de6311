"""The shipped stubs, seen through the type checkers a user runs: the README's
examples and typed uses pass both strictly, and calls of the wrong types are
refused by both.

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
TYPED = pathlib.Path(__file__).parent / "typing"


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    """One cache for every mypy run: numpy's stubs are then read once."""
    return tmp_path_factory.mktemp("mypy-cache")


@pytest.fixture(scope="module", params=["README.md", "numpy_results.py", "compat_rank_bm25.py", "raw_text.py"])
def typed_script(request, tmp_path_factory):
    """A script that must pass both checkers: the README's examples, or a
    typed use of the array results."""
    script = tmp_path_factory.mktemp("typing") / request.param.replace(".md", "_examples.py")
    if request.param == "README.md":
        script.write_text(as_script(ROOT / "README.md"), encoding="utf-8")
    else:
        shutil.copy(TYPED / request.param, script)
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


def test_typed_use_passes_mypy_strict(typed_script, mypy_cache):
    assert mypy_errors(typed_script, mypy_cache) == {}


def test_typed_use_passes_basedpyright(typed_script):
    assert basedpyright_errors(typed_script) == {}


@pytest.mark.parametrize("check", ["mypy", "basedpyright"])
def test_wrong_argument_types_are_refused(check, tmp_path, mypy_cache):
    script = tmp_path / "wrong_arguments.py"
    shutil.copy(TYPED / script.name, script)
    errors = mypy_errors(script, mypy_cache) if check == "mypy" else basedpyright_errors(script)
    assert set(errors) == refused_lines(script), errors
    assert any("str" in message and "list[list[str]]" in message for message in errors[6]), errors[6]
