"""A drop-in for rank_bm25 0.2.2: `BM25Okapi`, `BM25L` and `BM25Plus` with its
constructor arguments and defaults, its methods and the attributes people
read, giving the same float64 scores to the last bit and the same
`get_top_n` lists, much faster::

    from quillrank.compat.rank_bm25 import BM25Okapi   # was: from rank_bm25 import BM25Okapi

Each score is rank_bm25's own sum: the query's tokens in order, repeats
included, every term computed with its operations in its order. The speed
comes from the corpus being held as counts per token (postings) rather than
as one dict per document: a document without the token gains a term of
exactly zero in `BM25Okapi` and `BM25L` (and the same term in every such
document in `BM25Plus`), so only the documents that hold it are visited.
Where that does not hold (parameters that make a term NaN, such as `b=1`
with an empty document, or a corpus of empty documents), every document is
computed, as rank_bm25 does.

Where it differs, on purpose:

- The tokenizer runs in this process, over the corpus only (the query is
  tokens already, as in rank_bm25); rank_bm25 hands it to a process pool,
  where a lambda or a local function cannot go.
- An empty corpus, and for `BM25Okapi` a corpus without a single token,
  raise `ZeroDivisionError` (the type rank_bm25 raises) saying why.
- numpy's floating-point warnings (a 0/0 from degenerate parameters) are
  not issued; the NaN scores are the same.
- `k1`, `b`, `delta`, `avgdl` and the `idf` dict are read at each query as
  in rank_bm25, so assigning to them changes the scores. `corpus_size`,
  `doc_len` and `doc_freqs` describe the corpus as it was given: `doc_len`
  and `doc_freqs` are built on first reading (`doc_freqs`, one dict per
  document, is what costs rank_bm25 its memory), and editing them changes no
  score.
"""
from __future__ import annotations

import collections
import functools
import itertools
import math
import operator
from typing import Any, Callable, Hashable, Iterable, Optional, Sequence, TypeVar

import numpy as np
import numpy.typing as npt

__all__ = ["BM25Okapi", "BM25L", "BM25Plus"]

_Document = TypeVar("_Document")
_Array = npt.NDArray[Any]


def _narrowest_integers(values: _Array) -> _Array:
    """int32 when every value fits, else int64: most corpora need half the memory."""
    if values.size == 0 or values.max() <= np.iinfo(np.int32).max:
        return values.astype(np.int32)
    return values.astype(np.int64)


class _CorpusCounts:
    """The corpus as counts. Tokens are numbered by their first occurrence in
    the corpus (the order of rank_bm25's `idf` dict); each token's postings
    are the documents that hold it, ascending, with the count in each."""

    def __init__(self, documents: list[Any]) -> None:
        self.doc_n = len(documents)
        self.doc_len = np.fromiter(map(len, documents), dtype=np.int64, count=self.doc_n)
        # One dict lookup per token, numbering each new one as it comes.
        numbering: collections.defaultdict[Hashable, int] = collections.defaultdict(itertools.count().__next__)
        ids = np.array(list(map(numbering.__getitem__, itertools.chain.from_iterable(documents))), dtype=np.int64)
        if len(ids) != int(self.doc_len.sum()):
            raise ValueError("a document yields a number of tokens other than its len()")
        self.token_ids: dict[Hashable, int] = dict(numbering)
        self._build_postings(ids)

    def _build_postings(self, ids: _Array) -> None:
        token_n, vocabulary_n = len(ids), len(self.token_ids)
        doc_of_position = np.repeat(np.arange(self.doc_n, dtype=np.int64), self.doc_len)
        # Token first, then position: the key is unique, so any sort orders it
        # as a stable sort by token would, with documents ascending in each token.
        keys = ids * max(token_n, 1) + np.arange(token_n, dtype=np.int64)
        keys.sort()
        sorted_tokens, positions = np.divmod(keys, max(token_n, 1))
        sorted_docs = doc_of_position[positions]
        starts_group = np.ones(token_n, dtype=bool)
        starts_group[1:] = (sorted_tokens[1:] != sorted_tokens[:-1]) | (sorted_docs[1:] != sorted_docs[:-1])
        starts = np.flatnonzero(starts_group)
        self.posting_docs = sorted_docs[starts]  # np.intp: an index of another type is converted at each use
        self.posting_counts = _narrowest_integers(np.diff(np.append(starts, token_n)))
        self.posting_start = np.zeros(vocabulary_n + 1, dtype=np.int64)
        np.cumsum(np.bincount(sorted_tokens[starts], minlength=vocabulary_n), out=self.posting_start[1:])
        # The postings in the order of first occurrence, which is document by
        # document and, in each, the order of rank_bm25's doc_freqs dicts.
        posting_of_position = np.full(token_n, -1, dtype=np.int64)
        posting_of_position[positions[starts]] = np.arange(len(starts))
        self.doc_order = _narrowest_integers(posting_of_position[posting_of_position >= 0])

    @property
    def df(self) -> _Array:
        return np.diff(self.posting_start)

    def postings(self, token_id: int) -> slice:
        return slice(int(self.posting_start[token_id]), int(self.posting_start[token_id + 1]))

    def dense_counts(self, token_id: Optional[int]) -> _Array:
        """The token's count in every document, as rank_bm25 builds it per query token."""
        counts = np.zeros(self.doc_n, dtype=np.int64)
        if token_id is not None:
            held = self.postings(token_id)
            counts[self.posting_docs[held]] = self.posting_counts[held]
        return counts

    def counts_in(self, token_id: Optional[int], doc_ids: _Array) -> _Array:
        """The token's count in each of `doc_ids` (non-negative, in range)."""
        counts = np.zeros(len(doc_ids), dtype=np.int64)
        if token_id is not None and len(doc_ids):
            held = self.postings(token_id)
            docs = self.posting_docs[held]
            at = np.minimum(np.searchsorted(docs, doc_ids), max(len(docs) - 1, 0))
            found = docs[at] == doc_ids if len(docs) else np.zeros(len(doc_ids), dtype=bool)
            counts[found] = self.posting_counts[held][at[found]]
        return counts

    def doc_freqs(self) -> list[dict[Hashable, int]]:
        tokens = list(self.token_ids)
        token_of_posting = np.repeat(np.arange(len(tokens)), self.df)[self.doc_order]
        counts = iter(self.posting_counts[self.doc_order].tolist())
        held = iter(map(tokens.__getitem__, token_of_posting.tolist()))
        distinct_per_doc = np.bincount(self.posting_docs, minlength=self.doc_n).tolist()
        return [dict(zip(itertools.islice(held, n), itertools.islice(counts, n))) for n in distinct_per_doc]


