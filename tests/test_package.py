"""The package around the compiled core: version, repr, and the import on an
interpreter the core was not built for."""
import importlib.metadata
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import quillrank as qr


def test_version_is_the_distribution_version():
    assert qr.__version__ == importlib.metadata.version("quillrank")


@pytest.mark.parametrize("make, expected", [
    (lambda: qr.Base(), "Base(doc_n=0, tokens=0)"),
    (lambda: fit(qr.TFIDF()), "TFIDF(doc_n=3, tokens=3)"),
    (lambda: fit(qr.BM25()), "BM25(k=1.5, b=0.75, doc_n=3, tokens=3)"),
    (lambda: fit(qr.BM11(), k=2), "BM11(k=2.0, doc_n=3, tokens=3)"),
    (lambda: fit(qr.BM15()), "BM15(k=1.5, doc_n=3, tokens=3)"),
    (lambda: fit(qr.BM25L()), "BM25L(k=1.5, b=0.75, delta=1.0, doc_n=3, tokens=3)"),
    (lambda: fit(qr.BM25Plus(), delta=0.5), "BM25Plus(k=1.5, b=0.75, delta=0.5, doc_n=3, tokens=3)"),
    (lambda: fit(qr.BM25T()), "BM25T(k=1.5, b=0.75, eps=0.05, max_iter=100, doc_n=3, tokens=3)"),
    (lambda: fit(qr.BM25F(), [[["x"], ["y"]], [["x", "z"], ["y", "y", "z"]]]),
     "BM25F(k=1.5, b=[0.75, 0.75], w=[3.0, 1.0], doc_n=2, tokens=3)"),
], ids=lambda v: v if isinstance(v, str) else "")
def test_repr_names_class_parameters_and_size(make, expected):
    assert repr(make()) == expected


def test_repr_of_a_subclass_names_the_subclass():
    class Mine(qr.BM25):
        pass
    assert repr(Mine()) == "Mine(k=0.0, b=0.0, doc_n=0, tokens=0)"


def fit(model, corpus=(("a", "b", "a"), ("b",), ("c", "a")), **params):
    model.set_model([list(d) for d in corpus] if isinstance(corpus, tuple) else corpus, **params)
    return model


def other_interpreter():
    """A CPython of another minor version, from pyenv, or None."""
    pyenv = shutil.which("pyenv")
    if pyenv is None:
        return None
    for version in ("3.9.18", "3.10.13", "3.11.7", "3.12.1", "3.13.0"):
        minor = version.rsplit(".", 1)[0]
        if minor == f"{sys.version_info[0]}.{sys.version_info[1]}":
            continue
        found = subprocess.run([pyenv, "prefix", version], capture_output=True, text=True)
        if found.returncode == 0:
            return pathlib.Path(found.stdout.strip()) / "bin" / f"python{minor}"
    return None


# A core stripped of its interpreter tag gets as far as the dynamic loader:
# the core's own version check answers when the loader resolves every
# symbol, the loader itself when the core needs one that interpreter lacks
# (a 3.11 or later core in 3.9). Either way a clean ImportError, no crash.
@pytest.mark.parametrize("core_name, message", [
    (None, "ImportError: quillrank's compiled core was built for another Python"),
    ("_core.so", "ImportError: (Python version mismatch|.*undefined symbol)"),
], ids=["as-built", "renamed"])
def test_import_on_another_interpreter_fails_clearly(tmp_path, core_name, message):
    python = other_interpreter()
    if python is None:
        pytest.skip("no CPython of another minor version under pyenv")
    package = tmp_path / "quillrank"
    shutil.copytree(pathlib.Path(qr.__file__).parent, package,
                    ignore=shutil.ignore_patterns("__pycache__"))
    if core_name is not None:
        (core,) = package.glob("_core.*.so")
        core.rename(package / core_name)
    result = subprocess.run([str(python), "-c", "import quillrank"], capture_output=True, text=True,
                            cwd=tmp_path, env={**os.environ, "PYTHONPATH": str(tmp_path)})
    assert result.returncode == 1
    assert re.search(message, result.stderr), result.stderr
