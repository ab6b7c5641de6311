"""Properties that hold for every model class on random corpora, queries and
parameters: scoring and ranking agree with each other and with the model's
own tables, a saved model (in either file format) scores exactly like the
one that wrote it, and a refit gives the tables of a fresh fit.

Example counts come from the settings profile that conftest.py loads: modest
by default, many more with QUILLRANK_HYPOTHESIS_PROFILE=long.
"""

import math
import os
import struct
import tempfile

import pytest
from hypothesis import given
from hypothesis import strategies as st

import quillrank as qr
from dense_reference import BASE_ATTRIBUTES, OWN_ATTRIBUTES

# Case variants, non-ASCII, an inner blank and the empty token are all terms;
# the absent tokens are never in a corpus.
VOCAB = ["a", "b", "c", "d", "A", "ä", "日本", "a b", ""]
ABSENT = ["zz", "B"]

tokens = st.sampled_from(VOCAB)
documents = st.lists(tokens, max_size=7)
corpora = st.lists(documents, max_size=10)
queries = st.lists(st.lists(st.sampled_from(VOCAB + ABSENT), max_size=5), max_size=4)

# Mostly ordinary values, with the edges that make weights 0/0, infinite or NaN.
EDGES = [0.0, -0.0, 1.0, -1.0, 1e-300, 1e300, math.inf, -math.inf, math.nan]
reals = st.one_of(st.floats(-3.0, 5.0), st.sampled_from(EDGES))
unit = st.one_of(st.floats(0.0, 1.0), st.sampled_from(EDGES))
eps = st.one_of(st.floats(1e-4, 0.5), st.sampled_from([0.0, -1.0, 1e-12, math.nan]))
max_iter = st.integers(0, 60)

# Per class: the parameters of set_model after the corpus, in order.
PARAMETERS = {
    "TFIDF": st.tuples(),
    "BM25": st.tuples(reals, unit),
    "BM11": st.tuples(reals),
    "BM15": st.tuples(reals),
    "BM25L": st.tuples(reals, unit, reals),
    "BM25Plus": st.tuples(reals, unit, reals),
    "BM25T": st.tuples(reals, unit, eps, max_iter),
    "BM25F": st.tuples(reals, st.lists(unit, max_size=4), st.lists(reals, max_size=4)),
}
SINGLE_FIELD = [name for name in PARAMETERS if name != "BM25F"]



@st.composite
def field_corpora(draw):
    fields = draw(st.integers(1, 3))
    docs = draw(st.integers(0, 8))
    return [draw(st.lists(documents, min_size=docs, max_size=docs)) for _ in range(fields)]


def corpus_for(name):
    return field_corpora() if name == "BM25F" else corpora


def fit(name, corpus, params):
    model = getattr(qr, name)()
    model.set_model(corpus, *params)
    return model


def doc_list(name, count):
    # BM25F takes a dict per document, the others a str.
    if name == "BM25F":
        return [{"id": str(i)} for i in range(count)]
    return ["doc %d" % i for i in range(count)]


def doc_index(name, doc):
    return int(doc["id"]) if name == "BM25F" else int(doc.split()[1])


def bits(x):
    return struct.pack("<d", x)


def same_float(a, b):
    """Bit for bit, except that any two NaNs are the same."""
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return bits(a) == bits(b)


def assert_same(a, b, where="value"):
    """Deep equality of attribute values with floats compared by same_float."""
    assert type(a) is type(b), "%s: %r is not %r" % (where, type(a), type(b))
    if isinstance(a, float):
        assert same_float(a, b), "%s: %r != %r" % (where, a, b)
    elif isinstance(a, dict):
        assert a.keys() == b.keys(), where
        for key in a:
            assert_same(a[key], b[key], "%s[%r]" % (where, key))
    elif isinstance(a, list):
        assert len(a) == len(b), "%s: length %d != %d" % (where, len(a), len(b))
        for i, (x, y) in enumerate(zip(a, b)):
            assert_same(x, y, "%s[%d]" % (where, i))
    else:
        assert a == b, "%s: %r != %r" % (where, a, b)


def attributes(model, name):
    names = BASE_ATTRIBUTES + OWN_ATTRIBUTES[name]
    return {attribute: getattr(model, attribute) for attribute in names}


def ranking_key(score):
    # Best first, NaN after every number.
    return (1, 0.0) if math.isnan(score) else (0, -score)


def check_ranking(model, name, batch, n):
    """get_topk and get_topk_docs against the full score vectors of get_scores."""
    doc_n = model.doc_n
    full = model.get_scores(batch)
    assert len(full) == len(batch)
    assert all(len(vector) == doc_n for vector in full)
    assert all(type(score) is float for vector in full for score in vector)

    top_scores, top_indices = model.get_topk(batch, n)
    docs = model.get_topk_docs(batch, doc_list(name, doc_n), n)
    assert len(top_scores) == len(top_indices) == len(docs) == len(batch)
    for vector, scores, indices, picked in zip(full, top_scores, top_indices, docs):
        assert len(scores) == len(indices) == len(picked) == n
        assert len(set(indices)) == n
        assert all(0 <= i < doc_n for i in indices)
        # each kept score is the score of the document it names
        for score, index in zip(scores, indices):
            assert same_float(score, vector[index])
        # the kept scores are the n best, in ranking order
        expected = sorted(vector, key=ranking_key)[:n]
        assert [ranking_key(s) for s in scores] == [ranking_key(s) for s in expected]
        # the documents picked rank like the indices
        for score, doc in zip(scores, picked):
            assert same_float(score, vector[doc_index(name, doc)])
    with pytest.raises(IndexError):
        model.get_topk(batch, doc_n + 1)
    return full


