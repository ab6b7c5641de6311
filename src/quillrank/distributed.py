"""Exact sharded ranking on Dask distributed.

A corpus too large for one process is split into consecutive shards, each
held by a Dask actor on a worker. Every statistic a model needs is exact to
combine: the document count, the sum of the lengths and each term's df are
integers, so the client adds up what the shards counted and hands the sums
back; each shard then weighs its own documents with them. BM25T's sum_log_c
is a floating-point sum in document order, so it is passed from shard to
shard, each continuing every term's running sum where the shard before it
stopped. Scores and rankings are therefore, bit for bit, those of one model
fitted on the whole corpus, with either weighting and any IDF formula (the
`weighting` and `idf_formula` settings of the model classes).

    from dask.distributed import Client
    import dask.bag
    import quillrank.distributed

    client = Client(...)
    documents = dask.bag.read_text("corpus-*.txt").map(str.split)
    model = quillrank.distributed.fit(client, "BM25", documents, k=1.2, b=0.75)
    scores, indices = model.get_topk([["fox"], ["lazy", "dog"]], n=10)

Dask is an optional dependency (``pip install quillrank[distributed]``),
imported by this module only.
"""

import asyncio
import heapq
import json
import math
import os
import re
import secrets
from collections import Counter
from concurrent.futures import CancelledError
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple, Union

import dask
import dask.bag
from distributed import Client, Future, KilledWorker, wait

import quillrank
from quillrank import _core

__all__ = ["fit", "load", "ShardedModel", "ShardLostError", "DEFAULT_TIMEOUT"]

MANIFEST = "manifest.json"
MANIFEST_FORMAT = "quillrank.distributed shards 1"
# The settings of a model class and their defaults.
DESIGNED_SETTINGS = {"weighting": "presence", "idf_formula": "default"}

# The model classes by name, each with the parameters of its set_model after
# the corpus, in order, with their defaults (as the core describes them).
PARAMETERS = {name: _core.parameters(getattr(quillrank, name)) for name in quillrank.__all__
              if isinstance(getattr(quillrank, name), type) and issubclass(getattr(quillrank, name), quillrank.Base)
              and name != "Base"}

_TOPK_MESSAGE = "Parameter 'n' exceeds the document length."


# Seconds that any one wait on a shard may take: its start (which includes
# computing its partition), each step of a fit, each query batch.
DEFAULT_TIMEOUT = 300.0


class ShardLostError(RuntimeError):
    """A shard's worker is gone and the shard could not be rebuilt, or the
    shard did not answer in time; the message names the shard. Nothing is
    answered from the other shards alone."""


# What a wait that ran out raises: asyncio's own class before Python 3.11.
_TIMEOUTS = (TimeoutError, asyncio.TimeoutError)
# A worker gone with work on it: Dask's verdict after retrying the task on
# other workers, or a future cancelled because its data went with a worker.
_LOSSES = _TIMEOUTS + (KilledWorker, CancelledError, asyncio.CancelledError)


# ------------------------------------------------------------------ shards

def _field_corpus(documents: List[Any], field_n: int) -> List[List[List[str]]]:
    """Documents of several fields, [document][field], as the field-major
    corpus BM25F reads, [field][document]."""
    for number, document in enumerate(documents):
        if len(document) != field_n:
            raise ValueError("every document must have %d fields, but document %d of the shard has %d"
                             % (field_n, number, len(document)))
    return [[document[f] for document in documents] for f in range(field_n)]


@dataclass
class CorpusStatistics:
    """What every shard needs of the whole corpus to weigh its documents."""
    doc_n: int
    avgdl: Optional[float] = None
    df: Dict[str, float] = field(default_factory=dict)
    field_n: int = 0
    field_avgdl: List[Optional[float]] = field(default_factory=list)
    field_df: List[Dict[str, float]] = field(default_factory=list)
    total_df: Dict[str, float] = field(default_factory=dict)
    sum_log_c: Dict[str, float] = field(default_factory=dict)


def _mean(total: int, count: int) -> Optional[float]:
    # As the core forms it, double(sum) / double(count); an empty corpus
    # keeps the NaN each (empty) shard already computed.
    return float(total) / float(count) if count else None


