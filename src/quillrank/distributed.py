"""Exact sharded ranking on Dask distributed.

A corpus too large for one process is split into consecutive shards, each
held by a Dask actor on a worker. Every statistic a model needs is exact to
combine: the document count, the sum of the lengths and each term's df are
integers, so the client adds up what the shards counted and hands the sums
back; each shard then weighs its own documents with them. BM25T's sum_log_c
is a floating-point sum in document order, so it is passed from shard to
shard, each continuing every term's running sum where the shard before it
stopped. Scores and rankings are therefore, bit for bit, those of one model
fitted on the whole corpus.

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

import heapq
import json
import math
import os
from collections import Counter
from dataclasses import dataclass, field
from typing import Dict, List, Optional

import dask
import dask.bag
from distributed import Future

import quillrank

__all__ = ["fit", "load", "ShardedModel", "ShardLostError"]

MANIFEST = "manifest.json"
MANIFEST_FORMAT = "quillrank.distributed shards 1"

# The parameters of each class's set_model after the corpus, in order, with
# their defaults.
PARAMETERS = {
    "TFIDF": {},
    "BM25": {"k": 1.5, "b": 0.75},
    "BM11": {"k": 1.5},
    "BM15": {"k": 1.5},
    "BM25L": {"k": 1.5, "b": 0.75, "delta": 1.0},
    "BM25Plus": {"k": 1.5, "b": 0.75, "delta": 1.0},
    "BM25T": {"k": 1.5, "b": 0.75, "eps": 0.05, "max_iter": 100},
    "BM25F": {"k": 1.5, "b": [0.75, 0.75], "w": [3.0, 1.0]},
}

_TOPK_MESSAGE = "Parameter 'n' exceeds the document length."


class ShardLostError(RuntimeError):
    """A shard's worker is gone and the shard cannot be rebuilt."""


# ------------------------------------------------------------------ shards

def _field_corpus(documents, field_n):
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


def _mean(total, count):
    # As the core forms it, double(sum) / double(count); an empty corpus
    # keeps the NaN each (empty) shard already computed.
    return float(total) / float(count) if count else None


class Shard:
    """One shard: a model of its own documents, weighed with the statistics
    of the whole corpus. Lives on a worker as a Dask actor."""

    def __init__(self, name, documents, offset=0, path=None):
        self.name = name
        self.offset = offset
        if path is not None:
            # A saved shard: already weighed with the corpus statistics.
            self.model = quillrank.load(path)
            return
        self.model = getattr(quillrank, name)()
        documents = list(documents)
        self.field_n = None
        if name == "BM25F":
            self.field_n = len(documents[0]) if documents else None
            self.model._count_fields(_field_corpus(documents, self.field_n) if documents else [])
        else:
            self.model.init(documents)

    def statistics(self):
        """The shard's exact counts: documents, lengths and df, per field for BM25F."""
        model = self.model
        if self.name == "BM25F":
            return {"doc_n": model.doc_n, "field_n": self.field_n,
                    "field_lengths": [sum(lengths) for lengths in model.field_dl],
                    "field_df": [{t: int(v) for t, v in df.items()} for df in model._field_df]}
        return {"doc_n": model.doc_n, "length": sum(model.dl),
                "df": {t: int(v) for t, v in model.df.items()}}

    def adopt(self, statistics, offset):
        """Takes the corpus-wide statistics, the IDF they give, and the
        corpus-wide number of the shard's first document."""
        self.offset = offset
        model = self.model
        if self.name == "BM25F":
            if self.field_n != statistics.field_n:
                # An empty shard learns the number of fields here.
                self.field_n = statistics.field_n
                model._count_fields([[] for _ in range(self.field_n)])
            model._field_df = statistics.field_df
            model.total_df = statistics.total_df
            if statistics.doc_n:
                model.field_avgdl = statistics.field_avgdl
        else:
            model.df = statistics.df
            if statistics.doc_n:
                model.avgdl = statistics.avgdl
        # The IDF reads doc_n, which must be the corpus's while it runs and
        # the shard's for scoring.
        own_documents = model.doc_n
        model.doc_n = statistics.doc_n
        model.set_idf()
        model.doc_n = own_documents

    def continue_sum_log_c(self, b, running):
        """BM25T: the running sums of the terms of this shard, continued over
        its documents (after adopt, which sets the corpus's df and avgdl)."""
        return self.model._continue_sum_log_c(b, running)

    def weigh(self, params, sum_log_c=None):
        """Fills tf with the shard's documents and the adopted statistics."""
        model = self.model
        for key, value in params.items():
            setattr(model, key, value)
        if self.name == "TFIDF":
            model.set_tf()
        elif self.name == "BM25T":
            model._set_tf_with_sum_log_c(params["k"], params["b"], params["eps"], params["max_iter"],
                                         sum_log_c)
        elif self.name == "BM25F":
            model.set_tf(self.field_n, params["k"], params["b"], params["w"])
        else:
            model.set_tf(*params.values())
        return model.doc_n

    def get_scores(self, queries):
        return self.model.get_scores(queries)

    def get_topk(self, queries, n):
        """The shard's best min(n, doc_n) per query, with corpus-wide indices."""
        scores, indices = self.model.get_topk(queries, min(n, self.model.doc_n))
        offset = self.offset
        return scores, [[offset + index for index in query] for query in indices]

    def search(self, queries, k, threads):
        scores, documents = self.model.search(queries, k, threads=threads)
        return scores, documents + self.offset

    def save(self, path):
        self.model.save(path)

    def attributes(self, names):
        return {name: getattr(self.model, name) for name in names}


