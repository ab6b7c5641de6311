"""Tables made inconsistent through the attributes, on every class, and then
every operation called. Each operation must give a sound result or raise a
clear exception; the sanitizer run (run.sh sanitize) proves that none of
them reads out of bounds on the way.
"""

import collections
import gc
import math
import os
import sys

import pytest

import quillrank as qr
import hostile_files as hf

nan, inf = math.nan, math.inf

# Tokens of both corpora, an absent one and an empty query.
QUERIES = [["a", "x"], ["b", "z", "b"], [], ["zz"], ["日本", "y"]]
SINGLE_FIELD = ["TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T"]
# The error that names what does not fit; anything else (RuntimeError, a
# crash) means the inconsistency went unnoticed.
CLEAR = ValueError
# A docs list of doc_n entries is built up to this size; beyond it a short
# list serves, which the module must refuse as well.
DOC_LIMIT = 1000


def redo(attr, change):
    """Assigns change(current value, model) to the attribute."""
    def apply(model):
        setattr(model, attr, change(getattr(model, attr), model))
    return apply


def each_value(table, values):
    keys = sorted(table)
    return {key: values[i % len(values)] for i, key in enumerate(keys)}


# (id, applies to, change). Base's seven attributes exist on every class.
# A doc_n far beyond the tables: get_scores, whose result is that large,
# refuses before allocating; ranking needs memory only for its postings.
TABLE_CASES = [
    ("doc_n larger", None, redo("doc_n", lambda v, m: v + 1)),
    ("doc_n far larger", None, redo("doc_n", lambda v, m: v + 500)),
    ("doc_n smaller", None, redo("doc_n", lambda v, m: v - 1)),
    ("doc_n zero", None, redo("doc_n", lambda v, m: 0)),
    ("doc_n 2**40", None, redo("doc_n", lambda v, m: 2**40)),
    ("doc_n 2**64-1", None, redo("doc_n", lambda v, m: 2**64 - 1)),
    ("dl shorter", None, redo("dl", lambda v, m: v[:-1])),
    ("dl longer", None, redo("dl", lambda v, m: v + [3, 0])),
    ("dl empty", None, redo("dl", lambda v, m: [])),
    ("dl huge lengths", None, redo("dl", lambda v, m: [2**64 - 1] * len(v))),
    ("freq shorter", None, redo("freq", lambda v, m: v[:-1])),
    ("freq longer", None, redo("freq", lambda v, m: v + [{"a": 1}, {}])),
    ("freq empty", None, redo("freq", lambda v, m: [])),
    ("freq huge counts", None, redo("freq", lambda v, m: [{t: 2**64 - 1 for t in d} for d in v])),
    ("freq unknown tokens", None, redo("freq", lambda v, m: [{"zz": 1, "new": 2}] * len(v))),
    ("tf vector shorter", None, redo("tf", lambda v, m: {t: w[:-1] for t, w in v.items()})),
    ("tf vector longer", None, redo("tf", lambda v, m: {t: w + [1.0, nan] for t, w in v.items()})),
    ("tf vector empty", None, redo("tf", lambda v, m: {t: [] for t in v})),
    ("tf empty", None, redo("tf", lambda v, m: {})),
    ("tf nan inf", None, redo("tf", lambda v, m: {t: [[nan, inf, -inf, -0.0, 1e308][i % 5]
                                                     for i in range(len(w))] for t, w in v.items()})),
    ("tf tokens beyond df", None, redo("tf", lambda v, m: dict(v, zz=[1.0] * m.doc_n, new=[]))),
    ("idf empty", None, redo("idf", lambda v, m: {})),
    ("idf nan inf", None, redo("idf", lambda v, m: each_value(v, [nan, inf, -inf, -0.0]))),
    ("idf tokens beyond tf", None, redo("idf", lambda v, m: dict(v, zz=2.0, new=nan))),
    ("df empty", None, redo("df", lambda v, m: {})),
    ("df nan inf negative", None, redo("df", lambda v, m: each_value(v, [nan, inf, -1.0, 0.0]))),
    ("df tokens beyond freq", None, redo("df", lambda v, m: dict(v, zz=3.0, new=0.0))),
    ("df above doc_n", None, redo("df", lambda v, m: each_value(v, [1e9]))),
    ("avgdl zero", None, redo("avgdl", lambda v, m: 0.0)),
    ("avgdl nan", None, redo("avgdl", lambda v, m: nan)),
    ("avgdl inf", None, redo("avgdl", lambda v, m: inf)),
    ("avgdl negative", None, redo("avgdl", lambda v, m: -1.0)),
]