class Shard:
    """One shard: a model of its own documents, weighed with the statistics
    of the whole corpus. Lives on a worker as a Dask actor."""

    def __init__(self, name: str, documents: Optional[Iterable[Any]], offset: int = 0,
                 path: Optional[str] = None, settings: Optional[Dict[str, str]] = None) -> None:
        self.name = name
        self.offset = offset
        self.model: Any
        if path is not None:
            # A saved shard: already weighed with the corpus statistics (and its settings).
            self.model = quillrank.load(path)
            return
        self.model = getattr(quillrank, name)()
        # Read by every later step: the IDF of adopt and the weights of weigh.
        for setting, value in (settings or DESIGNED_SETTINGS).items():
            setattr(self.model, setting, value)
        documents = list(documents or ())
        self.field_n: Optional[int] = None
        if name == "BM25F":
            self.field_n = len(documents[0]) if documents else None
            _core.count_fields(self.model, _field_corpus(documents, self.field_n) if documents else [])
        else:
            self.model.init(documents)

    def statistics(self) -> Dict[str, Any]:
        """The shard's exact counts: documents, lengths and df, per field for BM25F."""
        model = self.model
        if self.name == "BM25F":
            return {"doc_n": model.doc_n, "field_n": self.field_n,
                    "field_lengths": [sum(lengths) for lengths in model.field_dl],
                    "field_df": [{t: int(v) for t, v in df.items()} for df in _core.field_df(model)]}
        return {"doc_n": model.doc_n, "length": sum(model.dl),
                "df": {t: int(v) for t, v in model.df.items()}}

    def adopt(self, statistics: CorpusStatistics, offset: int) -> None:
        """Takes the corpus-wide statistics, the IDF they give, and the
        corpus-wide number of the shard's first document."""
        self.offset = offset
        model = self.model
        if self.name == "BM25F":
            if self.field_n != statistics.field_n:
                # An empty shard learns the number of fields here.
                self.field_n = statistics.field_n
                _core.count_fields(model, [[] for _ in range(self.field_n)])
            _core.set_field_df(model, statistics.field_df)
            model.total_df = statistics.total_df
            if statistics.doc_n:
                model.field_avgdl = statistics.field_avgdl
        else:
            model.df = statistics.df
            if statistics.doc_n:
                model.avgdl = statistics.avgdl
        # The IDF of the corpus's document count; the shard keeps its own.
        _core.set_idf_for(model, statistics.doc_n)

    def continue_sum_log_c(self, b: float, running: Dict[str, float]) -> Dict[str, float]:
        """BM25T: the running sums of the terms of this shard, continued over
        its documents (after adopt, which sets the corpus's df and avgdl)."""
        return _core.continue_sum_log_c(self.model, b, running)

    def weigh(self, params: Dict[str, Any], sum_log_c: Optional[Dict[str, float]] = None) -> int:
        """Fills tf with the shard's documents, the adopted statistics and
        the parameters, which the model keeps; BM25T with the chained sums."""
        model = self.model
        for key, value in params.items():
            setattr(model, key, value)
        if self.name == "BM25T":
            _core.weigh_tf_with_sum_log_c(model, sum_log_c)
        else:
            _core.weigh_tf(model)
        return model.doc_n

    def get_scores(self, queries: List[List[str]]) -> List[List[float]]:
        return self.model.get_scores(queries)  # type: ignore[no-any-return]

    def get_topk(self, queries: List[List[str]], n: int) -> Tuple[List[List[float]], List[List[int]]]:
        """The shard's best min(n, doc_n) per query, with corpus-wide indices."""
        scores, indices = self.model.get_topk(queries, min(n, self.model.doc_n))
        offset = self.offset
        return scores, [[offset + index for index in query] for query in indices]

    def search(self, queries: List[List[str]], k: int, threads: Optional[int],
               subset: Any = None) -> Tuple[Any, Any]:
        """The shard's best k among `subset` (of its own documents), with
        corpus-wide indices."""
        scores, documents = self.model.search(queries, k, threads=threads, subset=subset)
        return scores, documents + self.offset

    def save(self, path: str) -> None:
        self.model.save(path)

    def attributes(self, names: List[str]) -> Dict[str, Any]:
        return {name: getattr(self.model, name) for name in names}