# ------------------------------------------------------------------ sources

class _Source:
    """Where a shard's documents come from, kept so that a shard lost with
    its worker can be rebuilt."""

    def __init__(self, kind, value):
        self.kind = kind  # "delayed", "future", "local", or "file" (a saved shard's path)
        self.value = value

    def future(self, client, workers):
        """The documents as a future, computed or sent to `workers` (if
        given), or where the caller's future already is."""
        placement = {"workers": workers, "allow_other_workers": True} if workers else {}
        if self.kind == "delayed":
            return client.compute(self.value, **placement)
        if self.kind in ("future", "file"):
            return self.value
        # Wrapped, so that the partition travels as one object.
        return client.scatter([self.value], workers=workers, hash=False)[0]


def _sources(partitions):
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

def _summed(counts):
    """Per term, the sum of integer counts: exact in any order."""
    total = Counter()
    for count in counts:
        total.update(count)
    return {term: float(value) for term, value in total.items()}


def _combine(name, counts):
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


def _adjusted(name, params):
    unknown = set(params) - set(PARAMETERS[name])
    if unknown:
        raise TypeError("%s takes the parameters %s, not %s"
                        % (name, ", ".join(PARAMETERS[name]) or "none", ", ".join(sorted(unknown))))
    return dict(PARAMETERS[name], **params)


def _class_name(model):
    name = model if isinstance(model, str) else getattr(model, "__name__", None)
    if name not in PARAMETERS or (not isinstance(model, str) and getattr(quillrank, name) is not model):
        raise ValueError("model must be one of %s (a name or the class), not %r" % (", ".join(PARAMETERS), model))
    return name


# ------------------------------------------------------------------ the model

# How far a shard has come; a shard rebuilt after its worker was lost is
# brought to the stage of the others.
COUNTED, ADOPTED, WEIGHED = range(3)


