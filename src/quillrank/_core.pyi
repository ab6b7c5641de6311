from __future__ import annotations
import collections.abc
import quillrank
from quillrank import Analyzer
from quillrank import BM11
from quillrank import BM15
from quillrank import BM25
from quillrank import BM25F
from quillrank import BM25L
from quillrank import BM25Plus
from quillrank import BM25T
from quillrank import Base
from quillrank import FormatError
from quillrank import TFIDF
from quillrank import load
import typing
__all__: list[str] = ['AnalyzedCorpus', 'Analyzer', 'BM11', 'BM15', 'BM25', 'BM25F', 'BM25L', 'BM25Plus', 'BM25T', 'Base', 'FormatError', 'TFIDF', 'add_analyzed', 'add_analyzed_fields', 'continue_sum_log_c', 'count_fields', 'field_df', 'fit_analyzed', 'fit_analyzed_fields', 'load', 'parameters', 'per_field_defaults', 'set_field_df', 'set_idf_for', 'set_text_analysis', 'text_analysis', 'weigh_tf', 'weigh_tf_with_sum_log_c']
class AnalyzedCorpus:
    """
    Documents analysed and interned in the core, for a fit or an add from raw text.
    """
    def __init__(self, analyzer: quillrank.Analyzer) -> None:
        ...
    def __len__(self) -> int:
        ...
    def add(self, texts: collections.abc.Sequence[str], *, threads: int | None = None, label: str = 'document ') -> None:
        """
        Appends the texts as documents; an item that is no text is named as label + its document number
        """
    @property
    def token_count(self) -> int:
        ...
def _crc32c_by_tables(data: bytes) -> int:
    """
    CRC-32C by lookup tables, as where the CPU has no CRC-32C instruction; for the tests.
    """
def _tokenize_by_general_path(analyzer: quillrank.Analyzer, texts: collections.abc.Sequence[str]) -> list[list[str]]:
    """
    Analyzer.tokenize on one thread without the shortcuts of the analysis, for the tests.
    """
def add_analyzed(model: quillrank.Base, corpus: AnalyzedCorpus) -> None:
    """
    Base.add
    """
def add_analyzed_fields(model: quillrank.BM25F, fields: list[AnalyzedCorpus]) -> None:
    """
    BM25F.add
    """
def continue_sum_log_c(model: quillrank.BM25T, b: float, running: dict[str, float]) -> dict[str, float]:
    """
    The running sums of sum_log_c of the terms of the model's documents, continued over them in document order (0.0 for a term not in running)
    """
def count_fields(model: quillrank.BM25F, corpus: list[list[list[str]]]) -> None:
    """
    The statistics of a field corpus without the weighting: doc_n, field_dl, field_avgdl, field_df, total_df and field_freq
    """
def field_df(model: quillrank.BM25F) -> list[dict[str, float]]:
    """
    Per field, the number of documents whose field holds each token
    """
def fit_analyzed(model: quillrank.Base, corpus: AnalyzedCorpus) -> None:
    """
    Fits the model by the parameters it stores, as set_model does after storing them
    """
def fit_analyzed_fields(model: quillrank.BM25F, fields: list[AnalyzedCorpus], k: float, b: list[float], w: list[float]) -> None:
    """
    BM25F.set_model
    """
def parameters(model_class: type) -> dict:
    """
    The parameters of the class's set_model after the corpus, in order, with their defaults
    """
def per_field_defaults(model_class: type) -> dict:
    """
    For each parameter with one value per field, the value with which a fit pads a shorter list
    """
def set_field_df(model: quillrank.BM25F, field_df: list[dict[str, float]]) -> None:
    """
    Replaces field_df
    """
def set_idf_for(model: quillrank.Base, doc_n: int) -> None:
    """
    The class's IDF from the counts the model holds (df, or total_df) with doc_n documents; the model's own doc_n is left as it is
    """
def set_text_analysis(model: quillrank.Base, description: str) -> None:
    """
    Replaces it
    """
def text_analysis(model: quillrank.Base) -> bytes:
    """
    The description of the analysis the model's files carry (empty: none)
    """
def weigh_tf(model: quillrank.Base) -> None:
    """
    The class's tf from the model's statistics and the parameters it stores
    """
def weigh_tf_with_sum_log_c(model: quillrank.BM25T, sum_log_c: dict[str, float]) -> None:
    """
    weigh_tf with each term's sum_log_c given (0.0 for a term not in it) instead of summed over the model's own documents
    """