# ------------------------------------------------------------------ sources

class _Source:
    """Where a shard's documents come from, kept so that a shard lost with
    its worker can be rebuilt."""

    def __init__(self, kind: str, value: Any) -> None:
        self.kind = kind  # "delayed", "future", "local", or "file" (a saved shard's path)
        self.value = value

    def gone(self) -> bool:
        """Whether the documents cannot be had again: a future whose data
        went with its worker (Dask cancels it, having no recipe for it)."""
        return self.kind == "future" and self.value.status in ("cancelled", "lost")

    def describe(self) -> str:
        return {"delayed": "partition's recipe", "future": "partition (a future)",
                "local": "partition held by the client", "file": "file %s" % self.value}[self.kind]

    def future(self, client: Client, workers: Optional[List[str]], timeout: float) -> Any:
        """The documents as a future, computed or sent to `workers` (if
        given), or where the caller's future already is; a saved shard's path."""
        placement = {"workers": workers, "allow_other_workers": True} if workers else {}
        if self.kind == "delayed":
            return client.compute(self.value, **placement)
        if self.kind in ("future", "file"):
            return self.value
        # Wrapped, so that the partition travels as one object.
        return client.scatter([self.value], workers=workers, hash=False, timeout=timeout)[0]


def _sources(partitions: Any) -> List[_Source]:
    if isinstance(partitions, dask.bag.Bag):
        return [_Source("delayed", part) for part in partitions.to_delayed()]
    sources = []
    for part in partitions:
        if isinstance(part, Future):
            sources.append(_Source("future", part))
        elif dask.is_dask_collection(part):
            sources.append(_Source("delayed", part))
        else:
            sources.append(_Source("local", list(part)))
    return sources


# ------------------------------------------------------------------ combining

def _summed(counts: Iterable[Dict[str, int]]) -> Dict[str, float]:
    """Per term, the sum of integer counts: exact in any order."""
    total: Counter[str] = Counter()
    for count in counts:
        total.update(count)
    return {term: float(value) for term, value in total.items()}


def _combine(name: str, counts: List[Dict[str, Any]]) -> CorpusStatistics:
    """The corpus statistics from the counts of the shards."""
    doc_n = sum(count["doc_n"] for count in counts)
    if name != "BM25F":
        return CorpusStatistics(doc_n=doc_n, avgdl=_mean(sum(count["length"] for count in counts), doc_n),
                                df=_summed(count["df"] for count in counts))
    # An empty shard does not know the number of fields.
    counted = [count for count in counts if count["field_n"] is not None]
    field_ns = {count["field_n"] for count in counted}
    if len(field_ns) > 1:
        raise ValueError("every document must have the same number of fields, but the shards hold %s"
                         % sorted(field_ns))
    field_n = field_ns.pop() if field_ns else 0
    field_df = [_summed(count["field_df"][field] for count in counted) for field in range(field_n)]
    return CorpusStatistics(
        doc_n=doc_n, field_n=field_n,
        field_avgdl=[_mean(sum(count["field_lengths"][field] for count in counted), doc_n)
                     for field in range(field_n)],
        field_df=field_df,
        # The number of fields in which each term occurs.
        total_df=_summed(dict.fromkeys(df, 1) for df in field_df))


def _adjusted(name: str, params: Dict[str, Any]) -> Dict[str, Any]:
    unknown = set(params) - set(PARAMETERS[name])
    if unknown:
        raise TypeError("%s takes the parameters %s, not %s"
                        % (name, ", ".join(PARAMETERS[name]) or "none", ", ".join(sorted(unknown))))
    return dict(PARAMETERS[name], **params)


def _settings(weighting: str, idf_formula: str) -> Dict[str, str]:
    """The settings, checked by the core before any shard starts."""
    checked = quillrank.Base()
    checked.weighting = weighting
    checked.idf_formula = idf_formula
    return {"weighting": weighting, "idf_formula": idf_formula}