# Parameters and the field tables of BM25F.
OWN_CASES = [
    ("k nan", ["BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"], redo("k", lambda v, m: nan)),
    ("k -inf", ["BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"], redo("k", lambda v, m: -inf)),
    ("b inf", ["BM25", "BM25L", "BM25Plus", "BM25T"], redo("b", lambda v, m: inf)),
    ("delta nan", ["BM25L", "BM25Plus"], redo("delta", lambda v, m: nan)),
    ("eps zero", ["BM25T"], redo("eps", lambda v, m: 0.0)),
    ("eps nan", ["BM25T"], redo("eps", lambda v, m: nan)),
    ("max_iter zero", ["BM25T"], redo("max_iter", lambda v, m: 0)),
    ("max_iter many", ["BM25T"], redo("max_iter", lambda v, m: 10000)),
    ("optk_set empty", ["BM25T"], redo("optk_set", lambda v, m: {})),
    ("optk_set nan", ["BM25T"], redo("optk_set", lambda v, m: each_value(v, [nan, -inf]))),
    ("b shorter than fields", ["BM25F"], redo("b", lambda v, m: v[:1])),
    ("b empty", ["BM25F"], redo("b", lambda v, m: [])),
    ("w shorter than fields", ["BM25F"], redo("w", lambda v, m: v[:1])),
    ("b w longer", ["BM25F"], lambda m: (setattr(m, "b", m.b + [0.5, nan]), setattr(m, "w", m.w + [inf]))),
    ("field_dl fewer fields", ["BM25F"], redo("field_dl", lambda v, m: v[:1])),
    ("field_dl field shorter", ["BM25F"], redo("field_dl", lambda v, m: [v[0], v[1][:-1]])),
    ("field_dl more fields", ["BM25F"], redo("field_dl", lambda v, m: v + [[1] * m.doc_n])),
    ("field_dl empty", ["BM25F"], redo("field_dl", lambda v, m: [])),
    ("field_dl huge", ["BM25F"], redo("field_dl", lambda v, m: [[2**64 - 1] * len(f) for f in v])),
    ("field_freq fewer fields", ["BM25F"], redo("field_freq", lambda v, m: v[:1])),
    ("field_freq field shorter", ["BM25F"], redo("field_freq", lambda v, m: [v[0][:-1], v[1]])),
    ("field_freq unknown tokens", ["BM25F"], redo("field_freq", lambda v, m: [[{"zz": 1}] * len(f) for f in v])),
    ("field_freq empty", ["BM25F"], redo("field_freq", lambda v, m: [])),
    ("field_avgdl shorter", ["BM25F"], redo("field_avgdl", lambda v, m: v[:1])),
    ("field_avgdl nan zero", ["BM25F"], redo("field_avgdl", lambda v, m: [nan, 0.0])),
    ("total_df empty", ["BM25F"], redo("total_df", lambda v, m: {})),
    ("total_df nan", ["BM25F"], redo("total_df", lambda v, m: each_value(v, [nan, -1.0, 1e300]))),
    ("fields lose documents", ["BM25F"],
     lambda m: (setattr(m, "field_dl", [f[:1] for f in m.field_dl]),
                setattr(m, "field_freq", [f[:1] for f in m.field_freq]))),
]

ALL_CASES = TABLE_CASES + OWN_CASES

