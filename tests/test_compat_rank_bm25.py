"""quillrank.compat.rank_bm25 against rank_bm25 0.2.2 itself: every score,
IDF and attribute bit for bit, every get_top_n list exactly, and the same
exceptions. rank_bm25 is a test requirement (bash run.sh test installs it);
outside CI a missing one skips this file saying so, in CI it fails."""
import importlib.metadata
import math
import os
import pickle
import struct

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from quillrank.compat import rank_bm25 as compat

if os.environ.get("CI") == "true":
    import rank_bm25
else:
    rank_bm25 = pytest.importorskip(
        "rank_bm25", reason="rank-bm25==0.2.2 is not installed: the compat module is judged against it "
                            "(bash run.sh test installs it)")
PEER_VERSION = importlib.metadata.version("rank-bm25")
assert PEER_VERSION == "0.2.2", f"judged against rank-bm25 {PEER_VERSION}, not the 0.2.2 it reproduces"

CLASSES = ["BM25Okapi", "BM25L", "BM25Plus"]
# The third parameter of each class beside k1 and b.
THIRD = {"BM25Okapi": "epsilon", "BM25L": "delta", "BM25Plus": "delta"}

VOCAB = ["a", "b", "c", "d", "ä", "a b", ""]
ABSENT = ["zz", "B"]


def bits(values):
    """The float64 values as integers, so that NaN, -0.0 and 0.0 compare by their bits."""
    return np.asarray(values, dtype=np.float64).view(np.uint64)


def assert_same_floats(mine, theirs):
    assert np.shape(mine) == np.shape(theirs)
    assert np.array_equal(bits(mine), bits(theirs)), (mine, theirs)


def assert_same_dict(mine, theirs):
    """Equal keys in the same order, values equal by their bits."""
    assert list(mine) == list(theirs)
    assert [struct.pack("<d", v) for v in mine.values()] == [struct.pack("<d", v) for v in theirs.values()]


def peer(name, corpus, **params):
    """rank_bm25's model, or the exception it raises. numpy's warnings about
    the 0/0 of degenerate parameters are silenced: the compat module issues none."""
    with np.errstate(all="ignore"):
        return getattr(rank_bm25, name)(corpus, **params)


def both(name, corpus, **params):
    return getattr(compat, name)(corpus, **params), peer(name, corpus, **params)


def quietly(method, *args):
    with np.errstate(all="ignore"):
        return method(*args)


def assert_same_model(mine, theirs):
    for attribute in ("corpus_size", "avgdl", "doc_len", "k1", "b"):
        assert getattr(mine, attribute) == getattr(theirs, attribute), attribute
    assert_same_dict(mine.idf, theirs.idf)
    assert [list(d.items()) for d in mine.doc_freqs] == [list(d.items()) for d in theirs.doc_freqs]
    if isinstance(mine, compat.BM25Okapi):
        assert_same_floats(mine.average_idf, theirs.average_idf)


def assert_same_answers(mine, theirs, query, doc_ids, n):
    assert_same_floats(mine.get_scores(query), quietly(theirs.get_scores, query))
    batch = mine.get_batch_scores(query, doc_ids)
    assert isinstance(batch, list)
    assert_same_floats(batch, quietly(theirs.get_batch_scores, query, doc_ids))
    documents = [f"doc{i}" for i in range(mine.corpus_size)]
    assert mine.get_top_n(query, documents, n) == quietly(theirs.get_top_n, query, documents, n)


# Small vocabularies make repeated tokens and tied scores common; empty
# documents and tokens absent from the corpus come often too.
documents = st.lists(st.sampled_from(VOCAB), max_size=8)
corpora = st.lists(documents, min_size=1, max_size=12).filter(any)
queries = st.lists(st.sampled_from(VOCAB + ABSENT), max_size=6)
# Defaults, the values where terms turn 0/0 (k1 = 0, b = 1 with an empty
# document, b > 1), integers as rank_bm25 accepts them, and values between.
k1s = st.one_of(st.sampled_from([1.5, 1.2, 0.0, 0, 2, math.inf]), st.floats(-1.0, 3.0))
bs = st.one_of(st.sampled_from([0.75, 0.0, 1.0, 1]), st.floats(-0.5, 2.0))
thirds = st.one_of(st.sampled_from([0.25, 0.5, 1, 0, 0.0]), st.floats(-1.0, 2.0))


@pytest.mark.parametrize("name", CLASSES)
@given(corpus=corpora, query=queries, k1=k1s, b=bs, third=thirds, data=st.data())
def test_every_answer_and_attribute_is_rank_bm25s(name, corpus, query, k1, b, third, data):
    mine, theirs = both(name, corpus, k1=k1, b=b, **{THIRD[name]: third})
    assert_same_model(mine, theirs)
    doc_ids = data.draw(st.lists(st.integers(-len(corpus), len(corpus) - 1), max_size=6))
    n = data.draw(st.sampled_from([5, 1, 2, 3, 0, -1, 20]))
    assert_same_answers(mine, theirs, query, doc_ids, n)