def _class_name(model: Union[str, type]) -> str:
    name = model if isinstance(model, str) else getattr(model, "__name__", None)
    if name not in PARAMETERS or (not isinstance(model, str) and getattr(quillrank, name) is not model):
        raise ValueError("model must be one of %s (a name or the class), not %r" % (", ".join(PARAMETERS), model))
    return name


# ------------------------------------------------------------------ the model

# How far a shard has come; a shard rebuilt after its worker was lost is
# brought to the stage of the others.
COUNTED, ADOPTED, WEIGHED = range(3)

# What a wait on a shard can raise: any error, and asyncio's cancellation,
# which is no Exception.
_FAILURES = (Exception, asyncio.CancelledError)

Queries = Sequence[Sequence[str]]


class ShardedModel:
    """A model whose documents are spread over shards on Dask workers; it
    answers exactly as one model fitted on all documents would.

    `timeout` is the number of seconds any one wait on a shard may take
    (its start, each step of a fit, each call); it may be changed."""

    def __init__(self, client: Client, name: str, params: Dict[str, Any], sources: List[_Source],
                 timeout: float, settings: Dict[str, str]) -> None:
        self.client = client
        self.name = name
        self.params = params
        self.settings = settings
        self.timeout = timeout
        self._sources = sources
        self._statistics: Optional[CorpusStatistics] = None
        self._doc_counts: Optional[List[int]] = None
        self._stage = COUNTED
        self._futures: List[Optional[Future]] = [None] * len(sources)
        self._shards: List[Any] = [None] * len(sources)

    @property
    def doc_n(self) -> int:
        return sum(self.shard_doc_n)

    @property
    def shard_count(self) -> int:
        return len(self._shards)

    @property
    def shard_doc_n(self) -> List[int]:
        """The number of documents of each shard, in order."""
        return list(self._doc_counts or [0] * self.shard_count)

    def __repr__(self) -> str:
        params = "".join("%s=%r, " % item for item in self.params.items())
        return "ShardedModel(%s, %sdoc_n=%d, shards=%d)" % (self.name, params, self.doc_n, self.shard_count)

    # -------------------------------------------------------------- shards

    def _describe(self, number: int) -> str:
        shard = "shard %d of %d" % (number, self.shard_count)
        if self._doc_counts is None:
            return shard
        count = self._doc_counts[number]
        first = sum(self._doc_counts[:number])
        if count == 0:
            return "%s (no documents, before document %d)" % (shard, first)
        return "%s (documents %d to %d)" % (shard, first, first + count - 1)

    def _guarded(self, number: int, doing: str, action: Callable[[], Any]) -> Any:
        """`action`, with a lost worker or a wait that ran out raised as a
        ShardLostError naming the shard; other errors as they are."""
        try:
            return action()
        except _LOSSES as error:
            raise ShardLostError("%s %s: %s" % (self._describe(number), doing, self._reason(error))) from error

    def _reason(self, error: BaseException) -> str:
        if isinstance(error, _TIMEOUTS):
            return "no answer within the timeout of %g s" % self.timeout
        return "%s: %s" % (type(error).__name__, error)

    def _submit(self, number: int, workers: Optional[List[str]] = None) -> None:
        """Sends off the creation of the shard's actor, from its documents or
        its file."""
        source = self._sources[number]
        if source.gone():
            raise ShardLostError("%s cannot be started: its partition was a future whose data went with its "
                                 "worker, and Dask has no recipe to compute it again" % self._describe(number))
        documents = self._guarded(number, "could not be started",
                                  lambda: source.future(self.client, workers, self.timeout))
        # A shard lives beside its documents: on the workers chosen for
        # them, or where the caller's future is.
        if source.kind == "future":
            workers = list(self.client.who_has(documents).get(documents.key, ())) or None
        placement = {"workers": workers, "allow_other_workers": True} if workers else {}
        if source.kind == "file":
            future = self.client.submit(Shard, self.name, None, sum(self.shard_doc_n[:number]), source.value,
                                        actor=True, pure=False, **placement)
        else:
            future = self.client.submit(Shard, self.name, documents, settings=self.settings, actor=True,
                                        pure=False, **placement)
        self._futures[number] = future

    def _started(self, number: int) -> None:
        """Waits, within the timeout, for the actor of the shard."""
        future = self._futures[number]
        assert future is not None
        self._shards[number] = self._guarded(number, "could not be started",
                                             lambda: future.result(timeout=self.timeout))

    def _start_all(self, workers: List[str]) -> None:
        """Starts every shard at once, round robin over the workers."""
        for number in range(self.shard_count):
            self._submit(number, [workers[number % len(workers)]] if workers else None)
        for number in range(self.shard_count):
            self._started(number)

    def _lost(self, number: int) -> bool:
        future, shard = self._futures[number], self._shards[number]
        return (future is None or shard is None or future.status != "finished"
                or shard._address not in self.client.nthreads())

    def _rebuild(self, number: int, error: BaseException) -> None:
        """A new actor for a shard whose worker is gone, brought to the stage
        of the others: counted, then given the corpus statistics, then
        weighed; every wait within the timeout."""
        source = self._sources[number]
        try:
            self._submit(number)
            self._started(number)
            if source.kind != "file":
                shard = self._shards[number]
                if self._stage >= ADOPTED:
                    shard.adopt(self._statistics, sum(self.shard_doc_n[:number])).result(timeout=self.timeout)
                if self._stage >= WEIGHED:
                    assert self._statistics is not None
                    shard.weigh(self.params, self._statistics.sum_log_c).result(timeout=self.timeout)
        except ShardLostError:
            raise
        except _FAILURES as rebuild_error:
            raise ShardLostError("%s was lost with its worker and could not be rebuilt from its %s: %s"
                                 % (self._describe(number), source.describe(), self._reason(rebuild_error))
                                 ) from error

    def _call(self, method: str, arguments: Sequence[Tuple[Any, ...]]) -> List[Any]:
        """Calls `method` on every shard at once with that shard's arguments.
        A shard whose worker is gone is rebuilt and asked again, so that
        every answer comes from a complete model; a shard that does not
        answer within the timeout, or is lost again, raises ShardLostError;
        anything else fails as it is."""
        calls = [_begin(shard, method, args) for shard, args in zip(self._shards, arguments)]
        return [self._answer(number, call, method, args)
                for number, (call, args) in enumerate(zip(calls, arguments))]

    def _call_one(self, number: int, method: str, args: Tuple[Any, ...]) -> Any:
        return self._answer(number, _begin(self._shards[number], method, args), method, args)

    def _answer(self, number: int, call: Callable[[float], Any], method: str, args: Tuple[Any, ...]) -> Any:
        try:
            return call(self.timeout)
        except _FAILURES as error:
            if not self._lost(number):
                if isinstance(error, _TIMEOUTS):
                    raise ShardLostError("%s did not answer %s within the timeout of %g s; its worker is still "
                                         "connected, so the shard is busy or stuck"
                                         % (self._describe(number), method, self.timeout)) from error
                raise
            self._rebuild(number, error)
        try:
            return _begin(self._shards[number], method, args)(self.timeout)
        except _FAILURES as error:
            if not (self._lost(number) or isinstance(error, _TIMEOUTS)):
                raise
            raise ShardLostError("%s was rebuilt after its worker was lost, and lost again while it answered: %s"
                                 % (self._describe(number), self._reason(error))) from error

    def _ask(self, method: str, *args: Any) -> List[Any]:
        return self._call(method, [args] * self.shard_count)

    # -------------------------------------------------------------- fitting

    def _fit(self, workers: List[str]) -> None:
        self._start_all(workers)
        counts = self._ask("statistics")
        self._doc_counts = [count["doc_n"] for count in counts]
        statistics = self._statistics = _combine(self.name, counts)
        # A value per field, padded or cut to the fields as a fit does.
        field_n = statistics.field_n
        for key, further in _core.per_field_defaults(getattr(quillrank, self.name)).items():
            self.params[key] = (list(self.params[key]) + [further] * field_n)[:field_n]
        self._stage = ADOPTED
        self._call("adopt", [(statistics, offset) for offset in _offsets(self._doc_counts)])
        if self.name == "BM25T":
            statistics.sum_log_c = self._chain_sum_log_c(counts)
        self._ask("weigh", self.params, statistics.sum_log_c)
        self._stage = WEIGHED

    def _chain_sum_log_c(self, counts: List[Dict[str, Any]]) -> Dict[str, float]:
        """Each term's running sum, handed from shard to shard in document order."""
        running: Dict[str, float] = {}
        for number, count in enumerate(counts):
            handed = {term: running[term] for term in count["df"] if term in running}
            running.update(self._call_one(number, "continue_sum_log_c", (self.params["b"], handed)))
        return running

    # -------------------------------------------------------------- queries

    def get_scores(self, queries: Queries) -> List[List[float]]:
        """Get scores for queries"""
        batch = _queries(queries)
        per_shard = self._ask("get_scores", batch)
        return [[score for shard in per_shard for score in shard[query]] for query in range(len(batch))]

    def get_topk(self, queries: Queries, n: int = 5) -> Tuple[List[List[float]], List[List[int]]]:
        """Get top-k scores and indices"""
        batch = _queries(queries)
        n = _count(n)
        if n > self.doc_n:
            raise IndexError(_TOPK_MESSAGE)
        per_shard = self._ask("get_topk", batch, n)
        scores, indices = [], []
        for query in range(len(batch)):
            merged = heapq.merge(*(zip(shard[0][query], shard[1][query]) for shard in per_shard), key=_rank)
            best = [next(merged) for _ in range(n)]
            scores.append([score for score, _ in best])
            indices.append([index for _, index in best])
        return scores, indices

    def search(self, queries: Queries, k: int = 10, *, threads: Optional[int] = None,
               subset: Any = None) -> Tuple[Any, Any]:
        """Get the k best scores and document indices per query as numpy
        arrays, optionally among a subset (corpus-wide document indices, or
        one bool per document), as a model's search gives them; `threads` is
        what each shard uses on its worker."""
        import numpy

        batch = _queries(queries)
        k = _count(k)
        parts, chosen = _subset_parts(subset, self.shard_doc_n)
        per_shard = self._call("search", [(batch, k, threads, part) for part in parts])
        scores = numpy.concatenate([shard[0] for shard in per_shard], axis=1)
        documents = numpy.concatenate([shard[1] for shard in per_shard], axis=1)
        # Higher scores first (numpy sorts NaN last), ties by ascending document.
        order = numpy.lexsort((documents, -scores), axis=-1)[:, :min(k, chosen)]
        return numpy.take_along_axis(scores, order, 1), numpy.take_along_axis(documents, order, 1)

    def get_topk_docs(self, queries: Queries, docs: Any, n: int = 5) -> List[List[Any]]:
        """Get top-k documents. `docs` is a list on the client, or a
        dask.bag.Bag or list of delayed objects or futures with one partition
        per shard, each holding that shard's documents."""
        if isinstance(docs, dask.bag.Bag) or _is_partitioned(docs):
            return self._pick_from_partitions(queries, docs, n)
        if len(docs) < self.doc_n:
            raise ValueError("docs holds %d documents but the model ranks doc_n = %d" % (len(docs), self.doc_n))
        _, indices = self.get_topk(queries, n)
        return [[docs[index] for index in query] for query in indices]

    def _pick_from_partitions(self, queries: Queries, docs: Any, n: int) -> List[List[Any]]:
        partitions = docs.to_delayed() if isinstance(docs, dask.bag.Bag) else list(docs)
        if len(partitions) != self.shard_count:
            raise ValueError("docs has %d partitions but the model has %d shards"
                             % (len(partitions), self.shard_count))
        _, indices = self.get_topk(queries, n)
        counts = self.shard_doc_n
        offsets = _offsets(counts)
        wanted = [sorted({index - first for query in indices for index in query
                          if first <= index < first + count})
                  for first, count in zip(offsets, counts)]
        # Each partition is read where it lives; only the picked documents travel.
        futures = self.client.compute([dask.delayed(_pick, pure=False)(part, count, want)
                                       for part, count, want in zip(partitions, counts, wanted)])
        wait(futures, timeout=self.timeout)
        picked = self.client.gather(futures)
        found = {}
        for first, want, entries in zip(offsets, wanted, picked):
            found.update(zip((first + local for local in want), entries))
        return [[found[index] for index in query] for query in indices]

    def save(self, directory: str) -> None:
        """Writes one compact model file per shard (each by its worker, so
        `directory` must be a path the workers share) and a manifest."""
        os.makedirs(directory, exist_ok=True)
        # The shards of this save go under names no earlier save used, and
        # the manifest that names them replaces the old one in one rename:
        # a save that fails or is killed midway leaves the directory holding
        # the old shards and manifest, never a mix of two models.
        earlier = _shard_files(directory)
        save_token = secrets.token_hex(8)
        files = ["shard-%s-%05d.qrk" % (save_token, number) for number in range(self.shard_count)]
        self._call("save", [(os.path.join(directory, name),) for name in files])
        manifest = {"format": MANIFEST_FORMAT, "model": self.name, "params": self.params, "settings": self.settings,
                    "shard_doc_n": self.shard_doc_n, "files": files}
        _replace_durably(os.path.join(directory, MANIFEST), json.dumps(manifest, indent=1).encode())
        for name in earlier - set(files):
            try:
                os.remove(os.path.join(directory, name))
            except FileNotFoundError:
                pass

    def shard_attributes(self, *names: str) -> List[Dict[str, Any]]:
        """The named attributes of every shard's model, shard by shard (for
        inspection: tf and freq are large)."""
        return self._ask("attributes", list(names))