class _Scoring:
    """What the current parameters make of the corpus: every posting's factors
    of its term, and whether the term of a document without the token is the
    same in every such document (up to the sign of a zero, which adds
    nothing), so that it can be added once instead of document by document."""

    def __init__(self, model: _BM25) -> None:
        counts = model._counts
        self.posting_factors = model._factors(counts.posting_counts, counts.doc_len[counts.posting_docs])
        no_counts = np.zeros(counts.doc_n, dtype=np.int64)
        absent_factors = model._factors(no_counts, counts.doc_len)
        absent_term = model._combine(1.0, absent_factors, no_counts)
        self.uniform_absent_term = bool(not np.isnan(absent_term).any() and (absent_term == absent_term[0]).all())
        self.absent_factors = tuple(factor[:1] for factor in absent_factors)


_NO_COUNT = np.zeros(1, dtype=np.int64)


class _BM25:
    """What the three models share: the corpus counts, the query loop and the ranking."""

    # The attributes the precomputed factors are made of: assigning to one
    # drops them, so the scores follow as in rank_bm25, which reads them at
    # each query.
    _FACTOR_INPUTS = frozenset(("k1", "b", "avgdl"))

    k1: float
    b: float
    idf: dict[Hashable, float]

    def __init__(self, corpus: Iterable[Any], tokenizer: Optional[Callable[[Any], Sequence[Hashable]]],
                 k1: float, b: float) -> None:
        self.k1 = k1
        self.b = b
        self.tokenizer = tokenizer
        documents = [tokenizer(document) for document in corpus] if tokenizer is not None else list(corpus)
        if not documents:
            raise ZeroDivisionError("the corpus holds no document: its average document length is 0/0")
        self._counts = _CorpusCounts(documents)
        self.corpus_size = self._counts.doc_n
        self.avgdl = int(self._counts.doc_len.sum()) / self.corpus_size
        self.idf = self._calc_idf()
        self._scoring()  # at once, so that the first query costs what the others do

    def __setattr__(self, name: str, value: Any) -> None:
        object.__setattr__(self, name, value)
        if name in self._FACTOR_INPUTS:
            self.__dict__.pop("_scoring_cache", None)

    def __getstate__(self) -> dict[str, Any]:
        # The caches are rebuilt on demand; a pickle holds the counts only.
        return {name: value for name, value in self.__dict__.items() if not name.endswith("_cache")}

    def _idf(self, df: int) -> float:
        """The IDF of a token in `df` documents, with math.log as rank_bm25
        computes it (numpy's log may differ in the last bit)."""
        raise NotImplementedError

    def _calc_idf(self) -> dict[Hashable, float]:
        return dict(zip(self._counts.token_ids, self._idf_of_df()))

    def _idf_of_df(self) -> list[float]:
        """The IDF of every token, in token order, each distinct document frequency computed once."""
        distinct, inverse = np.unique(self._counts.df, return_inverse=True)
        by_df = [self._idf(df) for df in distinct.tolist()]
        return list(map(by_df.__getitem__, inverse.ravel().tolist()))

    def _length_norm(self, doc_len: _Array) -> _Array:
        return 1 - self.b + self.b * doc_len / self.avgdl

    def _factors(self, counts: _Array, doc_len: _Array) -> tuple[_Array, ...]:
        """The parts of a token's term that do not depend on its IDF, for
        documents holding it `counts` times, of lengths `doc_len`."""
        raise NotImplementedError

    def _combine(self, idf: float, factors: tuple[_Array, ...], counts: _Array) -> _Array:
        """The term from the IDF and the factors, in rank_bm25's order of operations."""
        return idf * factors[0]

    def _term(self, idf: float, counts: _Array, doc_len: _Array) -> _Array:
        """The term of one query token, exactly as rank_bm25 computes it."""
        return self._combine(idf, self._factors(counts, doc_len), counts)

    def _scoring(self) -> _Scoring:
        scoring: Optional[_Scoring] = self.__dict__.get("_scoring_cache")
        if scoring is None:
            with np.errstate(all="ignore"):
                scoring = _Scoring(self)
            object.__setattr__(self, "_scoring_cache", scoring)
        return scoring

    @property
    def doc_len(self) -> list[int]:
        cached: Optional[list[int]] = self.__dict__.get("_doc_len_cache")
        if cached is None:
            cached = self._counts.doc_len.tolist()
            object.__setattr__(self, "_doc_len_cache", cached)
        return cached

    @property
    def doc_freqs(self) -> list[dict[Hashable, int]]:
        cached: Optional[list[dict[Hashable, int]]] = self.__dict__.get("_doc_freqs_cache")
        if cached is None:
            cached = self._counts.doc_freqs()
            object.__setattr__(self, "_doc_freqs_cache", cached)
        return cached

    def get_scores(self, query: Iterable[Hashable]) -> npt.NDArray[np.float64]:
        """The score of every document for the query tokens (not tokenized)."""
        counts, scoring = self._counts, self._scoring()
        scores = np.zeros(counts.doc_n)
        with np.errstate(all="ignore"):
            for token in query:
                idf = self.idf.get(token) or 0
                token_id = counts.token_ids.get(token)
                if scoring.uniform_absent_term:
                    self._add_sparse_term(scores, scoring, idf, token_id)
                else:
                    scores += self._term(idf, counts.dense_counts(token_id), counts.doc_len)
        return scores

    def _add_sparse_term(self, scores: _Array, scoring: _Scoring, idf: float, token_id: Optional[int]) -> None:
        """Adds one token's terms, visiting only the documents that hold it."""
        absent_term = self._combine(idf, scoring.absent_factors, _NO_COUNT)[0]
        if token_id is None:
            if absent_term != 0 or np.isnan(absent_term):
                scores += absent_term
            return
        counts = self._counts
        held = counts.postings(token_id)
        docs = counts.posting_docs[held]
        present_terms = self._combine(idf, tuple(factor[held] for factor in scoring.posting_factors),
                                      counts.posting_counts[held])
        if absent_term == 0:  # of either sign: adds nothing to a score, which is never -0.0
            np.add.at(scores, docs, present_terms)  # each document once: scores[docs] += ..., faster
        else:
            before = scores[docs]
            scores += absent_term
            scores[docs] = before + present_terms

    def get_batch_scores(self, query: Iterable[Hashable], doc_ids: Sequence[int]) -> list[float]:
        """The scores of the documents `doc_ids` only, as a list."""
        if not all(doc_id < self.corpus_size for doc_id in doc_ids):
            raise AssertionError()
        counts = self._counts
        doc_len = counts.doc_len[doc_ids]  # fails on the indices numpy refuses, as rank_bm25 does
        ids = np.asarray(doc_ids, dtype=np.int64).reshape(-1)
        ids = np.where(ids < 0, ids + self.corpus_size, ids)
        scores = np.zeros(len(doc_len))
        with np.errstate(all="ignore"):
            for token in query:
                idf = self.idf.get(token) or 0
                scores += self._term(idf, counts.counts_in(counts.token_ids.get(token), ids), doc_len)
        result: list[float] = scores.tolist()
        return result

    def get_top_n(self, query: Iterable[Hashable], documents: Sequence[_Document], n: int = 5) -> list[_Document]:
        """The `n` documents of highest score, best first, in rank_bm25's order
        (ties included: that of numpy's argsort, reversed)."""
        if self.corpus_size != len(documents):
            raise AssertionError("The documents given don't match the index corpus!")
        return [documents[i] for i in _top_indices(self.get_scores(query), n)]


