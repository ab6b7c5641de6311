from __future__ import annotations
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
__all__: list[str] = ['BM11', 'BM15', 'BM25', 'BM25F', 'BM25L', 'BM25Plus', 'BM25T', 'Base', 'FormatError', 'TFIDF', 'load']
