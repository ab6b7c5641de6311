"""The module against the dense reference, bit for bit, on seeded random data."""

import pickle
import random

import pytest

import quillrank as qr
import dense_reference as ref
from dense_reference import assert_same, check_topk

# Case variants, non-ASCII, an inner blank and the empty token are all terms.
VOCAB = ["a", "b", "c", "d", "e", "A", "ä", "日本", "a b", ""]
ABSENT = ["zz", "B", "日"]


def random_corpus(rng, docs):
    corpus = []
    for _ in range(docs):
        length = rng.choice([0, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13])
        # a small per-document pool makes repeated tokens common
        pool = rng.sample(VOCAB, rng.randint(1, 4))
        corpus.append([rng.choice(pool) for _ in range(length)])
    return corpus


def random_queries(rng):
    queries = [[], [rng.choice(ABSENT)]]
    for _ in range(4):
        q = [rng.choice(VOCAB + ABSENT) for _ in range(rng.randint(1, 5))]
        queries.append(q + q[:1])   # a repeated token
    return queries


# Counts from 255 on are stored apart from the small ones: both sides of the edge.
LARGE_COUNTS = [["a"] * 300 + ["b"] * 255 + ["c"] * 254, ["b", "a"] * 256, ["c"]]


def many_lengths_corpus(rng, lengths, short_documents=0):
    """One document of each length, then short ones: more distinct weights
    than a fitted column has classes for, so the rarest are read by
    document once the corpus is large enough to be classed."""
    corpus = []
    for length in list(range(lengths)) + [rng.randint(0, 3) for _ in range(short_documents)]:
        pool = rng.sample(VOCAB, rng.randint(1, 4))
        corpus.append([rng.choice(pool) for _ in range(length)])
    return corpus


CORPORA = [[], [[]], [[], [], []], [["a"]], [["a", "b", "a"], ["b"]], LARGE_COUNTS] + [
    random_corpus(random.Random(seed), docs) for seed, docs in
    [(1, 2), (2, 5), (3, 8), (4, 12), (5, 17), (6, 30)]
] + [many_lengths_corpus(random.Random(7), 270)]
CORPUS_IDS = ["empty", "one empty doc", "empty docs", "one token", "worked", "large counts"] + [
    f"seed{s}" for s in range(1, 7)] + ["many lengths"]

SINGLE_FIELD_PARAMS = [
    ("TFIDF", {}),
    ("BM25", {}), ("BM25", {"k": 0.0}), ("BM25", {"b": 0.0}), ("BM25", {"b": 1.0}),
    ("BM25", {"k": 0.0, "b": 1.0}), ("BM25", {"k": -1.0, "b": 0.3}), ("BM25", {"k": 1.2, "b": 0.3}),
    ("BM11", {}), ("BM11", {"k": 0.0}), ("BM11", {"k": -1.0}),
    ("BM15", {}), ("BM15", {"k": 0.0}), ("BM15", {"k": -1.0}),
    ("BM25L", {}), ("BM25L", {"delta": 0.0}), ("BM25L", {"k": 0.0, "b": 1.0}),
    ("BM25L", {"b": 0.0, "delta": 0.0}), ("BM25L", {"k": 0.0, "delta": 0.0}),
    ("BM25L", {"k": 1.2, "b": 0.3, "delta": 0.7}),
    ("BM25Plus", {}), ("BM25Plus", {"delta": 0.0}), ("BM25Plus", {"k": 0.0, "b": 1.0}),
    ("BM25Plus", {"b": 0.0, "delta": 0.0}), ("BM25Plus", {"k": 0.0, "delta": 0.0}),
    ("BM25Plus", {"k": 1.2, "b": 0.3, "delta": 0.7}),
    ("BM25T", {}), ("BM25T", {"max_iter": 0}), ("BM25T", {"k": 0.0}), ("BM25T", {"b": 1.0}),
    ("BM25T", {"b": 0.0, "k": 3.0, "eps": 0.001}), ("BM25T", {"k": 2.0, "eps": 0.01}),
    ("BM25T", {"k": 2.5, "b": 0.3, "eps": 0.001, "max_iter": 1000}),
    # no positive tolerance: the search runs into zero derivatives
    ("BM25T", {"k": 0.5, "eps": 0.0, "max_iter": 4}), ("BM25T", {"k": 1.1, "eps": -1.0, "max_iter": 6}),
]
SET_TF_ORDER = {
    "BM25": ["k", "b"], "BM11": ["k"], "BM15": ["k"], "BM25L": ["k", "b", "delta"],
    "BM25Plus": ["k", "b", "delta"], "BM25T": ["k", "b", "eps", "max_iter"],
}