def _top_indices(scores: _Array, n: int) -> _Array:
    """np.argsort(scores)[::-1][:n], without sorting every score when the n
    best are distinct and above the rest, which fixes their order whatever
    the sort algorithm; otherwise (ties at the top, NaN) argsort itself."""
    if type(n) is int and 0 < n < len(scores) and not np.isnan(scores).any():
        boundary = len(scores) - n - 1
        partitioned = np.argpartition(scores, boundary)
        best = partitioned[boundary + 1:]
        best = best[np.argsort(scores[best])[::-1]]
        best_scores = scores[best]
        if best_scores[-1] > scores[partitioned[boundary]] and (best_scores[:-1] > best_scores[1:]).all():
            return best
    return np.argsort(scores)[::-1][:n]


class BM25Okapi(_BM25):
    """rank_bm25's BM25Okapi: IDF ln(N - df + 0.5) - ln(df + 0.5), where
    negative, `epsilon` times the average IDF."""

    average_idf: float

    def __init__(self, corpus: Iterable[Any], tokenizer: Optional[Callable[[Any], Sequence[Hashable]]] = None,
                 k1: float = 1.5, b: float = 0.75, epsilon: float = 0.25) -> None:
        self.epsilon = epsilon
        super().__init__(corpus, tokenizer, k1, b)

    def _idf(self, df: int) -> float:
        return math.log(self.corpus_size - df + 0.5) - math.log(df + 0.5)

    def _calc_idf(self) -> dict[Hashable, float]:
        values = self._idf_of_df()
        if not values:
            raise ZeroDivisionError("the corpus holds no token: its average IDF is 0/0")
        # A running sum in token order, as rank_bm25 adds them (sum() would
        # compensate on Python 3.12 and later).
        self.average_idf = functools.reduce(operator.add, values, 0) / len(values)
        floor = self.epsilon * self.average_idf
        return dict(zip(self._counts.token_ids, (floor if value < 0 else value for value in values)))

    def _factors(self, counts: _Array, doc_len: _Array) -> tuple[_Array, ...]:
        return (counts * (self.k1 + 1) / (counts + self.k1 * self._length_norm(doc_len)),)


