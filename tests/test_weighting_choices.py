"""Counts weighting and the IDF choices against the dense reference, bit for
bit, on every class: the tables, every query path (exhaustive and pruned,
threads, subsets), and the settings themselves."""

import pickle
import random

import numpy as np
import pytest

import quillrank as qr
import dense_reference as ref
from dense_reference import assert_same, check_topk
from test_differential import (LARGE_COUNTS, check_scoring, check_scoring_fields, many_lengths_corpus, random_corpus,
                               random_queries)

WEIGHTINGS = ["presence", "counts"]
# The module's name of each IDF choice, and the reference's.
IDF_FORMULAS = {"default": "designed", "lucene": "lucene", "robertson": "robertson"}

# Ten documents: "a" in seven of them (Robertson's IDF is negative), "b"
# repeated in a few; an empty document; lengths that differ.
MAJORITY = [["a", "b", "b"], ["a"], ["a", "c", "a", "a"], [], ["a", "b"], ["c", "d", "d", "d", "d"],
            ["a", "e"], ["a", "b", "b", "b", "b", "b"], ["e", "e"], ["a"]]
CORPORA = {
    "majority": MAJORITY,
    "large counts": LARGE_COUNTS,
    "empty docs": [[], []],
    "random": random_corpus(random.Random(31), 60),
    # columns longer than a block of postings, for the pruned top-k
    "blocks": random_corpus(random.Random(32), 400),
}

PARAMS = {
    "TFIDF": [{}],
    "BM25": [{}, {"k": 1.2, "b": 1.0}, {"k": 0.0}],
    "BM11": [{}],
    "BM15": [{}, {"k": -1.0}],
    "BM25L": [{}, {"delta": 0.0, "b": 1.0}],
    "BM25Plus": [{}, {"k": 0.9, "b": 0.4, "delta": 0.5}],
    "BM25T": [{}, {"k": 2.0, "eps": 0.01}, {"k": 2.5, "b": 0.3, "eps": 0.001, "max_iter": 1000}],
}
SINGLE_FIELD = [(name, params) for name, listed in PARAMS.items() for params in listed]


def fitted(name, corpus, params, weighting, idf_formula, before_fit=True):
    m = getattr(qr, name)()
    if before_fit:
        m.weighting = weighting
        m.idf_formula = idf_formula
        m.set_model(corpus, **params)
    else:
        m.set_model(corpus, **params)
        m.weighting = weighting
        m.idf_formula = idf_formula
    return m


def check_tables(m, expected, names):
    for attr in names:
        assert_same(getattr(m, attr), expected[attr], attr)