class ShardedModel:
    """A model whose documents are spread over shards on Dask workers; it
    answers exactly as one model fitted on all documents would."""

    def __init__(self, client, name, params, sources):
        self.client = client
        self.name = name
        self.params = params
        self._sources = sources
        self._statistics = None
        self._doc_counts = [0] * len(sources)
        self._stage = COUNTED
        self._futures = [None] * len(sources)
        self._shards = [None] * len(sources)

    @property
    def doc_n(self):
        return sum(self._doc_counts)

    @property
    def shard_count(self):
        return len(self._shards)

    @property
    def shard_doc_n(self):
        """The number of documents of each shard, in order."""
        return list(self._doc_counts)

    def __repr__(self):
        params = "".join("%s=%r, " % item for item in self.params.items())
        return "ShardedModel(%s, %sdoc_n=%d, shards=%d)" % (self.name, params, self.doc_n, self.shard_count)

    # -------------------------------------------------------------- shards

    def _describe(self, number):
        first = sum(self._doc_counts[:number])
        return "shard %d of %d (documents %d to %d)" % (number, self.shard_count, first,
                                                         first + self._doc_counts[number] - 1)

    def _start(self, number, workers=None):
        source = self._sources[number]
        documents = source.future(self.client, workers)
        # A shard lives beside its documents: on the workers chosen for
        # them, or where the caller's future is.
        if source.kind == "future":
            workers = list(self.client.who_has(documents).get(documents.key, ())) or None
        placement = {"workers": workers, "allow_other_workers": True} if workers else {}
        if source.kind == "file":
            self._futures[number] = self.client.submit(
                Shard, self.name, None, sum(self._doc_counts[:number]), source.value, actor=True, pure=False,
                **placement)
            return
        self._futures[number] = self.client.submit(Shard, self.name, documents, actor=True, pure=False, **placement)

    def _started(self, number):
        self._shards[number] = self._futures[number].result()

    def _lost(self, number):
        future = self._futures[number]
        return (future.status != "finished"
                or self._shards[number]._address not in self.client.scheduler_info()["workers"])

    def _rebuild(self, number, error):
        """A new actor for a shard whose worker is gone, brought to the stage
        of the others: counted, then given the corpus statistics, then weighed."""
        try:
            self._start(number)
            self._started(number)
            shard = self._shards[number]
            if self._sources[number].kind == "file":
                return
            if self._stage >= ADOPTED:
                shard.adopt(self._statistics, sum(self._doc_counts[:number])).result()
            if self._stage >= WEIGHED:
                shard.weigh(self.params, self._statistics.sum_log_c).result()
        except Exception as rebuild_error:
            raise ShardLostError("%s was lost with its worker and could not be rebuilt from its source: %s"
                                 % (self._describe(number), rebuild_error)) from error

    def _call(self, method, arguments):
        """Calls `method` on every shard at once with that shard's arguments.
        A shard whose worker is gone is rebuilt and asked again, so that
        every answer comes from a complete model; anything else fails."""
        calls = [_begin(shard, method, args) for shard, args in zip(self._shards, arguments)]
        return [self._answer(number, call, method, args)
                for number, (call, args) in enumerate(zip(calls, arguments))]

    def _call_one(self, number, method, args):
        return self._answer(number, _begin(self._shards[number], method, args), method, args)

    def _answer(self, number, call, method, args):
        try:
            return call()
        except Exception as error:
            if not self._lost(number):
                raise
            self._rebuild(number, error)
        try:
            return getattr(self._shards[number], method)(*args).result()
        except Exception as error:
            if not self._lost(number):
                raise
            raise ShardLostError("%s was lost again while it answered" % self._describe(number)) from error

    def _ask(self, method, *args):
        return self._call(method, [args] * self.shard_count)

    # -------------------------------------------------------------- fitting

    def _fit(self, workers):
        for number in range(self.shard_count):
            # Round robin over the workers.
            self._start(number, [workers[number % len(workers)]] if workers else None)
        for number in range(self.shard_count):
            self._started(number)
        counts = self._ask("statistics")
        self._doc_counts = [count["doc_n"] for count in counts]
        statistics = self._statistics = _combine(self.name, counts)
        if self.name == "BM25F":
            field_n = statistics.field_n
            self.params["b"] = (list(self.params["b"]) + [0.75] * field_n)[:field_n]
            self.params["w"] = (list(self.params["w"]) + [1.0] * field_n)[:field_n]
        self._stage = ADOPTED
        self._call("adopt", [(statistics, offset) for offset in _offsets(self._doc_counts)])
        if self.name == "BM25T":
            statistics.sum_log_c = self._chain_sum_log_c(counts)
        self._ask("weigh", self.params, statistics.sum_log_c)
        self._stage = WEIGHED

    def _chain_sum_log_c(self, counts):
        """Each term's running sum, handed from shard to shard in document order."""
        running = {}
        for number, count in enumerate(counts):
            handed = {term: running[term] for term in count["df"] if term in running}
            running.update(self._call_one(number, "continue_sum_log_c", (self.params["b"], handed)))
        return running

    # -------------------------------------------------------------- queries

    def get_scores(self, queries):
        """Get scores for queries"""
        queries = _queries(queries)
        per_shard = self._ask("get_scores", queries)
        return [[score for shard in per_shard for score in shard[query]] for query in range(len(queries))]

    def get_topk(self, queries, n=5):
        """Get top-k scores and indices"""
        queries = _queries(queries)
        n = _count(n)
        if n > self.doc_n:
            raise IndexError(_TOPK_MESSAGE)
        per_shard = self._ask("get_topk", queries, n)
        scores, indices = [], []
        for query in range(len(queries)):
            merged = heapq.merge(*(zip(shard[0][query], shard[1][query]) for shard in per_shard), key=_rank)
            best = [next(merged) for _ in range(n)]
            scores.append([score for score, _ in best])
            indices.append([index for _, index in best])
        return scores, indices

    def search(self, queries, k=10, *, threads=None):
        """Get the k best scores and document indices per query as numpy
        arrays, as a model's search gives them; `threads` is what each shard
        uses on its worker."""
        import numpy

        queries = _queries(queries)
        per_shard = self._ask("search", queries, _count(k), threads)
        scores = numpy.concatenate([shard[0] for shard in per_shard], axis=1)
        documents = numpy.concatenate([shard[1] for shard in per_shard], axis=1)
        # Higher scores first (numpy sorts NaN last), ties by ascending document.
        order = numpy.lexsort((documents, -scores), axis=-1)[:, :min(k, self.doc_n)]
        return numpy.take_along_axis(scores, order, 1), numpy.take_along_axis(documents, order, 1)

    def get_topk_docs(self, queries, docs, n=5):
        """Get top-k documents. `docs` is a list on the client, or a
        dask.bag.Bag or list of delayed objects or futures with one partition
        per shard, each holding that shard's documents."""
        if isinstance(docs, dask.bag.Bag) or _is_partitioned(docs):
            return self._pick_from_partitions(queries, docs, n)
        if len(docs) < self.doc_n:
            raise ValueError("docs holds %d documents but the model ranks doc_n = %d" % (len(docs), self.doc_n))
        _, indices = self.get_topk(queries, n)
        return [[docs[index] for index in query] for query in indices]

    def _pick_from_partitions(self, queries, docs, n):
        partitions = docs.to_delayed() if isinstance(docs, dask.bag.Bag) else list(docs)
        if len(partitions) != self.shard_count:
            raise ValueError("docs has %d partitions but the model has %d shards"
                             % (len(partitions), self.shard_count))
        _, indices = self.get_topk(queries, n)
        offsets = _offsets(self._doc_counts)
        wanted = [sorted({index - first for query in indices for index in query
                          if first <= index < first + count})
                  for first, count in zip(offsets, self._doc_counts)]
        # Each partition is read where it lives; only the picked documents travel.
        picked = self.client.gather(self.client.compute([
            dask.delayed(_pick, pure=False)(part, count, want)
            for part, count, want in zip(partitions, self._doc_counts, wanted)]))
        found = {}
        for first, want, entries in zip(offsets, wanted, picked):
            found.update(zip((first + local for local in want), entries))
        return [[found[index] for index in query] for query in indices]

    def save(self, directory):
        """Writes one compact model file per shard (each by its worker, so
        `directory` must be a path the workers share) and a manifest."""
        os.makedirs(directory, exist_ok=True)
        files = ["shard-%05d.qrk" % number for number in range(self.shard_count)]
        self._call("save", [(os.path.join(directory, name),) for name in files])
        manifest = {"format": MANIFEST_FORMAT, "model": self.name, "params": self.params,
                    "shard_doc_n": self._doc_counts, "files": files}
        with open(os.path.join(directory, MANIFEST), "w") as out:
            json.dump(manifest, out, indent=1)

    def shard_attributes(self, *names):
        """The named attributes of every shard's model, shard by shard (for
        inspection: tf and freq are large)."""
        return self._ask("attributes", list(names))


