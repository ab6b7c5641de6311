import math

import pytest

import quillrank as qr
from dense_reference import assert_same, check_topk

TOO_LARGE = "Parameter 'n' exceeds the document length."
DOCS = ["doc zero", "doc one", "doc two"]
ALL_CLASSES = [qr.Base, qr.TFIDF, qr.BM25, qr.BM11, qr.BM15, qr.BM25L,
               qr.BM25Plus, qr.BM25T, qr.BM25F]


def test_scores_sum_weight_times_idf_per_query_token(x_model):
    # absent tokens add nothing, repeated tokens add twice, empty queries score 0
    assert x_model.get_scores([["x"], ["x", "x"], ["y"], []]) == [
        [0.5, 1.0, 0.0], [1.0, 2.0, 0.0], [0.0, 0.0, 0.0], [0.0, 0.0, 0.0]]
    assert x_model.get_scores([]) == []


def test_only_tf_keys_are_scored(x_model):
    x_model.tf = {"x": [1.0, 2.0, 0.0], "w": [4.0, 4.0, 4.0]}
    # "w" has no idf and counts with 0; "v" has an idf but no weights
    x_model.idf = {"x": 0.5, "v": 3.0}
    assert_same(x_model.get_scores([["w"], ["v"], ["v", "x", "w"]]),
                [[0.0] * 3, [0.0] * 3, [0.5, 1.0, 0.0]], "scores")


def test_scores_fold_in_query_token_order():
    m = qr.Base()
    m.doc_n = 1
    m.tf = {"one": [1.0], "big": [2.0**53], "neg": [-(2.0**53)]}
    m.idf = {"one": 1.0, "big": 1.0, "neg": 1.0}
    # (1 + 2^53) rounds back to 2^53, so the order of the additions shows
    assert m.get_scores([["one", "big", "neg"], ["big", "neg", "one"]]) == [[0.0], [1.0]]


def test_topk_worked_example(x_model):
    assert x_model.get_topk([["x"]], 2) == ([[1.0, 0.5]], [[1, 0]])
    assert x_model.get_topk_docs([["x"]], DOCS, 2) == [[DOCS[1], DOCS[0]]]


def test_topk_with_n_equal_to_doc_n_returns_all_documents(x_model):
    assert x_model.get_topk([["x"], ["x", "x"]], 3) == (
        [[1.0, 0.5, 0.0], [2.0, 1.0, 0.0]], [[1, 0, 2], [1, 0, 2]])
    assert x_model.get_topk_docs([["x"]], DOCS, 3) == [[DOCS[1], DOCS[0], DOCS[2]]]


def test_tied_documents_come_in_ascending_order(x_model):
    assert x_model.get_topk([["y"]], 3) == ([[0.0, 0.0, 0.0]], [[0, 1, 2]])
    assert x_model.get_topk_docs([["y"]], DOCS, 2) == [[DOCS[0], DOCS[1]]]
    # ties among higher scores, and ties cut by n
    x_model.tf = {"x": [1.0, 2.0, 0.0, 2.0, 1.0, 0.0]}
    x_model.doc_n = 6
    assert x_model.get_topk([["x"]], 6) == ([[1.0, 1.0, 0.5, 0.5, 0.0, 0.0]], [[1, 3, 0, 4, 2, 5]])
    assert x_model.get_topk([["x"]], 3) == ([[1.0, 1.0, 0.5]], [[1, 3, 0]])


def test_n_zero_gives_empty_lists_per_query(x_model):
    assert x_model.get_topk([["x"], []], 0) == ([[], []], [[], []])
    assert x_model.get_topk_docs([["x"], []], DOCS, 0) == [[], []]


@pytest.mark.parametrize("n", [0, 3])
def test_empty_batch(x_model, n):
    assert x_model.get_topk([], n) == ([], [])
    assert x_model.get_topk_docs([], DOCS, n) == []


