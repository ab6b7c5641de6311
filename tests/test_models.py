import math

import pytest

import quillrank as qr
import dense_reference as ref
from dense_reference import assert_same, check_topk, snapshot

TOO_LARGE = "Parameter 'n' exceeds the document length."
SINGLE_FIELD = ["TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T"]
WORKED = [["a", "b", "a"], ["b"]]
AVERAGE_LENGTH = [["a", "b"], ["b", "c"]]
FIELDS = [[["x"], ["y"]], [["x", "z"], ["y", "y", "z"]]]


def fitted(name, corpus, **params):
    m = getattr(qr, name)()
    m.set_model(corpus, **params)
    return m


def assert_close(actual, expected):
    """Nested dicts and lists of floats to 1e-6, NaN matching NaN."""
    if isinstance(expected, dict):
        assert actual.keys() == expected.keys()
        for key in expected:
            assert_close(actual[key], expected[key])
    elif isinstance(expected, list):
        assert len(actual) == len(expected)
        for a, e in zip(actual, expected):
            assert_close(a, e)
    elif isinstance(expected, float) and math.isnan(expected):
        assert math.isnan(actual)
    else:
        assert actual == pytest.approx(expected, abs=1e-6)


# ------------------------------------------------------------ worked values

@pytest.mark.parametrize("name, corpus, params, tables", [
    ("BM25", WORKED, {}, {
        "idf": {"a": 0.693147, "b": 0.182322},
        "tf": {"a": [0.816327, 0.0], "b": [0.816327, 1.290323]}}),
    ("BM11", WORKED, {"k": 1.5}, {
        "idf": {"a": 0.693147, "b": 0.182322},
        "tf": {"a": [0.769231, 0.0], "b": [0.769231, 1.428571]}}),
    ("BM15", WORKED, {}, {"tf": {"a": [1.0, 0.0], "b": [1.0, 1.0]}}),
    ("TFIDF", WORKED, {}, {
        "idf": {"a": 0.0, "b": -0.405465},
        "tf": {"a": [1 / 3, 0.0], "b": [1 / 3, 1.0]}}),
    ("TFIDF", [["p", "q", "p"]], {}, {"idf": {"p": -0.693147, "q": -0.693147}}),
    # documents of average length: norm 1 for every b
    ("BM25L", AVERAGE_LENGTH, {}, {
        "tf": {"a": [1.428571, 1.0], "b": [1.428571, 1.428571], "c": [1.0, 1.428571]}}),
    ("BM25Plus", AVERAGE_LENGTH, {}, {
        "tf": {"a": [2.0, 1.0], "b": [2.0, 2.0], "c": [1.0, 2.0]}}),
    ("BM25L", AVERAGE_LENGTH, {"delta": 0.0}, {"tf": {"a": [1.0, 0.0]}}),
    ("BM25Plus", AVERAGE_LENGTH, {"delta": 0.25}, {"tf": {"a": [1.25, 0.25]}}),
    # a document without the term weighs delta (k + 1) / (delta + k)
    ("BM25L", WORKED, {"k": 2.0, "delta": 0.5}, {"tf": {"a": [1.140845, 0.6]}}),
])
def test_worked_weights(name, corpus, params, tables):
    m = fitted(name, corpus, **params)
    for attr, expected in tables.items():
        actual = getattr(m, attr)
        if attr == "tf" and set(expected) != set(actual):
            actual = {t: actual[t] for t in expected}
        assert_close(actual, expected)


@pytest.mark.parametrize("name, queries, scores", [
    ("BM25", [["a"], ["b", "b"]], [[0.565834, 0.0], [0.297668, 0.470507]]),
    ("TFIDF", [["b"]], [[-0.135155, -0.405465]]),
])
def test_worked_scores(name, queries, scores):
    assert_close(fitted(name, WORKED).get_scores(queries), scores)