def _begin(shard, method, args):
    """Sends a call to a shard; what it returns gives the answer or raises
    (also when the shard could not even be reached)."""
    try:
        call = getattr(shard, method)(*args)
    except Exception as error:
        failure = error

        def fail():
            raise failure
        return fail
    return call.result


def _offsets(doc_counts):
    offsets, start = [], 0
    for count in doc_counts:
        offsets.append(start)
        start += count
    return offsets


def _pick(partition, expected, wanted):
    documents = list(partition)
    if len(documents) != expected:
        raise ValueError("a docs partition holds %d documents but its shard holds %d" % (len(documents), expected))
    return [documents[index] for index in wanted]


def _is_partitioned(docs):
    return len(docs) > 0 and all(isinstance(part, Future) or dask.is_dask_collection(part) for part in docs)


def _rank(entry):
    # Higher scores first, NaN after every number; ties by ascending
    # corpus-wide document.
    score, index = entry
    return (1, 0.0, index) if math.isnan(score) else (0, -score, index)


def _queries(queries):
    return [list(query) for query in queries]


def _count(n):
    if isinstance(n, bool) or not hasattr(n, "__index__") or n.__index__() < 0:
        raise TypeError("n must be a non-negative integer, not %r" % (n,))
    return n.__index__()


# ------------------------------------------------------------------ fitting