@pytest.mark.parametrize("queries", [[["x"]], [], [["x"], ["y"]]])
@pytest.mark.parametrize("n", [4, 2**64 - 1])
def test_n_beyond_doc_n_is_an_index_error(x_model, queries, n):
    with pytest.raises(IndexError) as e:
        x_model.get_topk(queries, n)
    assert str(e.value) == TOO_LARGE
    with pytest.raises(IndexError) as e:
        x_model.get_topk_docs(queries, DOCS, n)
    assert str(e.value) == TOO_LARGE


@pytest.mark.parametrize("cls", ALL_CLASSES)
def test_new_model_has_no_documents_to_rank(cls):
    m = cls()
    assert m.get_scores([["a"], []]) == [[], []]
    with pytest.raises(IndexError) as e:
        m.get_topk([["a"]])
    assert str(e.value) == TOO_LARGE
    assert m.get_topk([["a"], []], 0) == ([[], []], [[], []])
    if cls is not qr.BM25F:
        with pytest.raises(IndexError) as e:
            m.get_topk_docs([["a"]], [])
        assert str(e.value) == TOO_LARGE
        assert m.get_topk_docs([["a"]], [], 0) == [[]]


def test_nan_scores_rank_after_every_number():
    m = qr.Base()
    m.doc_n = 5
    m.tf = {"x": [math.nan, -math.inf, 1.0, math.nan, -2.0]}
    m.idf = {"x": 1.0}
    scores, indices = m.get_topk([["x"]], 5)
    assert scores[0][:3] == [1.0, -2.0, -math.inf]
    assert indices[0][:3] == [2, 4, 1]
    assert all(math.isnan(s) for s in scores[0][3:])
    assert indices[0][3:] == [0, 3]
    for n in range(6):
        s, i = m.get_topk([["x"]], n)
        check_topk(m.get_scores([["x"]])[0], s[0], i[0], n)
    docs = ["d0", "d1", "d2", "d3", "d4"]
    assert m.get_topk_docs([["x"]], docs, 3) == [["d2", "d4", "d1"]]


def short_tf(weights, doc_n):
    return f"inconsistent tables: a tf vector of a query token holds {weights} weights but doc_n is {doc_n}"


def assert_refused(call, message):
    """The call raises ValueError itself (no subclass, no IndexError) saying `message`."""
    with pytest.raises(ValueError) as e:
        call()
    assert (e.type, str(e.value)) == (ValueError, message)


@pytest.mark.parametrize("tables, message", [
    ({"doc_n": 4, "tf": {"x": [1.0, 2.0, 0.0]}, "idf": {"x": 0.5}}, short_tf(3, 4)),
    ({"doc_n": 3, "tf": {"x": [1.0, 2.0, 0.0], "y": [1.0]}, "idf": {"x": 0.5, "y": 1.0}}, short_tf(1, 3)),
], ids=["doc_n beyond every tf vector", "one short tf vector"])
def test_tf_vectors_shorter_than_doc_n_are_refused(tables, message):
    m = qr.Base()
    for name, value in tables.items():
        setattr(m, name, value)
    queries = [["x", "y"]]
    for call in (lambda: m.get_scores(queries),
                 lambda: m.get_topk(queries, 1),
                 lambda: m.get_topk_docs(queries, ["d"] * 4, 1)):
        assert_refused(call, message)


def test_tables_shortened_after_a_fit_are_refused(worked_corpus):
    m = qr.BM25()
    m.set_model(worked_corpus)
    m.doc_n = 3
    assert_refused(lambda: m.get_scores([["a"]]), short_tf(2, 3))
    assert_refused(lambda: m.get_topk([["b"]], 3), short_tf(2, 3))


@pytest.mark.parametrize("docs, n", [
    (DOCS[:2], 3),
    # the kept document 1 exists, yet the list still lacks document 2
    (DOCS[:2], 1),
], ids=["kept index missing", "kept index present"])
def test_docs_shorter_than_doc_n_are_refused(x_model, docs, n):
    assert_refused(lambda: x_model.get_topk_docs([["x"]], docs, n),
                   "docs holds 2 documents but the model ranks doc_n = 3")


def test_longer_docs_list_is_accepted(x_model):
    assert x_model.get_topk_docs([["x"]], DOCS + ["extra"], 1) == [[DOCS[1]]]