@pytest.mark.parametrize("name", CLASSES)
@given(corpus=corpora, query=queries, k1=k1s, b=bs, third=thirds)
def test_scores_follow_parameters_assigned_after_construction(name, corpus, query, k1, b, third):
    """rank_bm25 reads k1, b, delta and the idf dict at each query."""
    mine, theirs = both(name, corpus)
    mine.get_scores(query)  # the factors of the first parameters, to be dropped
    for model in (mine, theirs):
        model.k1, model.b = k1, b
        if name != "BM25Okapi":
            model.delta = third
        model.idf[query[0] if query else "a"] = third
    assert_same_floats(mine.get_scores(query), quietly(theirs.get_scores, query))


@pytest.mark.parametrize("name", CLASSES)
@pytest.mark.parametrize("corpus, params", [
    ([["a"], [], ["a", "b"], []], {"b": 1.0}),        # an empty document's term is 0/0
    ([["a"], [], ["a", "b"], []], {"b": 1}),
    ([["a", "a"], ["b"], ["a", "b", "c"]], {"k1": 0.0}),  # every absent term is 0/0
    ([["a"], ["b"] * 9, ["a", "c"]], {"b": 1.8}),       # a negative length normalisation
    ([[], [], []], {}),                                  # no token at all
    ([["a"]], {}),
], ids=["b=1 empty docs", "b=1 int", "k1=0", "b>1", "no token", "one document"])
def test_degenerate_corpora_and_parameters(name, corpus, params):
    theirs = None
    try:
        theirs = peer(name, corpus, **params)
    except ZeroDivisionError:
        with pytest.raises(ZeroDivisionError, match="no token"):
            getattr(compat, name)(corpus, **params)
        return
    mine = getattr(compat, name)(corpus, **params)
    assert_same_model(mine, theirs)
    for query in ([], ["a"], ["zz"], ["a", "b", "a", "zz", "c"]):
        assert_same_answers(mine, theirs, query, list(range(-len(corpus), len(corpus))), 2)


@pytest.mark.parametrize("name", CLASSES)
def test_an_empty_corpus_raises_zero_division_saying_why(name):
    with pytest.raises(ZeroDivisionError):
        peer(name, [])
    with pytest.raises(ZeroDivisionError, match="holds no document"):
        getattr(compat, name)([])


CORPUS = [["a", "b", "a"], ["b"], [], ["c", "a"]]


@pytest.mark.parametrize("name", CLASSES)
@pytest.mark.parametrize("call, error", [
    (lambda model: model.get_top_n(["a"], ["only one"]), AssertionError),
    (lambda model: model.get_top_n(["a"], list("wxyz"), n=2.0), TypeError),
    (lambda model: model.get_batch_scores(["a"], [4]), AssertionError),
    (lambda model: model.get_batch_scores(["a"], [-5]), IndexError),
    (lambda model: model.get_batch_scores(["a"], [0.0]), IndexError),
    (lambda model: model.get_scores([["a"]]), TypeError),
], ids=["top_n wrong documents", "top_n float n", "batch id past the end", "batch id before the start",
        "batch float id", "unhashable token"])
def test_wrong_calls_raise_as_rank_bm25(name, call, error):
    mine, theirs = both(name, CORPUS)
    with pytest.raises(error) as raised_by_peer:
        call(theirs)
    with pytest.raises(error) as raised:
        call(mine)
    assert str(raised.value) == str(raised_by_peer.value)


@pytest.mark.parametrize("name", CLASSES)
@pytest.mark.parametrize("corpus, query", [
    ([[1, 2, 2], [2, True], [3]], [1, 2, 9]),                     # hashable tokens of any type
    (["abca", "b", ""], "ab"),                                    # strings: their characters are tokens
], ids=["int tokens", "string documents"])
def test_corpora_of_other_kinds(name, corpus, query):
    """Also from an iterator, read once."""
    for mine, theirs in [both(name, corpus), (getattr(compat, name)(iter(corpus)), peer(name, corpus))]:
        assert_same_model(mine, theirs)
        assert_same_answers(mine, theirs, query, [0, -1], 2)


@pytest.mark.parametrize("name", CLASSES)
def test_tokenizer_runs_over_the_corpus_only(name):
    """rank_bm25 maps its tokenizer over the corpus in a process pool (so it
    refuses a lambda): the same tokens, hence the same model, as tokenizing
    first. Queries are tokens already in both."""
    texts = ["the cat sat", "a cat", "", "the dog the end"]
    mine = getattr(compat, name)(texts, tokenizer=lambda text: text.split())
    theirs = peer(name, [text.split() for text in texts])
    assert mine.tokenizer is not None
    assert_same_model(mine, theirs)
    for query in (["the", "cat"], "the cat"):
        assert_same_answers(mine, theirs, query, [0, 3], 3)


@pytest.mark.parametrize("name", CLASSES)
def test_a_pickled_model_answers_the_same(name):
    mine, theirs = both(name, CORPUS)
    mine.doc_freqs, mine.get_scores(["a"])  # noqa: B018  (fills the caches the pickle leaves out)
    copy = pickle.loads(pickle.dumps(mine))
    assert "_scoring_cache" not in vars(copy)
    assert_same_model(copy, theirs)
    assert_same_answers(copy, theirs, ["a", "c", "zz"], [0, 2], 2)


def test_a_document_whose_len_disagrees_with_its_tokens_is_refused():
    class Liar(list):
        def __len__(self):
            return 1

    with pytest.raises(ValueError, match="len"):
        compat.BM25Okapi([Liar(["a", "b"]), ["a"]])