def _shard_files(directory: str) -> set:
    """The shard files in `directory`: of the saved model, or left by a save
    that did not finish."""
    return {name for name in os.listdir(directory) if re.fullmatch(r"shard-([0-9a-f]{16}-)?[0-9]{5}\.qrk", name)}


def _replace_durably(path: str, content: bytes) -> None:
    """Replaces the file at `path` by `content` in one step that survives a
    crash: written and flushed beside it, renamed over it, the rename
    flushed."""
    directory = os.path.dirname(os.path.abspath(path))
    temporary = "%s.%s.tmp" % (path, secrets.token_hex(8))
    try:
        with open(temporary, "wb") as out:
            out.write(content)
            out.flush()
            os.fsync(out.fileno())
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.remove(temporary)
        raise
    descriptor = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def _begin(shard: Any, method: str, args: Tuple[Any, ...]) -> Callable[[float], Any]:
    """Sends a call to a shard; what it returns waits (at most the seconds
    it is given) for the answer, or raises, also when the shard could not
    even be reached."""
    try:
        call = getattr(shard, method)(*args)
    except Exception as error:
        failure = error

        def fail(timeout: float) -> Any:
            raise failure
        return fail
    return lambda timeout: call.result(timeout=timeout)


def _offsets(doc_counts: List[int]) -> List[int]:
    offsets, start = [], 0
    for count in doc_counts:
        offsets.append(start)
        start += count
    return offsets