# Where the refusal is certain, by (case, operation): the classes it holds
# for and what its message names. Elsewhere a sound result or a clear
# exception are both accepted.
WEIGHTED = SINGLE_FIELD + ["BM25F"]
TF_SHORT = "tf vector of a query token holds .* doc_n is"
TOO_LARGE = "bytes of memory available"
EXPECTED = {
    ("doc_n larger", "get_scores"): [(WEIGHTED, TF_SHORT)],
    ("doc_n larger", "set_tf"): [(SINGLE_FIELD, "dl holds 5 lengths but doc_n is 6"),
                                 (["BM25F"], "field 0 holds fewer documents than doc_n")],
    ("doc_n far larger", "get_topk"): [(WEIGHTED, TF_SHORT)],
    ("doc_n 2**40", "get_scores"): [(hf.ALL_CLASSES, TOO_LARGE)],
    ("doc_n 2**40", "get_topk"): [(WEIGHTED, TF_SHORT)],
    ("doc_n 2**64-1", "get_scores"): [(hf.ALL_CLASSES, TOO_LARGE)],
    ("doc_n 2**64-1", "get_topk"): [(WEIGHTED, TF_SHORT)],
    ("dl shorter", "set_tf"): [(SINGLE_FIELD, "dl holds 4 lengths but doc_n is 5")],
    ("dl empty", "set_tf"): [(SINGLE_FIELD, "dl holds 0 lengths")],
    ("freq shorter", "set_tf"): [(SINGLE_FIELD, "freq holds 4 documents but doc_n is 5")],
    ("freq empty", "set_tf"): [(SINGLE_FIELD, "freq holds 0 documents")],
    ("tf vector shorter", "get_scores"): [(WEIGHTED, TF_SHORT)],
    ("tf vector shorter", "get_topk_docs"): [(WEIGHTED, TF_SHORT)],
    ("tf vector empty", "get_topk"): [(WEIGHTED, "holds 0 weights")],
    ("b shorter than fields", "set_tf"): [(["BM25F"], "field_n is 2 but b holds 1")],
    ("b empty", "set_tf"): [(["BM25F"], "field_n is 2 but b holds 0")],
    ("w shorter than fields", "set_tf"): [(["BM25F"], "field_n is 2 but w holds 1")],
    ("field_dl fewer fields", "set_tf"): [(["BM25F"], "field_dl holds 1")],
    ("field_dl field shorter", "set_tf"): [(["BM25F"], "field 1 holds fewer documents")],
    ("field_dl empty", "set_tf"): [(["BM25F"], "field_dl holds 0")],
    ("field_freq fewer fields", "set_tf"): [(["BM25F"], "field_freq holds 1")],
    ("field_freq field shorter", "set_tf"): [(["BM25F"], "field 0 holds fewer documents")],
    ("field_freq empty", "set_tf"): [(["BM25F"], "field_freq holds 0")],
    ("field_avgdl shorter", "set_tf"): [(["BM25F"], "field_avgdl holds 1")],
    ("fields lose documents", "set_tf"): [(["BM25F"], "field 0 holds fewer documents")],
}
FIELDS = len(hf.FIELD_CORPUS)


def call_set_tf(model, name, field_n=None):
    """set_tf with the model's own parameters, in each class's signature."""
    if name == "Base":
        model.set_tf(1.2, 0.75)
    elif name == "TFIDF":
        model.set_tf()
    elif name in ("BM11", "BM15"):
        model.set_tf(model.k)
    elif name == "BM25":
        model.set_tf(model.k, model.b)
    elif name in ("BM25L", "BM25Plus"):
        model.set_tf(model.k, model.b, model.delta)
    elif name == "BM25T":
        model.set_tf(model.k, model.b, model.eps, model.max_iter)
    else:
        model.set_tf(FIELDS if field_n is None else field_n, model.k, model.b, model.w)


def docs_for(model, name):
    count = model.doc_n if model.doc_n <= DOC_LIMIT else 3
    return [{"i": str(i)} for i in range(count)] if name == "BM25F" else ["d%d" % i for i in range(count)]


def check_scores(model, scores):
    assert len(scores) == len(QUERIES)
    assert all(len(vector) == model.doc_n for vector in scores)


def check_topk(model, n):
    top_scores, top_indices = model.get_topk(QUERIES, n)
    if model.doc_n > DOC_LIMIT:
        # no tf column reaches that far, so every score is 0.0: the first n documents
        assert top_scores == [[0.0] * n] * len(QUERIES)
        assert top_indices == [list(range(n))] * len(QUERIES)
        return
    full = model.get_scores(QUERIES)
    for vector, scores, indices in zip(full, top_scores, top_indices):
        assert len(scores) == len(indices) == n
        assert all(0 <= i < model.doc_n for i in indices)
        assert [hf.canon(s) for s in scores] == [hf.canon(vector[i]) for i in indices]


def op_set_tf(model, name, tmp_path):
    call_set_tf(model, name)
    # the rebuilt columns describe doc_n documents, and scoring reads them
    if name != "Base":
        rebuilt = model.df if name in SINGLE_FIELD else model.tf
        tf = model.tf
        assert all(len(tf[t]) == model.doc_n for t in rebuilt if t in tf)
        check_scores(model, model.get_scores(QUERIES))


