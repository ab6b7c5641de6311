"""Lexical ranking of documents, raw text or tokens: TF-IDF and the BM25 family."""
# Only public names stay in this namespace: the shipped stubs are generated
# from it, and any helper left here would show in them as part of the API.
import importlib.metadata as _metadata

try:
    from quillrank._core import Analyzer
    from quillrank._core import BM11, BM15, BM25, BM25F, BM25L, BM25T, TFIDF, BM25Plus, Base, FormatError, load
    from quillrank._index import Index

    # The module stays importable by its name; the namespace keeps its class only.
    del _index  # type: ignore[name-defined]  # noqa: F821
except ModuleNotFoundError as error:
    import pathlib
    import sys

    # The core's file name carries the interpreter it was built for, so
    # another interpreter does not even find it; say so instead of naming
    # a module the user never heard of.
    _built = sorted(path.name for path in pathlib.Path(__file__).parent.glob("_core.*"))
    if error.name != "quillrank._core" or not _built:
        raise
    raise ImportError(
        f"quillrank's compiled core was built for another Python ({', '.join(_built)}), "
        f"not for this Python {sys.version_info[0]}.{sys.version_info[1]}: install quillrank for this interpreter"
    ) from error

__all__ = ["Base", "TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F", "FormatError", "load",
           "Analyzer", "Index"]
__version__ = _metadata.version("quillrank")
del _metadata