def mapped(m, tmp_path):
    """The model saved, then mapped: it scores from the file."""
    m.save(tmp_path / "model.qrm")
    return qr.load(tmp_path / "model.qrm", mmap=True)


def loaded(m, tmp_path):
    """The model saved, then read whole."""
    m.save(tmp_path / "model.qrm")
    return qr.load(tmp_path / "model.qrm")


def check_scoring(m, tf, idf, queries):
    doc_n = m.doc_n
    scores = m.get_scores(queries)
    assert_same(scores, ref.get_scores(doc_n, tf, idf, queries), "scores")
    docs = [f"document {i}" for i in range(doc_n)]
    for n in sorted({0, 1 if doc_n else 0, doc_n // 2, doc_n}):
        top_scores, top_indices = m.get_topk(queries, n)
        assert len(top_scores) == len(top_indices) == len(queries)
        for q in range(len(queries)):
            check_topk(scores[q], top_scores[q], top_indices[q], n)
        top_docs = m.get_topk_docs(queries, docs, n)
        for q in range(len(queries)):
            indices = [docs.index(d) for d in top_docs[q]]
            check_topk(scores[q], [scores[q][i] for i in indices], indices, n)
        searched_scores, searched_indices = m.search(queries, n)
        for q in range(len(queries)):
            check_topk(scores[q], searched_scores[q].tolist(), searched_indices[q].tolist(), n)


@pytest.mark.parametrize("corpus", CORPORA, ids=CORPUS_IDS)
def test_statistics(corpus):
    m = qr.Base()
    m.init(corpus)
    m.set_idf()
    expected = ref.init(corpus)
    for name, value in expected.items():
        assert_same(getattr(m, name), value, name)
    assert_same(m.idf, ref.base_idf(expected["doc_n"], expected["df"]), "idf")
    check_scoring(m, {}, m.idf, random_queries(random.Random(len(corpus))))


@pytest.mark.parametrize("corpus", CORPORA, ids=CORPUS_IDS)
@pytest.mark.parametrize("name, params", SINGLE_FIELD_PARAMS,
                         ids=[f"{n}-{p}" for n, p in SINGLE_FIELD_PARAMS])
def test_single_field_models(name, params, corpus, tmp_path):
    expected = ref.fit(name, corpus, params)
    m = getattr(qr, name)()
    m.set_model(corpus, **params)
    for attr in ["doc_n", "dl", "avgdl", "freq", "df", "idf", "tf"] + list(ref.DEFAULTS[name]):
        assert_same(getattr(m, attr), expected[attr], attr)
    if name == "BM25T":
        assert_same(m.optk_set, expected["optk_set"], "optk_set")
    queries = random_queries(random.Random(len(corpus)))
    check_scoring(m, expected["tf"], expected["idf"], queries)
    check_scoring(mapped(m, tmp_path), expected["tf"], expected["idf"], queries)

    # set_tf rerun on a model fitted with the defaults
    if name in SET_TF_ORDER:
        full = dict(ref.DEFAULTS[name], **params)
        m = getattr(qr, name)()
        m.set_model(corpus)
        m.set_tf(*[full[p] for p in SET_TF_ORDER[name]])
        assert_same(m.tf, expected["tf"], "tf after set_tf")
        if name == "BM25T":
            assert_same(m.optk_set, expected["optk_set"], "optk_set after set_tf")


# Enough documents that fitted columns read their weights by class: with
# more distinct lengths than there are classes, and with a few (as most
# corpora have), which the classing counts in narrower numbers.
CLASSED_CORPORA = {"more lengths than classes": many_lengths_corpus(random.Random(8), 300, short_documents=140_000),
                   "few lengths": many_lengths_corpus(random.Random(10), 12, short_documents=140_000)}


# Under counts weighting the postings of a count other than 1 weigh by
# length class and count besides.
@pytest.mark.parametrize("corpus", list(CLASSED_CORPORA))
@pytest.mark.parametrize("weighting", ["presence", "counts"])
@pytest.mark.parametrize("name, params", [("BM25", {}), ("BM25L", {}), ("TFIDF", {})])
def test_models_large_enough_for_weight_classes(name, params, weighting, corpus, tmp_path):
    corpus = CLASSED_CORPORA[corpus]
    expected = ref.fit(name, corpus, params, weighting)
    m = getattr(qr, name)()
    m.weighting = weighting
    m.set_model(corpus, **params)
    assert_same(m.tf, expected["tf"], "tf")
    queries = random_queries(random.Random(9))
    expected_scores = ref.get_scores(m.doc_n, expected["tf"], expected["idf"], queries)
    for model in (m, mapped(m, tmp_path), loaded(m, tmp_path)):
        assert_same(model.get_scores(queries), expected_scores, "scores")
        top_scores, top_indices = model.get_topk(queries, 10)
        searched_scores, searched_indices = model.search(queries, 10)
        for q, scores in enumerate(expected_scores):
            check_topk(scores, top_scores[q], top_indices[q], 10)
            check_topk(scores, searched_scores[q].tolist(), searched_indices[q].tolist(), 10)


READ_BACK = {"file": loaded, "pickle": lambda m, _: pickle.loads(pickle.dumps(m))}
# Assigned to a model read back: freq lists other than the fitted ones, and
# tf columns whose documents are not freq's.
ASSIGNED = {"freq": lambda doc_n: [{"b": 3, "zz": 1}] * doc_n,
            "tf": lambda doc_n: {"a": [0.5] * doc_n, "c": [2.0 if d % 3 else -0.0 for d in range(doc_n)]}}


# A model read back holds the freq lists once, shared with the tf columns
# whose documents are the same, as a fitted model does: assigning either
# table must leave the other as it was.
@pytest.mark.parametrize("weighting", ["presence", "counts"])
@pytest.mark.parametrize("how", list(READ_BACK))
@pytest.mark.parametrize("assigned", list(ASSIGNED))
@pytest.mark.parametrize("name", ["TFIDF", "BM25", "BM25L", "BM25T"])
def test_a_model_read_back_keeps_freq_and_tf_apart(name, assigned, how, weighting, tmp_path):
    corpus = random_corpus(random.Random(12), 40)
    expected = ref.fit(name, corpus, {}, weighting)
    m = getattr(qr, name)()
    m.weighting = weighting
    m.set_model(corpus)
    back = READ_BACK[how](m, tmp_path)
    queries = random_queries(random.Random(13))
    check_scoring(back, expected["tf"], expected["idf"], queries)
    value = ASSIGNED[assigned](back.doc_n)
    setattr(back, assigned, value)
    assert_same(getattr(back, assigned), value, assigned)
    if assigned == "freq":
        assert_same(back.tf, expected["tf"], "tf")
        check_scoring(back, expected["tf"], expected["idf"], queries)
    else:
        assert_same(back.freq, expected["freq"], "freq")
        check_scoring(back, value, expected["idf"], queries)
    # The model it came from is untouched as well.
    check_scoring(m, expected["tf"], expected["idf"], queries)


def random_fields(rng, fields, docs):
    return [random_corpus(rng, docs) for _ in range(fields)]


FIELD_CORPORA = [
    [[["x"]]],
    [[[], []], [["x"], []]],
    [[["x"], ["y"]], [["x", "z"], ["y", "y", "z"]]],
] + [random_fields(random.Random(100 + seed), fields, docs)
     for seed, fields, docs in [(1, 1, 6), (2, 2, 5), (3, 3, 9), (4, 2, 14), (5, 4, 3)]]
FIELD_IDS = ["one doc", "empty fields", "worked"] + [f"seed{s}" for s in range(1, 6)]

FIELD_PARAMS = [
    {}, {"k": 0.0}, {"b": [0.0, 1.0]}, {"b": [1.0, 1.0, 1.0, 1.0], "w": [2.0, 0.5]},
    {"k": 0.9, "b": [0.3], "w": []}, {"k": 2.0, "b": [0.5, 0.5, 0.0], "w": [0.0, 1.0, -1.0]},
]


@pytest.mark.parametrize("corpus", FIELD_CORPORA, ids=FIELD_IDS)
@pytest.mark.parametrize("params", FIELD_PARAMS, ids=[str(p) for p in FIELD_PARAMS])
def test_field_model(params, corpus, tmp_path):
    expected = ref.fit("BM25F", corpus, params)
    m = qr.BM25F()
    m.set_model(corpus, **params)
    for attr, value in expected.items():
        assert_same(getattr(m, attr), value, attr)
    queries = random_queries(random.Random(len(corpus[0])))
    check_scoring_fields(m, expected, queries)
    check_scoring_fields(mapped(m, tmp_path), expected, queries)

    # set_tf rerun on the fitted statistics with every field
    m = qr.BM25F()
    m.set_model(corpus)
    m.set_tf(len(corpus), expected["k"], expected["b"], expected["w"])
    assert_same(m.tf, expected["tf"], "tf after set_tf")


def check_scoring_fields(m, expected, queries):
    scores = m.get_scores(queries)
    assert_same(scores, ref.get_scores(m.doc_n, expected["tf"], expected["idf"], queries), "scores")
    docs = [{"id": str(i)} for i in range(m.doc_n)]
    for n in sorted({0, m.doc_n // 2, m.doc_n}):
        top_scores, top_indices = m.get_topk(queries, n)
        top_docs = m.get_topk_docs(queries, docs, n)
        for q in range(len(queries)):
            check_topk(scores[q], top_scores[q], top_indices[q], n)
            indices = [int(d["id"]) for d in top_docs[q]]
            check_topk(scores[q], [scores[q][i] for i in indices], indices, n)


OPTK_GRID = {
    "k": [0.5, 1.0, 1.0 + 2.0**-20, 1.2, 1.5, 2.0, 3.0, 10.0, 1e6, float("inf"), float("nan")],
    "sum_log_c": [-2.0, -0.5, 0.0, 0.2, 0.3, 1.5, 4.0, float("-inf")],
    "eps": [0.05, 0.01, 0.001, 0.0, -1.0],
    "max_iter": [0, 1, 3, 100],
}


@pytest.mark.parametrize("df", [1.0, 2.0, 3.0, 5.0, None], ids=lambda d: f"df={d}")
def test_optimal_k_search(df):
    m = qr.BM25T()
    m.df = {} if df is None else {"w": df}
    mismatches = []
    for k in OPTK_GRID["k"]:
        for sum_log_c in OPTK_GRID["sum_log_c"]:
            for eps in OPTK_GRID["eps"]:
                for max_iter in OPTK_GRID["max_iter"]:
                    got = m.compute_optimal_k("w", k, sum_log_c, eps, max_iter)
                    want = ref.compute_optimal_k(m.df, "w", k, sum_log_c, eps, max_iter)
                    if ref.canon(got) != ref.canon(want):
                        mismatches.append((k, sum_log_c, eps, max_iter, got, want))
    assert not mismatches, mismatches[:5]