def op_set_tf_more_fields(model, name, tmp_path):
    # one field more than fitted is refused, whatever else is wrong; more
    # fields than any table holds, too
    for field_n in (FIELDS + 1, 2**40):
        with pytest.raises(ValueError):
            call_set_tf(model, name, field_n=field_n)


def op_set_idf(model, name, tmp_path):
    model.set_idf()
    idf = model.idf
    counts = model.total_df if name == "BM25F" else model.df
    assert set(counts) <= set(idf)


def op_get_scores(model, name, tmp_path):
    check_scores(model, model.get_scores(QUERIES))


def op_get_topk(model, name, tmp_path):
    check_topk(model, min(model.doc_n, 2))


def op_get_topk_docs(model, name, tmp_path):
    n = min(model.doc_n, 2)
    picked = model.get_topk_docs(QUERIES, docs_for(model, name), n)
    assert len(picked) == len(QUERIES) and all(len(p) == n for p in picked)


def op_save_load(model, name, tmp_path):
    path = str(tmp_path / "model.pkl")
    model.save_model(path)
    if name == "Base":
        assert not os.path.exists(path)
        return
    loaded = getattr(qr, name)()
    # fields a class's file does not hold keep their values
    if name == "TFIDF":
        loaded.avgdl = model.avgdl
    if name == "BM25F":
        loaded.dl, loaded.avgdl, loaded.freq, loaded.df = model.dl, model.avgdl, model.freq, model.df
    loaded.load_model(path)
    assert hf.snapshot(loaded, name) == hf.snapshot(model, name)


def op_set_model(model, name, tmp_path):
    # a refit starts from empty tables, whatever they held
    fresh = hf.fit(name)
    if name == "Base":
        # init replaces the statistics; tf and idf are no part of them
        model.init(hf.CORPUS)
        statistics = ["doc_n", "avgdl", "dl", "freq", "df"]
        assert [hf.canon(getattr(model, a)) for a in statistics] == \
            [hf.canon(getattr(fresh, a)) for a in statistics]
        return
    corpus = hf.FIELD_CORPUS if name == "BM25F" else hf.CORPUS
    model.set_model(corpus, *hf.PARAMS[name])
    assert hf.snapshot(model, name) == hf.snapshot(fresh, name)


def op_compute_optimal_k(model, name, tmp_path):
    # reads df of whatever the tables hold; a word outside df counts as df 0
    for word in ("a", "zz", ""):
        for k, sum_log_c, eps in ((model.k, 0.0, model.eps), (nan, nan, 0.0), (2.0, -inf, -1.0)):
            assert isinstance(model.compute_optimal_k(word, k, sum_log_c, eps, 50), float)


def op_add_delete(model, name, tmp_path):
    # a refused update names the reason and changes nothing
    before = hf.snapshot(model, name)
    try:
        model.add(hf.FIELD_CORPUS if name == "BM25F" else hf.CORPUS)
        model.delete([0])
    except CLEAR:
        assert hf.snapshot(model, name) == before
        raise


OPERATIONS = {
    "set_tf": op_set_tf,
    "set_tf more fields": op_set_tf_more_fields,
    "set_idf": op_set_idf,
    "get_scores": op_get_scores,
    "get_topk": op_get_topk,
    "get_topk_docs": op_get_topk_docs,
    "save+load": op_save_load,
    "set_model": op_set_model,
    "compute_optimal_k": op_compute_optimal_k,
    "add+delete": op_add_delete,
}
# Operations that only some classes have.
ONLY = {"set_tf more fields": ["BM25F"], "compute_optimal_k": ["BM25T"]}


def calls():
    for case_id, names, change in ALL_CASES:
        for name in names or hf.ALL_CLASSES:
            for operation in OPERATIONS:
                if name not in ONLY.get(operation, [name]):
                    continue
                yield pytest.param(name, case_id, change, operation,
                                   id="%s-%s-%s" % (name, case_id, operation))


@pytest.mark.parametrize("name, case_id, change, operation", list(calls()))
def test_operation_on_inconsistent_tables(name, case_id, change, operation, tmp_path):
    model = hf.fit(name)
    change(model)
    for classes, message in EXPECTED.get((case_id, operation), []):
        if name in classes:
            error = MemoryError if message == TOO_LARGE else ValueError
            with pytest.raises(error, match=message):
                OPERATIONS[operation](model, name, tmp_path)
            return
    try:
        OPERATIONS[operation](model, name, tmp_path)
    except CLEAR:
        pass