def check_scores_fold_tables(model, batch, full):
    """Each score is the fold of tf[token][doc] * idf[token] over the query's tokens."""
    tf, idf = model.tf, model.idf
    for query, vector in zip(batch, full):
        for doc, score in enumerate(vector):
            expected = 0.0
            for token in query:
                if token in tf:
                    expected = tf[token][doc] * idf.get(token, 0.0) + expected
            assert same_float(score, expected), (query, doc, score, expected)


def draw_fit(data, name, role=""):
    """A corpus and parameters for class `name`, labelled by their role."""
    prefix = role + " " if role else ""
    return (data.draw(corpus_for(name), label=prefix + "corpus"),
            data.draw(PARAMETERS[name], label=prefix + "params"))


def draw_n(data, model):
    return data.draw(st.integers(0, model.doc_n), label="n")


@pytest.mark.parametrize("name", list(PARAMETERS))
@given(data=st.data())
def test_scores_and_ranking_agree_with_the_tables(name, data):
    corpus, params = draw_fit(data, name)
    model = fit(name, corpus, params)
    expected_docs = len(corpus[-1]) if name == "BM25F" else len(corpus)
    assert model.doc_n == expected_docs
    assert all(len(vector) == expected_docs for vector in model.tf.values())

    batch = data.draw(queries, label="queries")
    full = check_ranking(model, name, batch, draw_n(data, model))
    check_scores_fold_tables(model, batch, full)


# Tables assigned by hand: any floats, vectors longer than doc_n, idf entries
# missing or without a tf column. Scoring must still read only tf and idf.
table_floats = st.one_of(st.floats(allow_nan=True, allow_infinity=True), st.sampled_from(EDGES))


@st.composite
def assigned_tables(draw):
    doc_n = draw(st.integers(0, 6))
    tf_tokens = draw(st.lists(st.sampled_from(VOCAB), unique=True, max_size=5))
    tf = {t: draw(st.lists(table_floats, min_size=doc_n, max_size=doc_n + 2)) for t in tf_tokens}
    idf_tokens = draw(st.lists(st.sampled_from(VOCAB + ABSENT), unique=True, max_size=6))
    idf = {t: draw(table_floats) for t in idf_tokens}
    return doc_n, tf, idf


@pytest.mark.parametrize("name", ["Base"] + list(PARAMETERS))
@given(tables=assigned_tables(), batch=queries, data=st.data())
def test_scoring_reads_assigned_tables(name, tables, batch, data):
    doc_n, tf, idf = tables
    model = getattr(qr, name)()
    model.doc_n, model.tf, model.idf = doc_n, tf, idf
    assert_same(model.tf, tf, "tf")
    full = check_ranking(model, name, batch, draw_n(data, model))
    check_scores_fold_tables(model, batch, full)


@pytest.mark.parametrize("name", list(PARAMETERS))
@given(data=st.data())
def test_saved_model_scores_like_its_writer(name, data):
    corpus, params = draw_fit(data, name)
    writer = fit(name, corpus, params)
    # the reader starts fitted on other data: a load replaces, never merges
    reader = fit(name, *draw_fit(data, name, "reader"))
    if name == "TFIDF":
        reader.avgdl = writer.avgdl  # not part of a TFIDF file
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "model.pkl")
        writer.save_model(path)
        reader.load_model(path)
        again = os.path.join(tmp, "again.pkl")
        reader.save_model(again)
        fresh = getattr(qr, name)()
        fresh.load_model(again)
    for loaded in (reader, fresh):
        if name == "TFIDF":
            loaded.avgdl = writer.avgdl
        assert_same(attributes(loaded, name), attributes(writer, name), "loaded")

    batch = data.draw(queries, label="queries")
    expected = writer.get_scores(batch)
    assert_same(reader.get_scores(batch), expected, "scores")
    n = draw_n(data, writer)
    assert_same(reader.get_topk(batch, n)[0], writer.get_topk(batch, n)[0], "top scores")
    check_ranking(reader, name, batch, n)


def through_compact_file(model):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "model.qrm")
        model.save(path)
        return qr.load(path)


@pytest.mark.parametrize("name", list(PARAMETERS))
@pytest.mark.parametrize("tables", ["fitted", "assigned"])
@given(data=st.data())
def test_compact_file_scores_like_its_writer(name, tables, data):
    if tables == "fitted":
        writer = fit(name, *draw_fit(data, name))
    else:
        writer = getattr(qr, name)()
        writer.doc_n, writer.tf, writer.idf = data.draw(assigned_tables(), label="tables")
    loaded = through_compact_file(writer)
    assert type(loaded) is type(writer)
    assert_same(attributes(loaded, name), attributes(writer, name), "loaded")
    batch = data.draw(queries, label="queries")
    full = check_ranking(loaded, name, batch, draw_n(data, loaded))
    assert_same(full, writer.get_scores(batch), "scores")
    # the dense fold of the tables stays the judge
    check_scores_fold_tables(loaded, batch, full)


@pytest.mark.parametrize("name", list(PARAMETERS))
@pytest.mark.parametrize("before", ["fitted", "loaded"])
@given(data=st.data())
def test_refit_equals_fresh_fit(name, before, data):
    first = fit(name, *draw_fit(data, name, "first"))
    if before == "loaded":
        # a model loaded from a file of other data, then refitted
        other = fit(name, *draw_fit(data, name, "file"))
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "model.pkl")
            other.save_model(path)
            first.load_model(path)
    corpus, params = draw_fit(data, name)
    first.set_model(corpus, *params)
    fresh = fit(name, corpus, params)
    assert_same(attributes(first, name), attributes(fresh, name), "refit")
    batch = data.draw(queries, label="queries")
    assert_same(first.get_scores(batch), fresh.get_scores(batch), "scores")