def _subset_parts(subset: Any, doc_counts: List[int]) -> Tuple[List[Any], int]:
    """Each shard's part of a subset of the corpus's documents, in the
    shard's own numbering, and the number of documents chosen; checked as a
    model checks its subset."""
    import numpy

    doc_n = sum(doc_counts)
    if subset is None:
        return [None] * len(doc_counts), doc_n
    array = numpy.asarray(subset)
    if array.ndim != 1:
        raise ValueError("subset must be one-dimensional, not of %d dimensions" % array.ndim)
    bounds = list(zip(_offsets(doc_counts), doc_counts))
    if array.dtype.kind == "b":
        if array.size != doc_n:
            raise ValueError("the subset mask holds %d flags but doc_n is %d" % (array.size, doc_n))
        return [array[first:first + count] for first, count in bounds], int(array.sum())
    if array.size == 0:
        return [numpy.empty(0, numpy.int64) for _ in bounds], 0
    if array.dtype.kind not in "iu":
        raise TypeError("subset must hold document indices or one bool per document, not %s" % array.dtype)
    # Sorted and without repeats, as a model reads its subset.
    documents = numpy.unique(array)
    for extreme in (documents[0], documents[-1]):
        if not 0 <= extreme < doc_n:
            raise IndexError("subset index %d is out of range for doc_n = %d" % (extreme, doc_n))
    documents = documents.astype(numpy.int64)
    return ([documents[(documents >= first) & (documents < first + count)] - first for first, count in bounds],
            documents.size)