# ------------------------------------------- arguments that change while read

class Meddling(list):
    """A document that runs code on the corpus holding it when it is asked
    for its length or iterated, as any Python sequence may."""

    def __init__(self, tokens, corpus, meddle):
        super().__init__(tokens)
        self.corpus, self.meddle = corpus, meddle

    def __len__(self):
        self.meddle(self.corpus)
        return super().__len__()

    def __iter__(self):
        self.meddle(self.corpus)
        return super().__iter__()


def _raise(corpus):
    raise RuntimeError("a sequence that fails while it is read")


MEDDLING = [
    ("clears the corpus", lambda corpus: corpus.clear()),
    ("grows the corpus", lambda corpus: corpus.extend([["a"]] * 64)),
    ("replaces the documents", lambda corpus: corpus.__setitem__(slice(None), [[1, 2]] * len(corpus))),
    ("raises", _raise),
]
# (class, method, the argument made from a corpus)
FIT_CALLS = [
    ("BM25", "set_model", lambda corpus: corpus),
    ("TFIDF", "set_model", lambda corpus: corpus),
    ("Base", "init", lambda corpus: corpus),
    ("BM25F", "set_model", lambda corpus: [corpus, [["b"]] * len(corpus)]),
]
DOCUMENTS = 64


@pytest.mark.parametrize("name, method, argument", FIT_CALLS[:3], ids=["%s.%s" % c[:2] for c in FIT_CALLS[:3]])
def test_tokens_replaced_before_they_are_read(name, method, argument):
    # The last document's code replaces every other document's tokens with
    # new objects and frees the old ones: the documents before it are read
    # as they stood when it was reached, and a reader that took their
    # tokens' bytes before that code ran, to intern them after, would read
    # freed memory.
    corpus = [["".join(("old", str(i))) for i in range(8)] for _ in range(DOCUMENTS)]

    def meddle(corpus):
        for document in corpus[:-1]:
            document[:] = ["".join(("new", str(i))) for i in range(8)]
        gc.collect()

    corpus.append(Meddling([], corpus, meddle))
    model = getattr(qr, name)()
    getattr(model, method)(argument(corpus))
    assert model.dl == [8] * DOCUMENTS + [0]
    assert model.df == {"old%d" % i: DOCUMENTS for i in range(8)}


@pytest.mark.parametrize("shape", [list, tuple, collections.UserList], ids=["lists", "tuples", "other sequences"])
@pytest.mark.parametrize("name, method, argument", FIT_CALLS, ids=["%s.%s" % c[:2] for c in FIT_CALLS])
def test_fit_leaves_the_references_as_it_found_them(name, method, argument, shape):
    # A fit holds every document while it reads them and lets them go
    # before it counts: one reference too few frees a caller's document
    # under it, one too many keeps it alive for ever. Other sequences are
    # read into tuples of the fit's own, which it frees likewise.
    corpus = [shape(["".join(("token", str(i))) for i in range(4)]) for _ in range(DOCUMENTS)]
    given = argument(corpus)
    held = [sys.getrefcount(document) for document in corpus]
    outer = sys.getrefcount(corpus)
    getattr(getattr(qr, name)(), method)(given)
    assert [sys.getrefcount(document) for document in corpus] == held
    assert sys.getrefcount(corpus) == outer


@pytest.mark.parametrize("meddle", [m for _, m in MEDDLING], ids=[i for i, _ in MEDDLING])
@pytest.mark.parametrize("name, method, argument", FIT_CALLS, ids=["%s.%s" % c[:2] for c in FIT_CALLS])
def test_corpus_that_changes_while_it_is_read(name, method, argument, meddle):
    # Many documents, so that a reader still walking the corpus after the
    # first one meddled would step through freed or stale storage.
    corpus = []
    corpus.extend(Meddling(["a", "b"], corpus, meddle) for _ in range(DOCUMENTS))
    model = getattr(qr, name)()
    try:
        getattr(model, method)(argument(corpus))
    except (TypeError, ValueError, IndexError, RuntimeError):
        return  # refused, or the meddling's own error passed on
    # read as the corpus stood when the call began
    assert model.doc_n == DOCUMENTS
    if name != "BM25F":
        assert model.dl == [2] * DOCUMENTS
        assert model.df == {"a": DOCUMENTS, "b": DOCUMENTS}
