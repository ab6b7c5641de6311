"""
Lexical ranking of documents, raw text or tokens: TF-IDF and the BM25 family.
"""
from __future__ import annotations
import collections.abc
import numpy
import numpy.typing
import os
from quillrank._index import Index
import typing
from . import _core
__all__: list = ['Base', 'TFIDF', 'BM25', 'BM11', 'BM15', 'BM25L', 'BM25Plus', 'BM25T', 'BM25F', 'FormatError', 'load', 'Analyzer', 'Index']
class Analyzer:
    """
    Turns text into the tokens a model ranks (docs/analysis.md).
    
    Splits text into words by Unicode properties (every character of Chinese,
    Japanese and Korean text is a word by itself), normalises them (NFKC,
    full case folding with lowercase, diacritics dropped with fold_accents),
    drops stopwords and words shorter than min_length or longer than
    max_length code points, and stems the rest with the Snowball stemmer of
    the language. stopwords is True for the list shipped for the language,
    None for none, or an iterable of words.
    """
    __hash__: typing.ClassVar[None] = None
    @staticmethod
    def default_stopwords(language: str) -> list[str]:
        """
        The stopword list shipped for a language, as stopwords=True uses it.
        """
    @staticmethod
    def from_dict(description: dict[str, typing.Any]) -> Analyzer:
        ...
    @staticmethod
    def languages() -> list[str]:
        """
        The languages of the stemmers.
        """
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> dict[str, typing.Any]:
        ...
    def __init__(self, language: str = 'english', *, stem: bool = True, stopwords: bool | collections.abc.Iterable[str] | None = True, lowercase: bool = True, fold_accents: bool = False, min_length: int = 1, max_length: int = 64) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: dict[str, typing.Any]) -> None:
        ...
    def to_dict(self) -> dict[str, typing.Any]:
        """
        The settings as a dict of plain values, which from_dict turns back.
        """
    def tokenize(self, texts: collections.abc.Sequence[str], *, threads: int | None = None) -> list[list[str]]:
        """
        The tokens of each text, analysed on `threads` threads (None: every available core); the same tokens whatever the thread count.
        """
    @property
    def fold_accents(self) -> bool:
        ...
    @property
    def language(self) -> str:
        ...
    @property
    def lowercase(self) -> bool:
        ...
    @property
    def max_length(self) -> int:
        ...
    @property
    def min_length(self) -> int:
        ...
    @property
    def stem(self) -> bool:
        ...
    @property
    def stopwords(self) -> list[str]:
        """
        The stopwords, normalised as words are, sorted.
        """
class Base:
    avgdl: float
    df: dict[str, float]
    dl: list[int]
    doc_n: int
    freq: list[dict[str, int]]
    idf: dict[str, float]
    idf_formula: str
    tf: dict[str, list[float]]
    weighting: str
    def __getstate__(self) -> tuple:
        ...
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: tuple) -> None:
        ...
    def add(self, corpus: list[list[str]]) -> None:
        """
        Add documents to a fitted model
        """
    def delete(self, indices: list[int]) -> None:
        """
        Delete documents from a fitted model
        """
    def get_scores(self, queries: list[list[str]]) -> list[list[float]]:
        """
        Get scores for queries
        """
    def get_topk(self, queries: list[list[str]], n: int = 5) -> tuple[list[list[float]], list[list[int]]]:
        """
        Get top-k scores and indices
        """
    def get_topk_docs(self, queries: list[list[str]], docs: list[str], n: int = 5) -> list[list[str]]:
        """
        Get top-k documents
        """
    def init(self, corpus: list[list[str]]) -> None:
        """
        Initialize the corpus
        """
    def load_corpus(self, filepath: str) -> list:
        """
        Save a corpus
        """
    def load_model(self, filepath: str) -> None:
        """
        Load a model
        """
    def save(self, path: os.PathLike[str] | str | bytes) -> None:
        """
        Save the model in the compact format
        """
    def save_corpus(self, filepath: str, corpus: list[str]) -> None:
        """
        Save a corpus
        """
    def save_model(self, filepath: str) -> None:
        """
        Save a model
        """
    def score(self, queries: list[list[str]], *, threads: int | None = None) -> numpy.typing.NDArray[numpy.float64]:
        """
        Get scores for queries as a numpy array
        """
    def search(self, queries: list[list[str]], k: int = 10, *, threads: int | None = None, subset: numpy.typing.NDArray[numpy.integer[typing.Any]] | numpy.typing.NDArray[numpy.bool_] | collections.abc.Sequence[int] | None = None) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.int64]]:
        """
        Get the k best scores and document indices per query as numpy arrays, optionally among a subset
        """
    def set_idf(self) -> None:
        """
        Calculate the IDF values
        """
    def set_model(self, corpus: list[list[str]], k: float, b: float) -> None:
        """
        Set a model
        """
    def set_tf(self, k: float, b: float) -> None:
        """
        Set term frequency values
        """
class BM11(Base):
    k: float
    def __getstate__(self) -> tuple:
        ...
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: tuple) -> None:
        ...
    def load_model(self, filepath: str) -> None:
        """
        Load a BM11 model
        """
    def save_model(self, filepath: str) -> None:
        """
        Save a BM11 model
        """
    def set_model(self, corpus: list[list[str]], k: float = 1.5) -> None:
        """
        Set a BM11 model
        """
    def set_tf(self, k: float) -> None:
        """
        Set term frequency values
        """