class BM25L(_BM25):
    """rank_bm25's BM25L: IDF ln(N + 1) - ln(df + 0.5); `delta` is added to
    the normalised count of the documents that hold the token."""

    _FACTOR_INPUTS = _BM25._FACTOR_INPUTS | {"delta"}

    def __init__(self, corpus: Iterable[Any], tokenizer: Optional[Callable[[Any], Sequence[Hashable]]] = None,
                 k1: float = 1.5, b: float = 0.75, delta: float = 0.5) -> None:
        self.delta = delta
        super().__init__(corpus, tokenizer, k1, b)

    def _idf(self, df: int) -> float:
        return math.log(self.corpus_size + 1) - math.log(df + 0.5)

    def _factors(self, counts: _Array, doc_len: _Array) -> tuple[_Array, ...]:
        count_normalised = counts / self._length_norm(doc_len)
        return count_normalised + self.delta, self.k1 + count_normalised + self.delta

    def _combine(self, idf: float, factors: tuple[_Array, ...], counts: _Array) -> _Array:
        shifted, denominator = factors
        # int64 as rank_bm25's counts are: an idf of type int multiplies them as integers.
        return idf * counts.astype(np.int64, copy=False) * (self.k1 + 1) * shifted / denominator


class BM25Plus(_BM25):
    """rank_bm25's BM25Plus: IDF ln((N + 1) / df); `delta` times the IDF
    reaches every document, those without the token included."""

    _FACTOR_INPUTS = _BM25._FACTOR_INPUTS | {"delta"}

    def __init__(self, corpus: Iterable[Any], tokenizer: Optional[Callable[[Any], Sequence[Hashable]]] = None,
                 k1: float = 1.5, b: float = 0.75, delta: float = 1) -> None:
        self.delta = delta
        super().__init__(corpus, tokenizer, k1, b)

    def _idf(self, df: int) -> float:
        return math.log((self.corpus_size + 1) / df)

    def _factors(self, counts: _Array, doc_len: _Array) -> tuple[_Array, ...]:
        return (self.delta + (counts * (self.k1 + 1)) / (self.k1 * self._length_norm(doc_len) + counts),)