@pytest.mark.parametrize("word, k, sum_log_c, eps, expected", [
    ("two", 1.5, 0.0, 0.05, 0.552737),
    ("one", 1.2, 0.0, 0.05, 1.093736),
    ("one", 2.0, 0.2, 0.01, 1.484232),
    # target above g(1.5): the search keeps the starting value
    ("one", 1.5, 0.3, 0.05, 1.5),
])
def test_compute_optimal_k_worked_values(word, k, sum_log_c, eps, expected):
    m = qr.BM25T()
    m.df = {"one": 1.0, "two": 2.0}
    before = snapshot(m)
    got = m.compute_optimal_k(word, k, sum_log_c, eps, 100)
    assert got == pytest.approx(expected, abs=1e-6)
    assert ref.bits(got) == ref.bits(
        ref.compute_optimal_k(m.df, word, k, sum_log_c, eps, 100))
    assert snapshot(m) == before


@pytest.mark.parametrize("word, k, sum_log_c, eps, max_iter, expected", [
    ("absent", 1.5, 0.0, 0.05, 100, 1.5),   # df 0: infinite target
    ("one", 2.0, 0.2, 0.01, 0, 2.0),        # no iteration at all
    ("one", 0.8, 0.0, 0.05, 100, 0.8),      # k <= 1 stops at once
])
def test_compute_optimal_k_keeps_start(word, k, sum_log_c, eps, max_iter, expected):
    m = qr.BM25T()
    m.df = {"one": 1.0}
    assert m.compute_optimal_k(word, k, sum_log_c, eps, max_iter) == expected
    assert m.df == {"one": 1.0}


def test_bm25f_worked_example(field_corpus):
    m = fitted("BM25F", field_corpus)
    assert m.field_dl == [[1, 1], [2, 3]]
    assert_same(m.field_avgdl, [1.0, 2.5])
    assert_same(m.total_df, {"x": 2.0, "y": 2.0, "z": 1.0})
    assert m.doc_n == 2
    assert_close(m.tf, {"x": [1.839378, 0.0], "y": [0.0, 1.801619],
                        "z": [1.098901, 0.917431]})
    assert_close(m.idf, {"x": 0.182322, "y": 0.182322, "z": 0.693147})
    assert_close(m.get_scores([["x", "z"]]), [[1.097059, 0.635915]])
    docs = [{"title": "x", "body": "x z"}, {"title": "y", "body": "y y z"}]
    assert m.get_topk_docs([["x", "z"], ["y"]], docs, 2) == [
        [docs[0], docs[1]], [docs[1], docs[0]]]
    assert m.get_topk([["x", "z"]], 2) == (m.get_scores([["x", "z"]]), [[0, 1]])


# -------------------------------------------------------- presence, not counts

@pytest.mark.parametrize("name", SINGLE_FIELD)
def test_repeated_tokens_weigh_as_one_occurrence(name):
    repeated = fitted(name, [["a", "a", "a", "b"], ["a", "b", "c", "d"], ["c"]])
    once = fitted(name, [["a", "e", "f", "b"], ["a", "b", "c", "d"], ["c"]])
    for attr in ("tf", "idf"):
        for token in ("a", "b", "c"):
            assert_same(getattr(repeated, attr)[token], getattr(once, attr)[token], attr)


def test_bm25f_repeated_tokens_weigh_as_one_occurrence():
    repeated = fitted("BM25F", [[["x", "x"], ["y"]], [["z"], ["x", "x", "x"]]])
    once = fitted("BM25F", [[["x", "q"], ["y"]], [["z"], ["x", "r", "s"]]])
    assert_same(repeated.tf["x"], once.tf["x"])
    assert repeated.total_df["x"] == 2.0


def test_bm25f_total_df_counts_fields():
    m = fitted("BM25F", [[["t"], ["t"], ["t"]], [["u"], ["u"], []], [["t"], [], ["t", "u"]]])
    assert m.total_df == {"t": 2.0, "u": 2.0}


# ------------------------------------------------- parameters and set_tf