def check_threads_and_subsets(m, expected, queries):
    scores = m.score(queries, threads=2).tolist()
    assert_same(scores, ref.get_scores(m.doc_n, expected["tf"], expected["idf"], queries), "score with threads")
    rng = random.Random(m.doc_n)
    subset = sorted(rng.sample(range(m.doc_n), m.doc_n // 2))
    for k in sorted({1, 3, m.doc_n}):
        kept = min(k, len(subset))
        found_scores, found = m.search(queries, k, threads=2, subset=np.array(subset, dtype=np.int64))
        for q in range(len(queries)):
            among = [scores[q][d] for d in subset]
            check_topk(among, found_scores[q].tolist(), [subset.index(d) for d in found[q].tolist()], kept)


@pytest.mark.parametrize("idf_formula", list(IDF_FORMULAS))
@pytest.mark.parametrize("weighting", WEIGHTINGS)
@pytest.mark.parametrize("corpus", list(CORPORA))
@pytest.mark.parametrize("name, params", SINGLE_FIELD, ids=[f"{n}-{p}" for n, p in SINGLE_FIELD])
def test_single_field_models(name, params, corpus, weighting, idf_formula):
    corpus = CORPORA[corpus]
    expected = ref.fit(name, corpus, params, weighting, IDF_FORMULAS[idf_formula])
    m = fitted(name, corpus, params, weighting, idf_formula)
    assert (m.weighting, m.idf_formula) == (weighting, idf_formula)
    check_tables(m, expected, ["doc_n", "dl", "avgdl", "freq", "df", "idf", "tf"] +
                 (["optk_set"] if name == "BM25T" else []))
    # Repeated query tokens, tokens absent from the corpus, empty queries.
    queries = random_queries(random.Random(len(corpus))) + [["a", "b", "d"], ["e", "a"]]
    check_scoring(m, expected["tf"], expected["idf"], queries)
    if m.doc_n:
        check_threads_and_subsets(m, expected, queries)


FIELD_CORPORA = {
    "worked": [[["x"], ["y"]], [["x", "z"], ["y", "y", "z"]]],
    "majority": [[doc[:1] for doc in MAJORITY], MAJORITY],
    "random": [random_corpus(random.Random(41 + field), 25) for field in range(3)],
}
FIELD_PARAMS = [{}, {"k": 0.9, "b": [0.3, 1.0, 0.0], "w": [2.0, 0.5]}]


@pytest.mark.parametrize("idf_formula", list(IDF_FORMULAS))
@pytest.mark.parametrize("weighting", WEIGHTINGS)
@pytest.mark.parametrize("corpus", list(FIELD_CORPORA))
@pytest.mark.parametrize("params", FIELD_PARAMS, ids=str)
def test_field_model(params, corpus, weighting, idf_formula):
    corpus = FIELD_CORPORA[corpus]
    expected = ref.fit("BM25F", corpus, params, weighting, IDF_FORMULAS[idf_formula])
    m = fitted("BM25F", corpus, params, weighting, idf_formula)
    check_tables(m, expected, ["doc_n", "field_dl", "field_avgdl", "field_freq", "total_df", "idf", "tf"])
    queries = random_queries(random.Random(3)) + [["x", "y", "y"], ["a", "b", "d"]]
    check_scoring_fields(m, expected, queries)
    check_threads_and_subsets(m, expected, queries)


# Assigned after the fit, each setting recomputes what it changes from the
# statistics the model holds, as a fit with it would have.
@pytest.mark.parametrize("name, corpus", [("BM25", MAJORITY), ("TFIDF", MAJORITY), ("BM25T", MAJORITY),
                                          ("BM25F", FIELD_CORPORA["majority"])])
def test_settings_assigned_on_a_fitted_model_reweigh(name, corpus):
    for weighting, idf_formula in [("counts", "robertson"), ("presence", "lucene"), ("counts", "default"),
                                   ("presence", "default")]:
        m = fitted(name, corpus, {}, weighting, idf_formula, before_fit=False)
        expected = ref.fit(name, corpus, {}, weighting, IDF_FORMULAS[idf_formula])
        check_tables(m, expected, ["idf", "tf"] + (["optk_set"] if name == "BM25T" else []))


def test_set_idf_and_set_tf_read_the_settings():
    m = qr.BM25()
    m.set_model(MAJORITY)
    m.tf = m.tf  # tables assigned by hand: the settings no longer reweigh on their own
    m.weighting = "counts"
    m.idf_formula = "lucene"
    assert_same(m.tf, ref.fit("BM25", MAJORITY)["tf"], "tf kept")
    m.set_tf(1.5, 0.75)
    m.set_idf()
    expected = ref.fit("BM25", MAJORITY, weighting="counts", idf="lucene")
    check_tables(m, expected, ["idf", "tf"])


# set_tf rebuilds the columns of df's terms and keeps the others: columns
# with repeated tokens on either side.
@pytest.mark.parametrize("kept", ["assigned by hand", "fitted with repeats"])
def test_set_tf_keeps_the_columns_outside_df(kept):
    expected = ref.fit("BM25", MAJORITY, weighting="counts")
    m = qr.BM25()
    m.weighting = "counts"
    m.set_model(MAJORITY)
    if kept == "assigned by hand":
        extra = {"zz": [float(d % 3) - 0.5 for d in range(m.doc_n)]}
        m.tf = dict(m.tf, **extra)
        expected["tf"].update(extra)
    else:
        m.df = {"a": expected["df"]["a"]}
    m.set_tf(1.5, 0.75)
    assert_same(m.tf, expected["tf"], "tf")
    queries = [["a", "b", "zz"], ["d", "b"]]
    check_scoring(m, expected["tf"], expected["idf"], queries)


@pytest.mark.parametrize("setting, value", [("weighting", "count"), ("weighting", ""),
                                            ("idf_formula", "designed"), ("idf_formula", "BM25")])
def test_unknown_choices_are_refused(setting, value):
    m = qr.BM25()
    m.set_model(MAJORITY)
    before = m.tf
    with pytest.raises(ValueError, match="'presence' or 'counts'" if setting == "weighting"
                       else "'default', 'lucene' or 'robertson'"):
        setattr(m, setting, value)
    assert getattr(m, setting) == ("presence" if setting == "weighting" else "default")
    assert_same(m.tf, before, "tf")


def test_new_models_weigh_presence_with_the_designed_idf():
    for name in ref.OWN_ATTRIBUTES:
        m = getattr(qr, name)()
        assert (m.weighting, m.idf_formula) == ("presence", "default")


def read_back(m, how, tmp_path):
    if how == "pickle":
        return pickle.loads(pickle.dumps(m))
    m.save(tmp_path / "model.qrm")
    return qr.load(tmp_path / "model.qrm", mmap=how == "mapped")


PERSISTED = [("BM25", MAJORITY), ("TFIDF", MAJORITY), ("BM25T", MAJORITY), ("BM25L", CORPORA["blocks"]),
             ("BM25F", FIELD_CORPORA["random"]),
             # counts beyond a code byte; more document weights than a file has classes for
             ("BM25", LARGE_COUNTS), ("BM25Plus", many_lengths_corpus(random.Random(33), 300))]


# The settings travel with the model, and so do the tables they made: a
# model read back scores as the one written and reweighs by the same
# settings after an update.
@pytest.mark.parametrize("how", ["file", "mapped", "pickle"])
@pytest.mark.parametrize("weighting, idf_formula", [("counts", "default"), ("counts", "robertson"),
                                                    ("presence", "lucene")])
@pytest.mark.parametrize("name, corpus", PERSISTED, ids=[name for name, _ in PERSISTED[:5]] + ["BM25-large-counts",
                                                                                           "BM25Plus-many-lengths"])
def test_settings_and_tables_survive_files_and_pickling(name, corpus, weighting, idf_formula, how, tmp_path):
    expected = ref.fit(name, corpus, {}, weighting, IDF_FORMULAS[idf_formula])
    back = read_back(fitted(name, corpus, {}, weighting, idf_formula), how, tmp_path)
    queries = random_queries(random.Random(5)) + [["a", "b", "d"], ["x", "b", "b"]]
    if name == "BM25F":
        check_scoring_fields(back, expected, queries)
    else:
        check_scoring(back, expected["tf"], expected["idf"], queries)
    assert (back.weighting, back.idf_formula) == (weighting, idf_formula)
    check_tables(back, expected, ["idf", "tf"] + (["optk_set"] if name == "BM25T" else []))
    # Switching back to the designed settings reweighs from the statistics read.
    back.weighting = "presence"
    back.idf_formula = "default"
    check_tables(back, ref.fit(name, corpus), ["idf", "tf"])


def test_a_default_model_is_written_as_before_the_settings():
    # 'FORM' holds only the bits of how df and tf are stored.
    m = qr.BM25()
    m.set_model(MAJORITY)
    changed = qr.BM25()
    changed.weighting = "counts"
    changed.set_model(MAJORITY)
    changed.weighting = "presence"
    assert pickle.dumps(changed) == pickle.dumps(m)
    assert pickle.loads(pickle.dumps(m)).weighting == "presence"


@pytest.mark.parametrize("name", ["BM25", "TFIDF", "BM25T", "BM25F"])
@pytest.mark.parametrize("setting, value", [("weighting", "counts"), ("idf_formula", "lucene")])
def test_the_dictionary_files_refuse_the_settings(name, setting, value, files):
    m = getattr(qr, name)()
    m.set_model(FIELD_CORPORA["worked"] if name == "BM25F" else MAJORITY)
    setattr(m, setting, value)
    with pytest.raises(ValueError, match="save_model writes the dictionary format, which cannot hold"):
        m.save_model(str(files / "model.pkl"))
    assert list(files.iterdir()) == []