def _pick(partition: Iterable[Any], expected: int, wanted: List[int]) -> List[Any]:
    documents = list(partition)
    if len(documents) != expected:
        raise ValueError("a docs partition holds %d documents but its shard holds %d" % (len(documents), expected))
    return [documents[index] for index in wanted]


def _is_partitioned(docs: Any) -> bool:
    return len(docs) > 0 and all(isinstance(part, Future) or dask.is_dask_collection(part) for part in docs)


def _rank(entry: Tuple[float, int]) -> Tuple[int, float, int]:
    # Higher scores first, NaN after every number; ties by ascending
    # corpus-wide document.
    score, index = entry
    return (1, 0.0, index) if math.isnan(score) else (0, -score, index)


def _queries(queries: Queries) -> List[List[str]]:
    return [list(query) for query in queries]


def _count(n: Any) -> int:
    if isinstance(n, bool) or not hasattr(n, "__index__") or n.__index__() < 0:
        raise TypeError("n must be a non-negative integer, not %r" % (n,))
    return int(n.__index__())


def _timeout(timeout: Any) -> float:
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not 0 < timeout < math.inf:
        raise ValueError("timeout must be a positive number of seconds, not %r" % (timeout,))
    return float(timeout)


# ------------------------------------------------------------------ fitting