NEW_PARAMETERS = {
    "Base": {},
    "TFIDF": {},
    "BM25": {"k": 0.0, "b": 0.0},
    "BM11": {"k": 0.0},
    "BM15": {"k": 0.0},
    "BM25L": {"k": 0.0, "b": 0.0, "delta": 0.0},
    "BM25Plus": {"k": 0.0, "b": 0.0, "delta": 0.0},
    "BM25T": {"k": 0.0, "b": 0.0, "eps": 0.0, "max_iter": 0, "optk_set": {}},
    "BM25F": {"k": 0.0, "b": [], "w": [], "field_avgdl": [], "field_dl": [],
              "total_df": {}, "field_freq": []},
}


@pytest.mark.parametrize("name", list(NEW_PARAMETERS))
def test_new_objects_are_zero_or_empty(name):
    m = getattr(qr, name)()
    assert (m.doc_n, m.dl, m.df, m.idf, m.tf, m.freq) == (0, [], {}, {}, {}, [])
    assert ref.bits(m.avgdl) == ref.bits(0.0)
    for attr, zero in NEW_PARAMETERS[name].items():
        assert_same(getattr(m, attr), zero, attr)
        assert type(getattr(m, attr)) is type(zero)


OTHER_SET_TF = [
    ("BM25", (2.0, 0.5), {"k": 2.0, "b": 0.5}),
    ("BM11", (2.0,), {"k": 2.0}),
    # k = 0 gives the documents without the token NaN, which shows the new k
    ("BM15", (0.0,), {"k": 0.0}),
    ("BM25L", (2.0, 0.5, 0.25), {"k": 2.0, "b": 0.5, "delta": 0.25}),
    ("BM25Plus", (2.0, 0.5, 0.25), {"k": 2.0, "b": 0.5, "delta": 0.25}),
    ("BM25T", (2.0, 0.5, 0.01, 7), {"k": 2.0, "b": 0.5, "eps": 0.01, "max_iter": 7}),
]
CORPUS = [["a", "b", "a"], ["b"], ["c", "a", "d", "d"], ["b", "c"]]


@pytest.mark.parametrize("name, args, params", OTHER_SET_TF)
def test_set_tf_uses_its_arguments_and_stores_none(name, args, params):
    m = fitted(name, CORPUS)
    stored = {p: getattr(m, p) for p in params}
    idf = m.idf
    m.set_tf(*args)
    assert {p: getattr(m, p) for p in params} == stored
    assert_same(m.idf, idf, "idf")
    other = fitted(name, CORPUS, **params)
    assert_same(m.tf, other.tf, "tf")
    if name == "BM25T":
        assert_same(m.optk_set, other.optk_set, "optk_set")


# A fit's tf columns hold their documents in the very lists that freq holds.
@pytest.mark.parametrize("name", SINGLE_FIELD)
@pytest.mark.parametrize("assigned, value", [
    ("freq", [{"z": 2}, {}, {"a": 1}, {"b": 1, "c": 1}]),
    ("tf", {"z": [1.0, 2.0, 3.0, 4.0]}),
])
def test_fitted_tf_and_freq_stay_apart_when_one_is_assigned(name, assigned, value):
    m = fitted(name, CORPUS)
    before = snapshot(m)
    scores = m.get_scores([["a", "c"], ["b"]])
    setattr(m, assigned, value)
    assert_same(getattr(m, assigned), value, assigned)
    assert_same(snapshot(m, exclude=[assigned]), {k: v for k, v in before.items() if k != assigned}, "others")
    if assigned == "freq":
        assert_same(m.get_scores([["a", "c"], ["b"]]), scores, "scores")
    m.set_model(CORPUS)
    assert_same(snapshot(m), before, "refitted")


def test_bm25f_set_tf_rebuilds_instead_of_saturating_again(field_corpus):
    m = fitted("BM25F", field_corpus)
    tf = m.tf
    m.set_tf(2, 1.5, [0.75, 0.75], [3.0, 1.0])
    assert_same(m.tf, tf, "tf")
    m.set_tf(2, 2.0, [0.5, 0.25], [1.0, 2.0])
    assert (m.k, m.b, m.w) == (1.5, [0.75, 0.75], [3.0, 1.0])
    assert_same(m.tf, fitted("BM25F", field_corpus, k=2.0, b=[0.5, 0.25], w=[1.0, 2.0]).tf)