class BM15(Base):
    k: float
    def __getstate__(self) -> tuple:
        ...
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: tuple) -> None:
        ...
    def load_model(self, filepath: str) -> None:
        """
        Load a BM15 model
        """
    def save_model(self, filepath: str) -> None:
        """
        Save a BM15 model
        """
    def set_model(self, corpus: list[list[str]], k: float = 1.5) -> None:
        """
        Set a BM15 model
        """
    def set_tf(self, k: float) -> None:
        """
        Set term frequency values
        """
class BM25(Base):
    b: float
    k: float
    def __getstate__(self) -> tuple:
        ...
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: tuple) -> None:
        ...
    def load_model(self, filepath: str) -> None:
        """
        Load a BM25 model
        """
    def save_model(self, filepath: str) -> None:
        """
        Save a BM25 model
        """
    def set_model(self, corpus: list[list[str]], k: float = 1.5, b: float = 0.75) -> None:
        """
        Set a BM25 model
        """
    def set_tf(self, k: float, b: float) -> None:
        """
        Set term frequency values
        """
class BM25F(Base):
    b: list[float]
    field_avgdl: list[float]
    field_dl: list[list[int]]
    field_freq: list[list[dict[str, int]]]
    k: float
    total_df: dict[str, float]
    w: list[float]
    def __getstate__(self) -> tuple:
        ...
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: tuple) -> None:
        ...
    def add(self, corpus: list[list[list[str]]]) -> None:
        """
        Add documents to a fitted model
        """
    def get_topk_docs(self, queries: list[list[str]], docs: list[dict[str, str]], n: int = 5) -> list[list[dict[str, str]]]:
        """
        Get top-k documents
        """
    def load_model(self, filepath: str) -> None:
        """
        Load a BM25F model
        """
    def save_model(self, filepath: str) -> None:
        """
        Save a BM25F model
        """
    def set_idf(self) -> None:
        """
        Calculate the IDF values
        """
    def set_model(self, corpus: list[list[list[str]]], k: float = 1.5, b: list[float] = [0.75, 0.75], w: list[float] = [3.0, 1.0]) -> None:
        """
        Set a BM25F model
        """
    def set_tf(self, field_n: int, k: float, b: list[float], w: list[float]) -> None:
        """
        Set term frequency values
        """
class BM25L(Base):
    b: float
    delta: float
    k: float
    def __getstate__(self) -> tuple:
        ...
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: tuple) -> None:
        ...
    def load_model(self, filepath: str) -> None:
        """
        Load a BM25L model
        """
    def save_model(self, filepath: str) -> None:
        """
        Save a BM25L model
        """
    def set_model(self, corpus: list[list[str]], k: float = 1.5, b: float = 0.75, delta: float = 1.0) -> None:
        """
        Set a BM25L model
        """
    def set_tf(self, k: float, b: float, delta: float) -> None:
        """
        Set term frequency values
        """
class BM25T(Base):
    b: float
    eps: float
    k: float
    max_iter: int
    optk_set: dict[str, float]
    def __getstate__(self) -> tuple:
        ...
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: tuple) -> None:
        ...
    def compute_optimal_k(self, word: str, k: float, sum_log_c: float, eps: float, max_iter: int) -> float:
        """
        Compute the optimal k
        """
    def load_model(self, filepath: str) -> None:
        """
        Load a BM25T model
        """
    def save_model(self, filepath: str) -> None:
        """
        Save a BM25T model
        """
    def set_model(self, corpus: list[list[str]], k: float = 1.5, b: float = 0.75, eps: float = 0.05, max_iter: int = 100) -> None:
        """
        Set a BM25T model
        """
    def set_tf(self, k: float, b: float, eps: float, max_iter: int) -> None:
        """
        Set term frequency values
        """
class TFIDF(Base):
    def __getstate__(self) -> tuple:
        ...
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: tuple) -> None:
        ...
    def load_model(self, filepath: str) -> None:
        """
        Load a TF-IDF model
        """
    def save_model(self, filepath: str) -> None:
        """
        Save a TF-IDF model
        """
    def set_idf(self) -> None:
        """
        Calculate the IDF values
        """
    def set_model(self, corpus: list[list[str]]) -> None:
        """
        Set a TF-IDF model
        """
    def set_tf(self) -> None:
        """
        Set term frequency values
        """
class BM25Plus(Base):
    b: float
    delta: float
    k: float
    def __getstate__(self) -> tuple:
        ...
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: tuple) -> None:
        ...
    def load_model(self, filepath: str) -> None:
        """
        Load a BM25Plus model
        """
    def save_model(self, filepath: str) -> None:
        """
        Save a BM25Plus model
        """
    def set_model(self, corpus: list[list[str]], k: float = 1.5, b: float = 0.75, delta: float = 1.0) -> None:
        """
        Set a BM25Plus model
        """
    def set_tf(self, k: float, b: float, delta: float) -> None:
        """
        Set term frequency values
        """
class FormatError(ValueError):
    pass
def load(path: os.PathLike[str] | str | bytes, *, mmap: bool = False) -> Base:
    """
    Load a model saved in the compact format; with mmap=True, map the file and score from it in place
    """
__version__: str = '0.1.0'