def fit(client: Client, model: Union[str, type], partitions: Any, *, timeout: float = DEFAULT_TIMEOUT,
        weighting: str = "presence", idf_formula: str = "default", **params: Any) -> ShardedModel:
    """Fits `model` (a class name or class) on a corpus in partitions, one
    shard per partition, documents numbered in partition order; returns a
    ShardedModel.

    `partitions` is a dask.bag.Bag of documents, a list of lists of
    documents, or a list of delayed objects or futures that yield them. A
    document is a list of tokens; for BM25F a list of fields, each a list of
    tokens. `params` are the parameters of the class's set_model;
    `weighting` and `idf_formula` the settings the model classes have
    (docs/models.md).

    `timeout` bounds, in seconds, every wait on one shard: its start (which
    includes computing its partition), each step of the fit and, on the
    model returned, each call. A shard that is lost with its worker is
    rebuilt from its partition; one that cannot be rebuilt, or does not
    answer in time, raises ShardLostError naming it.
    """
    name = _class_name(model)
    params = _adjusted(name, params)
    settings = _settings(weighting, idf_formula)
    sources = _sources(partitions)
    if not sources:
        raise ValueError("partitions holds no partition; an empty corpus is one empty partition")
    sharded = ShardedModel(client, name, params, sources, _timeout(timeout), settings)
    sharded._fit(sorted(client.nthreads()))
    return sharded


def load(client: Client, directory: str, *, timeout: float = DEFAULT_TIMEOUT) -> ShardedModel:
    """The ShardedModel that ShardedModel.save wrote to `directory`, each
    shard loaded by a worker from its file (a lost one is loaded again);
    `timeout` as for fit."""
    with open(os.path.join(directory, MANIFEST)) as manifest_file:
        manifest = json.load(manifest_file)
    if not isinstance(manifest, dict) or manifest.get("format") != MANIFEST_FORMAT:
        raise ValueError("%s is not a manifest of saved shards" % os.path.join(directory, MANIFEST))
    name = _class_name(manifest["model"])
    sources = [_Source("file", os.path.abspath(os.path.join(directory, file_name)))
               for file_name in manifest["files"]]
    # A manifest written before the settings existed holds the designed ones.
    settings = _settings(**manifest.get("settings", DESIGNED_SETTINGS))
    sharded = ShardedModel(client, name, _adjusted(name, manifest["params"]), sources, _timeout(timeout), settings)
    sharded._doc_counts = list(manifest["shard_doc_n"])
    sharded._stage = WEIGHED
    sharded._start_all(sorted(client.nthreads()))
    return sharded