def test_bm25f_set_tf_on_fewer_fields_than_stored(field_corpus):
    m = fitted("BM25F", field_corpus)
    m.set_tf(1, 1.2, [0.5], [2.0])
    fs = ref.bm25f_stats(field_corpus)
    assert_same(m.tf, ref.bm25f_tf(fs, 1, 1.2, [0.5], [2.0]), "tf")


def test_tfidf_tables_recompute_from_current_statistics():
    m = qr.TFIDF()
    m.init(WORKED)
    m.set_idf()
    m.set_tf()
    assert snapshot(m) == snapshot(fitted("TFIDF", WORKED))
    m.dl = [1, 1]
    m.set_tf()
    assert m.tf == {"a": [1.0, 0.0], "b": [1.0, 1.0]}


@pytest.mark.parametrize("name, call, args", [
    ("TFIDF", "set_tf", (1.0, 0.5)),
    ("TFIDF", "set_model", (WORKED, 1.0, 0.5)),
    ("BM11", "set_tf", (1.0, 0.5)),
    ("BM11", "set_model", (WORKED, 1.0, 0.5)),
    ("BM15", "set_tf", (1.0, 0.5)),
    ("BM25L", "set_tf", (1.0, 0.5)),
    ("BM25Plus", "set_tf", (1.0, 0.5)),
    ("BM25T", "set_tf", (1.0, 0.5)),
    ("BM25F", "set_tf", (1.0, 0.5)),
    ("BM25F", "set_model", (WORKED, 1.0, 0.5)),
    ("BM25F", "get_topk_docs", ([["a"]], ["doc a", "doc b"], 1)),
])
def test_hidden_base_forms_are_refused(name, call, args):
    m = fitted(name, FIELDS if name == "BM25F" else WORKED)
    before = snapshot(m)
    with pytest.raises(TypeError):
        getattr(m, call)(*args)
    assert snapshot(m) == before