def fit(client, model, partitions, **params):
    """Fits `model` (a class name or class) on a corpus in partitions, one
    shard per partition, documents numbered in partition order; returns a
    ShardedModel.

    `partitions` is a dask.bag.Bag of documents, a list of lists of
    documents, or a list of delayed objects or futures that yield them. A
    document is a list of tokens; for BM25F a list of fields, each a list of
    tokens. `params` are the parameters of the class's set_model.
    """
    name = _class_name(model)
    params = _adjusted(name, params)
    sources = _sources(partitions)
    if not sources:
        raise ValueError("partitions holds no partition; an empty corpus is one empty partition")
    sharded = ShardedModel(client, name, params, sources)
    sharded._fit(sorted(client.scheduler_info()["workers"]))
    return sharded


def load(client, directory):
    """The ShardedModel that ShardedModel.save wrote to `directory`, each
    shard loaded by a worker from its file (a lost one is loaded again)."""
    with open(os.path.join(directory, MANIFEST)) as manifest_file:
        manifest = json.load(manifest_file)
    if not isinstance(manifest, dict) or manifest.get("format") != MANIFEST_FORMAT:
        raise ValueError("%s is not a manifest of saved shards" % os.path.join(directory, MANIFEST))
    name = _class_name(manifest["model"])
    sources = [_Source("file", os.path.abspath(os.path.join(directory, file_name)))
               for file_name in manifest["files"]]
    sharded = ShardedModel(client, name, _adjusted(name, manifest["params"]), sources)
    sharded._doc_counts = list(manifest["shard_doc_n"])
    sharded._stage = WEIGHED
    workers = sorted(client.scheduler_info()["workers"])
    for number in range(sharded.shard_count):
        sharded._start(number, [workers[number % len(workers)]] if workers else None)
    for number in range(sharded.shard_count):
        sharded._started(number)
    return sharded