@pytest.mark.parametrize("name", ["TFIDF", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"])
def test_base_virtual_methods_do_nothing_on_classes_that_hide_them(name):
    m = fitted(name, FIELDS if name == "BM25F" else WORKED)
    before = snapshot(m)
    qr.Base.set_model(m, [["z", "z"], ["y"], ["x"]], 1.0, 1.0)
    qr.Base.set_tf(m, 2.0, 0.0)
    assert snapshot(m) == before


def test_base_virtual_methods_run_the_bm25_override():
    m = qr.BM25()
    qr.Base.set_model(m, WORKED, 2.0, 1.0)
    assert (m.k, m.b) == (2.0, 1.0)
    assert snapshot(m) == snapshot(fitted("BM25", WORKED, k=2.0, b=1.0))
    qr.Base.set_tf(m, 1.5, 0.75)
    assert (m.k, m.b) == (2.0, 1.0)
    assert_same(m.tf, fitted("BM25", WORKED).tf, "tf")


# ------------------------------------------------------------- NaN weights

NAN = math.nan
WITH_EMPTY = [["a"], [], ["a", "b"]]


@pytest.mark.parametrize("name, corpus, params, token, weights", [
    ("BM25", WORKED, {"k": 0.0}, "a", [1.0, NAN]),
    ("BM11", WORKED, {"k": 0.0}, "a", [1.0, NAN]),
    ("BM15", WORKED, {"k": 0.0}, "a", [1.0, NAN]),
    # an empty document with full length normalisation: norm 0
    ("BM11", WITH_EMPTY, {}, "b", [0.0, NAN, 0.625]),
    ("BM25", WITH_EMPTY, {"b": 1.0}, "b", [0.0, NAN, 0.625]),
    ("BM25L", WITH_EMPTY, {"b": 1.0}, "a", [5 / 3.5, NAN, 1.25]),
    ("BM25Plus", WITH_EMPTY, {"b": 1.0}, "b", [1.0, NAN, 1.625]),
    ("TFIDF", WITH_EMPTY, {}, "a", [1.0, NAN, 0.5]),
])
def test_zero_denominators_give_nan_weights(name, corpus, params, token, weights):
    assert_close(fitted(name, corpus, **params).tf[token], weights)


@pytest.mark.parametrize("name, corpus, query", [
    # empty documents: 0 / 0 in the weight of every token
    ("TFIDF", [["a", "b"], [], ["b"], ["c"], ["c"], []], ["b"]),
    ("BM11", [["a"], [], ["a", "b"], ["c", "c"], []], ["a", "b"]),
    ("BM25", [["a"], ["b"], ["a", "b"]], ["b", "zz"]),
])
def test_nan_scores_rank_after_numbers(name, corpus, query):
    params = {"k": 0.0} if name == "BM25" else {}
    m = fitted(name, corpus, **params)
    scores = m.get_scores([query])[0]
    assert any(math.isnan(s) for s in scores)
    assert any(not math.isnan(s) for s in scores)
    for n in range(m.doc_n + 1):
        top_scores, top_indices = m.get_topk([query], n)
        check_topk(scores, top_scores[0], top_indices[0], n)


# ------------------------------------------------------------------- BM25T

def test_bm25t_with_no_iterations_is_bm25_on_presence():
    m = fitted("BM25T", CORPUS, k=1.7, b=0.6, max_iter=0)
    assert m.optk_set == {t: 1.7 for t in m.df}
    assert_same(m.tf, fitted("BM25", CORPUS, k=1.7, b=0.6).tf, "tf")


def test_bm25t_keeps_k_at_most_one():
    m = fitted("BM25T", CORPUS, k=0.9)
    assert m.optk_set == {t: 0.9 for t in m.df}


def test_bm25t_stored_optimal_k_is_the_search_result():
    m = fitted("BM25T", CORPUS, k=2.0, b=0.5, eps=0.01, max_iter=50)
    assert m.optk_set.keys() == m.df.keys()
    st = ref.init(CORPUS)
    for token, optk in m.optk_set.items():
        sum_log_c = ref.bm25t_sum_log_c(st, token, 0.5)
        assert ref.bits(m.compute_optimal_k(token, 2.0, sum_log_c, 0.01, 50)) == ref.bits(optk)
    # at least one term moved away from the start, or the check shows little
    assert any(v != 2.0 for v in m.optk_set.values())


# ------------------------------------------------------------------- BM25F

@pytest.mark.parametrize("corpus, params, b, w", [
    ([[["x"]], [["y"]], [["z"]]], {}, [0.75, 0.75, 0.75], [3.0, 1.0, 1.0]),
    ([[["x"]]], {}, [0.75], [3.0]),
    ([[["x"]], [["y"]]], {"b": [0.1, 0.2, 0.3, 0.4]}, [0.1, 0.2], [3.0, 1.0]),
    ([[["x"]], [["y"]], [["z"]]], {"b": [0.5], "w": []}, [0.5, 0.75, 0.75], [1.0, 1.0, 1.0]),
])
def test_bm25f_adjusts_b_and_w_to_the_field_count(corpus, params, b, w):
    m = fitted("BM25F", corpus, **params)
    assert (m.k, m.b, m.w) == (params.get("k", 1.5), b, w)
    assert_same(m.tf, ref.fit("BM25F", corpus, params)["tf"], "tf")


def test_bm25f_leaves_single_field_scratch_tables_empty(field_corpus):
    m = fitted("BM25F", field_corpus)
    assert (m.df, m.freq, m.dl, m.doc_n) == ({}, [], [], 2)
    assert ref.bits(m.avgdl) == ref.bits(0.0)
    assert m.field_freq == [[{"x": 1}, {"y": 1}], [{"x": 1, "z": 1}, {"y": 2, "z": 1}]]


def test_bm25f_topk_docs(field_corpus):
    m = fitted("BM25F", field_corpus)
    docs = [{"t": "x", "b": "x z"}, {"t": "y", "b": "y y z"}]
    assert m.get_topk_docs([["z"]], docs, 2) == [[docs[0], docs[1]]]
    assert m.get_topk_docs([["z"], []], docs, 0) == [[], []]
    assert m.get_topk_docs([], docs, 2) == []
    with pytest.raises(IndexError) as e:
        m.get_topk_docs([["z"]], docs, 3)
    assert str(e.value) == TOO_LARGE
    with pytest.raises(IndexError) as e:
        m.get_topk_docs([], docs)
    assert str(e.value) == TOO_LARGE


def test_bm25f_short_docs_list_fails_like_the_base_form(field_corpus, x_model):
    with pytest.raises(ValueError) as base_error:
        x_model.get_topk_docs([["x"]], ["d0", "d1"], 3)
    assert (base_error.type, str(base_error.value)) == (
        ValueError, "docs holds 2 documents but the model ranks doc_n = 3")
    m = fitted("BM25F", field_corpus)
    with pytest.raises(ValueError) as field_error:
        m.get_topk_docs([["z"]], [{"t": "x"}], 2)
    assert (field_error.type, str(field_error.value)) == (
        ValueError, "docs holds 1 documents but the model ranks doc_n = 2")


@pytest.mark.parametrize("corpus", [
    [[["x"], ["y"]], [["x"]]],
    [[["x"]], [["x"], ["y"]]],
    [[["x"], ["y"]], [["x"], ["y"]], [["z"], [], []]],
    [[], [["x"]]],
])
def test_bm25f_fields_of_different_lengths_are_refused(field_corpus, corpus):
    m = fitted("BM25F", field_corpus)
    tables = snapshot(m, exclude=("k", "b", "w"))
    with pytest.raises(ValueError):
        m.set_model(corpus)
    assert snapshot(m, exclude=("k", "b", "w")) == tables
    with pytest.raises(ValueError):
        qr.BM25F().set_model(corpus)


@pytest.mark.parametrize("field_n, b, w", [
    (3, [0.75] * 3, [1.0] * 3),
    (2, [0.75], [3.0, 1.0]),
    (2, [0.75, 0.75], [3.0]),
    (1, [], [3.0]),
])
def test_bm25f_set_tf_beyond_stored_fields_or_parameters_is_refused(field_corpus, field_n, b, w):
    m = fitted("BM25F", field_corpus)
    with pytest.raises(ValueError):
        m.set_tf(field_n, 1.5, b, w)


# ----------------------------------------------------- inconsistent tables

def _lengthen_doc_n(m):
    m.doc_n = m.doc_n + 1


def _drop_last(attr):
    def shorten(m):
        setattr(m, attr, getattr(m, attr)[:-1])
    shorten.__name__ = f"short {attr}"
    return shorten


# Each damage to the statistics of a fit on CORPUS (four documents), with
# what set_tf says of it.
DAMAGED_STATISTICS = [
    (_lengthen_doc_n, "inconsistent tables: dl holds 4 lengths but doc_n is 5"),
    (_drop_last("freq"), "inconsistent tables: freq holds 3 documents but doc_n is 4"),
    (_drop_last("dl"), "inconsistent tables: dl holds 3 lengths but doc_n is 4"),
]


SET_TF_ARGS = {
    "TFIDF": (), "BM25": (1.5, 0.75), "BM11": (1.5,), "BM15": (1.5,),
    "BM25L": (1.5, 0.75, 1.0), "BM25Plus": (1.5, 0.75, 1.0), "BM25T": (1.5, 0.75, 0.05, 100),
}


@pytest.mark.parametrize("name, damage, message", [
    pytest.param(name, damage, message, id=f"{name}-{damage.__name__}") for name in SINGLE_FIELD
    for damage, message in DAMAGED_STATISTICS
    # BM15's weight reads neither dl nor avgdl
    if not (name == "BM15" and damage.__name__ == "short dl")
])
def test_set_tf_on_inconsistent_statistics_is_refused(name, damage, message):
    m = fitted(name, CORPUS)
    damage(m)
    with pytest.raises(ValueError) as e:
        m.set_tf(*SET_TF_ARGS[name])
    assert (e.type, str(e.value)) == (ValueError, message)


@pytest.mark.parametrize("damage, message", [
    (_lengthen_doc_n, "inconsistent tables: field 0 holds fewer documents than doc_n (3)"),
    (lambda m: setattr(m, "field_dl", [m.field_dl[0], m.field_dl[1][:-1]]),
     "inconsistent tables: field 1 holds fewer documents than doc_n (2)"),
    (lambda m: setattr(m, "field_freq", [m.field_freq[0][:-1], m.field_freq[1]]),
     "inconsistent tables: field 0 holds fewer documents than doc_n (2)"),
    (lambda m: setattr(m, "field_avgdl", m.field_avgdl[:1]), "field_n is 2 but field_avgdl holds 1 entries"),
    (lambda m: setattr(m, "field_dl", m.field_dl[:1]), "field_n is 2 but field_dl holds 1 entries"),
], ids=["doc_n", "field_dl entry", "field_freq entry", "field_avgdl", "field_dl field"])
def test_bm25f_set_tf_on_inconsistent_statistics_is_refused(field_corpus, damage, message):
    m = fitted("BM25F", field_corpus)
    damage(m)
    with pytest.raises(ValueError) as e:
        m.set_tf(2, 1.5, [0.75, 0.75], [3.0, 1.0])
    assert (e.type, str(e.value)) == (ValueError, message)


# ------------------------------------------------------------------- refits

FIRST = [["q", "a", "q"], ["r"], ["s", "a", "b"], [], ["r", "t"]]
FIRST_FIELDS = [[["q"], ["r", "x"], []], [["x", "x"], [], ["s"]], [["t"], ["t"], ["y"]]]
FIRST_PARAMS = {
    "TFIDF": {}, "BM25": {"k": 0.9, "b": 0.3}, "BM11": {"k": 0.4}, "BM15": {"k": 3.0},
    "BM25L": {"k": 2.0, "b": 0.1, "delta": 0.2}, "BM25Plus": {"k": 2.0, "b": 0.1, "delta": 0.2},
    "BM25T": {"k": 2.5, "b": 0.2, "eps": 0.01, "max_iter": 9},
    "BM25F": {"k": 0.7, "b": [0.1, 0.2, 0.3], "w": [1.0, 2.0, 0.5]},
}


@pytest.mark.parametrize("name", list(FIRST_PARAMS))
def test_refit_gives_the_tables_of_a_new_object(name):
    first, second = (FIRST_FIELDS, FIELDS) if name == "BM25F" else (FIRST, WORKED)
    m = fitted(name, first, **FIRST_PARAMS[name])
    m.set_model(second)
    assert snapshot(m) == snapshot(fitted(name, second))


@pytest.mark.parametrize("name", list(SET_TF_ARGS))
def test_set_tf_keeps_entries_of_tokens_outside_df(name):
    m = fitted(name, WORKED)
    m.tf = dict(m.tf, zz=[5.0, -5.0])
    if name == "BM25T":
        m.optk_set = {"zz": 9.0}
    m.set_tf(*SET_TF_ARGS[name])
    assert m.tf["zz"] == [5.0, -5.0]
    assert_same({t: v for t, v in m.tf.items() if t != "zz"}, fitted(name, WORKED).tf, "tf")
    if name == "BM25T":
        assert m.optk_set.keys() == {"zz", "a", "b"} and m.optk_set["zz"] == 9.0


OTHER_SET_TF_ARGS = {
    "TFIDF": (), "BM25": (0.5, 0.2), "BM11": (0.5,), "BM15": (0.5,),
    "BM25L": (0.5, 0.2, 0.3), "BM25Plus": (0.5, 0.2, 0.3), "BM25T": (0.5, 0.2, 0.05, 100),
}


@pytest.mark.parametrize("name", list(OTHER_SET_TF_ARGS))
def test_set_tf_on_a_cut_df_keeps_the_fitted_weights_of_the_other_tokens(name):
    # The other columns kept weights that a fit shares by document; the
    # refit brings weights of its own for the one token left in df.
    m = fitted(name, WORKED)
    before = m.tf
    token = sorted(m.df)[0]
    m.df = {token: m.df[token]}
    m.set_tf(*OTHER_SET_TF_ARGS[name])
    after = m.tf
    assert_same({t: v for t, v in after.items() if t != token}, {t: v for t, v in before.items() if t != token}, "tf")
    assert after.keys() == before.keys()
