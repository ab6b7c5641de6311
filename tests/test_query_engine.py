"""Top-k retrieval, search, score and filtered search against the dense
reference: whichever path answers (pruned, exhaustive, threaded, filtered),
the documents, their order and the bits of their scores are those of ranking
the dense score vectors by (score descending, NaN last, index ascending).
"""

import math
import random
import threading

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import quillrank as qr
import dense_reference as ref
from test_properties import (PARAMETERS, assigned_tables, corpus_for, fit, queries,
                             ranking_key, same_float)


def dense_ranking(vector, candidates=None):
    """Candidate indices (default: all) in ranking order, ties by ascending index."""
    indices = range(len(vector)) if candidates is None else sorted(set(candidates))
    return sorted(indices, key=lambda i: (ranking_key(vector[i]), i))


def dense_scores(model, batch):
    return ref.get_scores(model.doc_n, model.tf, model.idf, batch)


def assert_ranked(vector, scores, indices, expected):
    assert list(indices) == expected
    assert all(same_float(float(s), vector[i]) for s, i in zip(scores, expected))


# A batch of this many queries ranks a small subset from columns reduced to
# it once for the batch; a shorter one walks the columns.
SHARED_COLUMNS_BATCH = 128


def check_against_dense(model, batch, n, subset=None):
    """get_topk (whole corpus) and search (with the subset) against the
    reference; a subset is searched by the batch and by the batch repeated
    into one long enough to share columns over the subset."""
    full = dense_scores(model, batch)
    if subset is None:
        top_scores, top_indices = model.get_topk(batch, n)
        for vector, scores, indices in zip(full, top_scores, top_indices):
            assert_ranked(vector, scores, indices, dense_ranking(vector)[:n])
    repeats = [1] if subset is None or not batch else [1, -(-SHARED_COLUMNS_BATCH // len(batch))]
    for times in repeats:
        found_scores, found_indices = model.search(batch * times, n, subset=subset)
        assert found_scores.dtype == np.float64 and found_indices.dtype == np.int64
        for vector, scores, indices in zip(full * times, found_scores, found_indices):
            expected = dense_ranking(vector, subset)[:n]
            assert found_indices.shape == (len(batch) * times, len(expected))
            assert_ranked(vector, scores, indices, expected)


# Corpora that make pruning work: a few hundred documents of a small skewed
# vocabulary, lengths from a short range (many equal lengths, so many equal
# scores), built from a drawn seed.
SKEWED = ["a"] * 12 + ["b"] * 6 + ["c"] * 3 + ["d", "e", "f"]


@st.composite
def large_corpora(draw, name):
    rng = random.Random(draw(st.integers(0, 2**32), label="seed"))
    docs = draw(st.sampled_from([1, 70, 150, 300]), label="documents")
    lengths = draw(st.sampled_from([(1, 1), (1, 3), (0, 6)]), label="lengths")

    def corpus():
        return [[rng.choice(SKEWED) for _ in range(rng.randint(*lengths))] for _ in range(docs)]
    return [corpus(), corpus()] if name == "BM25F" else corpus()


large_queries = st.lists(st.lists(st.sampled_from(["a", "b", "c", "d", "e", "f", "zz"]), max_size=5),
                         min_size=1, max_size=4)


# Under counts weighting the pruned walk reads postings of counts above 1
# from their own codes, beside those that share their document's weight.
@pytest.mark.parametrize("weighting", ["presence", "counts"])
@pytest.mark.parametrize("name", list(PARAMETERS))
@given(data=st.data())
def test_ranking_equals_dense_ranking_on_large_skewed_corpora(name, weighting, data):
    corpus = data.draw(large_corpora(name), label="corpus")
    model = getattr(qr, name)()
    model.weighting = weighting
    model.set_model(corpus, *data.draw(PARAMETERS[name], label="params"))
    batch = data.draw(large_queries, label="queries")
    n = data.draw(st.sampled_from([0, 1, 3, 10, model.doc_n]), label="n")
    check_against_dense(model, batch, min(n, model.doc_n))


@pytest.mark.parametrize("name", list(PARAMETERS))
@given(data=st.data())
def test_ranking_equals_dense_ranking_on_small_corpora(name, data):
    model = fit(name, data.draw(corpus_for(name), label="corpus"), data.draw(PARAMETERS[name], label="params"))
    batch = data.draw(queries, label="queries")
    check_against_dense(model, batch, data.draw(st.integers(0, model.doc_n), label="n"))


# Columns that end far apart: "early" and "mid" list only the first
# documents (a count that leaves their last block part-full), "late" runs on
# to the last one. The short head documents lift "early" and "mid" above the
# bar that the tail documents (holding all three) set, so one of them stays
# a lane that generates candidates after its cursor passed its last posting,
# while bounds of equal block weights put the next documents at the bar: the
# walk must skip them on bounds of the postings left, not stall on a block
# it has left. A stalled walk never returns, so the check runs on a thread
# of its own and a time limit turns a hang into a failure.
STAGGERED_QUERIES = [["early", "mid", "late"], ["mid", "late", "early"], ["late", "early", "mid"]]


def staggered_corpus(docs, early):
    def document(d):
        if d < 3:
            return ["early", "mid"]
        if d >= docs - 3:
            return ["late"]
        tokens = ["early", "mid"] + ["late"] * (d % 5 == 0) if d < early else ["late"] * (d % 7 == 0)
        return tokens + ["pad"] * (12 - len(tokens))
    return [document(d) for d in range(docs)]


def within_seconds(seconds, check, *args):
    failures = []

    def run():
        try:
            check(*args)
        except BaseException as failure:  # handed to the test's own thread
            failures.append(failure)
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    if thread.is_alive():
        pytest.fail(f"ranking did not return within {seconds} s")
    if failures:
        raise failures[0]


@pytest.mark.parametrize("name", list(PARAMETERS))
@pytest.mark.parametrize("early", [70, 100, 129])
def test_ranking_goes_on_past_the_end_of_a_short_column(name, early):
    corpus = staggered_corpus(700, early)
    model = fit(name, [corpus, corpus] if name == "BM25F" else corpus, ())
    for n in [3, 10, 20]:
        within_seconds(20, check_against_dense, model, STAGGERED_QUERIES, n)


# Bounds are kept per term in pages of a few hundred terms, filled as
# queries first reach them: terms far apart in a vocabulary of hundreds, and
# terms of one page reached in turn, must each rank by their own bounds.
def test_ranking_reaches_terms_across_a_large_vocabulary():
    rng = random.Random(5)
    vocabulary = [f"t{i}" for i in range(900)]
    corpus = [rng.sample(vocabulary, 8) + ["pad"] * rng.randint(0, 6) for _ in range(600)]
    model = fit("BM25", corpus, ())
    batch = [[rng.choice(vocabulary) for _ in range(rng.randint(1, 4))] for _ in range(60)]
    for n in [1, 5]:
        check_against_dense(model, batch, n)


# Hand-made tables that pruning accepts: weights >= 0 (with -0.0), many
# equal and zero weights, idf >= 0; and the hostile ones (NaN, inf,
# negative) that it must leave to the exhaustive path.
# Weights are drawn from a seed, so that columns of thousands of documents
# stay cheap to draw.
PRUNABLE_WEIGHTS = [0.0, -0.0, 0.5, 1.0, 1.0, 2.0, 1e300, 5e-324]


@st.composite
def prunable_tables(draw, sizes=(1, 5, 66, 150)):
    doc_n = draw(st.sampled_from(sizes))
    rng = random.Random(draw(st.integers(0, 2**32)))
    tokens = draw(st.lists(st.sampled_from(["a", "b", "c"]), unique=True, min_size=1))
    tf = {t: [rng.choice(PRUNABLE_WEIGHTS) for _ in range(doc_n + draw(st.integers(0, 2)))] for t in tokens}
    idf = {t: draw(st.sampled_from([0.0, 0.25, 1.0, 3.0, 1e10])) for t in tokens}
    return doc_n, tf, idf


@pytest.mark.parametrize("tables", [prunable_tables(), assigned_tables()], ids=["prunable", "hostile"])
@given(data=st.data())
def test_ranking_of_hand_made_tables(tables, data):
    doc_n, tf, idf = data.draw(tables, label="tables")
    model = qr.Base()
    model.doc_n, model.tf, model.idf = doc_n, tf, idf
    batch = data.draw(st.lists(st.lists(st.sampled_from(["a", "b", "c", "A", "zz"]), max_size=4),
                               max_size=3), label="queries")
    check_against_dense(model, batch, data.draw(st.integers(0, doc_n), label="n"))


# Columns of several blocks of postings, each flat (every weight near its
# largest, so a ranking bounds the column as a whole) or peaked (mostly low
# weights and a few high ones, so it bounds the column block by block), dense
# or sparse (a dense column also marks its documents in a bit per document,
# which a passive lane reads before its postings): a query mixing them must
# rank as the reference, whichever lanes end the windows of blocks and
# whichever the bar makes passive. Over 6,000 documents, a walk of many
# short windows with few candidates goes on bounding its flat lanes as a
# whole.
@st.composite
def flat_and_peaked_columns(draw):
    doc_n = draw(st.sampled_from([300, 700, 6000]), label="documents")
    rng = random.Random(draw(st.integers(0, 2**32), label="seed"))
    tf, idf = {}, {}
    for token in ["a", "b", "c", "d"]:
        share = draw(st.sampled_from([0.05, 0.3, 0.9]), label="share of documents")
        if draw(st.booleans(), label="flat"):
            def weight():
                return rng.choice([0.95, 1.0])
        else:
            def weight():
                return rng.choice([3.0, 2.0]) if rng.random() < 0.02 else rng.choice([0.1, 0.25])
        tf[token] = [weight() if rng.random() < share else 0.0 for _ in range(doc_n)]
        idf[token] = draw(st.sampled_from([0.5, 1.0, 2.0]), label="idf")
    return doc_n, tf, idf


@given(data=st.data())
def test_ranking_of_flat_and_peaked_columns(data):
    doc_n, tf, idf = data.draw(flat_and_peaked_columns(), label="tables")
    model = qr.Base()
    model.doc_n, model.tf, model.idf = doc_n, tf, idf
    batch = data.draw(st.lists(st.lists(st.sampled_from(["a", "b", "c", "d"]), min_size=2, max_size=4),
                               min_size=1, max_size=3), label="queries")
    check_against_dense(model, batch, data.draw(st.sampled_from([1, 3, 10, 40]), label="n"))


# A walk whose candidates come from a sparse column, over many short windows
# (the blocks of a dense column whose blocks are all bounded about as high),
# that never fall below the bar, goes on bounding the dense column as a
# whole: the results must not change when it does.
@pytest.mark.parametrize("seed", range(1, 7))
@pytest.mark.parametrize("sparse_idf", [1.0, 2.0, 8.0])
def test_ranking_over_many_short_windows(seed, sparse_idf):
    rng = random.Random(seed)
    doc_n = 20000
    model = qr.Base()
    model.doc_n = doc_n
    # zero the commonest weight, so that the columns list only their other weights
    model.tf = {"dense": [rng.choice([0.9, 0.95, 1.0]) if rng.random() < 0.6 else 0.0 for _ in range(doc_n)],
                "sparse": [rng.uniform(1.0, 3.0) if rng.random() < 0.02 else 0.0 for _ in range(doc_n)]}
    model.idf = {"dense": 1.0, "sparse": sparse_idf}
    for n in (10, 50):
        check_against_dense(model, [["dense", "sparse"], ["sparse", "dense"]], n)


# Column bounds read a block's weights in interleaved runs, then the block's
# odd end: one weight unlike the rest must be seen wherever it stands, as
# the block's largest (its document ranks first) or as a weight pruning
# must refuse. 150 postings (every third document of 450, the others 0.0)
# make blocks of 64, 64 and 22 postings.
@pytest.mark.parametrize("position", [0, 1, 2, 3, 5, 63, 64, 130, 148, 149])
@pytest.mark.parametrize("odd", [2.0, math.nan, math.inf, -1.0])
def test_bounds_see_one_odd_weight_anywhere_in_a_block(position, odd):
    weights = [0.0, 0.0, 1.0] * 150
    weights[3 * position + 2] = odd
    model = qr.Base()
    model.doc_n, model.tf, model.idf = 450, {"a": weights}, {"a": 1.0}
    for n in (1, 10, 450):
        check_against_dense(model, [["a"]], n)


# A document whose score lies one ulp above the bar must enter, in every
# place a bound meets the bar: the window of blocks, a single essential
# lane, several essential lanes. Block 0 of each column (64 postings) sets
# the bar; the winner sits in a later block whose largest weight is its own;
# the 2.0 weights late in the columns keep both lanes essential.
ONE_ULP = math.nextafter(1.0, 2.0)


def one_ulp_above_the_bar(lanes):
    columns = {"a": [0.5] * 64 + [0.0] * 336}
    if lanes == 1:
        columns["a"][:64] = [1.0] * 64
        columns["a"][100], columns["a"][101] = ONE_ULP, 0.5
    else:
        columns["b"] = list(columns["a"])
        columns["b"][100], columns["a"][100] = 0.5 + 2.0**-52, 0.5  # 0.5 + (0.5 + 2^-52) == 1 + 2^-52
        columns["a"][390] = columns["b"][391] = 2.0
    return columns


@pytest.mark.parametrize("lanes", [1, 2])
def test_a_document_one_ulp_above_the_bar_enters(lanes):
    model = qr.Base()
    model.doc_n, model.tf = 400, one_ulp_above_the_bar(lanes)
    model.idf = {token: 1.0 for token in model.tf}
    batch = [sorted(model.tf)]
    assert dense_scores(model, batch)[0][100] == ONE_ULP
    for n in range(1, 6):
        check_against_dense(model, batch, n)


# Hand-made columns of a hundred to thousands of documents: a common weight
# (stored as the column's fallback) with scattered other ones, any of them
# hostile.
COLUMN_WEIGHTS = [0.0, -0.0, 1.0, 2.5, -1.0, 1e300, math.nan, math.inf, -math.inf]


@st.composite
def hostile_columns(draw, sizes=(66, 150)):
    doc_n = draw(st.sampled_from(sizes))
    tf = {}
    for token in draw(st.lists(st.sampled_from(["a", "b", "c"]), unique=True, min_size=1)):
        common = draw(st.sampled_from(COLUMN_WEIGHTS))
        share = draw(st.sampled_from([0.05, 0.3, 0.45]))
        rng = random.Random(draw(st.integers(0, 2**32)))
        tf[token] = [rng.choice(COLUMN_WEIGHTS) if rng.random() < share else common for _ in range(doc_n)]
    idf = {t: draw(st.sampled_from([0.0, 1.0, 3.0, -2.0, math.nan, math.inf])) for t in tf}
    return doc_n, tf, idf


# A subset of at most a sixteenth of the documents is ranked from each
# column's products over it; a larger one by walking the columns: both must
# rank like the reference, and so must subsets on either side of that limit
# (3000 / 16 = 187, before repeats are dropped). By share: the corpus sizes
# and the bounds of the subset's size.
SUBSET_SHARES = {"few": ((3000,), 1, 4), "sixteenth": ((3000,), 180, 200), "most": ((66, 150), 50, 150)}


@pytest.mark.parametrize("tables", [prunable_tables, hostile_columns], ids=["prunable", "hostile"])
@pytest.mark.parametrize("share", list(SUBSET_SHARES))
@given(data=st.data())
def test_filtered_search_of_hand_made_tables(tables, share, data):
    sizes, low, high = SUBSET_SHARES[share]
    doc_n, tf, idf = data.draw(tables(sizes), label="tables")
    model = qr.Base()
    model.doc_n, model.tf, model.idf = doc_n, tf, idf
    subset = data.draw(st.lists(st.integers(0, doc_n - 1), min_size=min(low, doc_n), max_size=min(high, doc_n)),
                       label="subset")
    batch = data.draw(st.lists(st.lists(st.sampled_from(["a", "b", "c", "zz"]), max_size=4), max_size=3),
                      label="queries")
    check_against_dense(model, batch, data.draw(st.integers(0, 12), label="k"), subset=subset)


@pytest.mark.parametrize("name", ["BM25", "BM25L", "TFIDF", "BM25F"])
@given(data=st.data())
def test_filtered_search_ranks_the_subset_alone(name, data):
    corpus = data.draw(large_corpora(name), label="corpus")
    model = fit(name, corpus, data.draw(PARAMETERS[name], label="params"))
    batch = data.draw(large_queries, label="queries")
    subset = data.draw(st.lists(st.integers(0, model.doc_n - 1), max_size=40), label="subset")
    k = data.draw(st.integers(0, 12), label="k")
    check_against_dense(model, batch, k, subset=subset)
    # the same documents as a mask, and as a numpy array in another order
    mask = np.zeros(model.doc_n, dtype=bool)
    mask[subset] = True
    by_list = model.search(batch, k, subset=subset)
    for other in (mask, np.array(subset[::-1], dtype=np.uint32)):
        found = model.search(batch, k, subset=other)
        assert np.array_equal(found[1], by_list[1])
        assert np.array_equal(found[0], by_list[0], equal_nan=True)


@pytest.fixture
def bm25():
    model = qr.BM25()
    rng = random.Random(3)
    model.set_model([[rng.choice(SKEWED) for _ in range(rng.randint(1, 4))] for _ in range(300)])
    return model


BATCH = [["a", "d"], ["f", "e", "f"], [], ["zz"], ["b"]]


@pytest.mark.parametrize("k", [0, 1, 10, 300, 301, 10**6])
def test_search_keeps_min_of_k_and_the_documents(bm25, k):
    scores, indices = bm25.search(BATCH, k)
    kept = min(k, 300)
    assert scores.shape == indices.shape == (len(BATCH), kept)
    top = bm25.get_topk(BATCH, kept)
    assert scores.tolist() == top[0] and indices.tolist() == top[1]


def test_search_and_score_of_an_empty_batch(bm25):
    scores, indices = bm25.search([], 5)
    assert scores.shape == indices.shape == (0, 5)
    assert bm25.score([]).shape == (0, 300)


@pytest.mark.parametrize("threads", [1, 2, 3, 64, None])
def test_threads_give_identical_results(bm25, threads):
    batch = BATCH * 26  # long enough to share columns over a small subset
    scores = bm25.score(batch, threads=threads)
    assert scores.shape == (len(batch), 300) and scores.dtype == np.float64
    assert scores.tobytes() == np.array(bm25.get_scores(batch)).tobytes()
    # the whole corpus, and a small subset whose column products the threads share
    for subset in (None, [5, 17, 40, 41, 99, 150, 151, 299]):
        found = bm25.search(batch, 7, threads=threads, subset=subset)
        alone = bm25.search(batch, 7, threads=1, subset=subset)
        assert found[0].tobytes() == alone[0].tobytes() and np.array_equal(found[1], alone[1])


@pytest.mark.parametrize("subset, error", [
    ([0, 300], IndexError),
    ([-1], IndexError),
    (np.array([2**63], dtype=np.uint64), IndexError),
    (np.ones(299, dtype=bool), ValueError),
    (np.ones(301, dtype=bool), ValueError),
    (np.zeros((2, 2), dtype=np.int64), ValueError),
    ([0.5, 1.0], TypeError),
    (["a"], TypeError),
])
def test_subsets_that_do_not_fit_are_refused(bm25, subset, error):
    with pytest.raises(error):
        bm25.search(BATCH, 3, subset=subset)


@pytest.mark.parametrize("subset, kept", [([], 0), ([4, 4, 4], 1), (np.zeros(300, dtype=bool), 0), (range(5), 5)])
def test_subset_size_bounds_the_result(bm25, subset, kept):
    scores, indices = bm25.search(BATCH, 10, subset=subset)
    assert scores.shape == indices.shape == (len(BATCH), kept)


@pytest.mark.parametrize("call", [
    lambda m: m.search([["a"]], 2, threads=0),
    lambda m: m.score([["a"]], threads=0),
])
def test_zero_threads_are_refused(bm25, call):
    with pytest.raises(ValueError, match="threads"):
        call(bm25)


# A doc_n far beyond tiny tables, as an assignment or a model file sets it.
HUGE = [2**31, 2**40, 2**64 - 1]


@pytest.mark.parametrize("doc_n", HUGE)
def test_huge_doc_n_ranks_with_memory_of_the_tables(doc_n):
    model = qr.Base()
    model.tf, model.idf = {"x": [1.0, 2.0]}, {"x": 1.0, "y": 2.0}
    model.doc_n = doc_n
    # no token with weights: every document scores 0.0, the first ones rank
    assert model.get_topk([["y"], []], 4) == ([[0.0] * 4] * 2, [[0, 1, 2, 3]] * 2)
    scores, indices = model.search([["y"]], 3)
    assert indices.tolist() == [[0, 1, 2]] and scores.tolist() == [[0.0] * 3]
    last = min(doc_n, 2**63) - 1  # results carry int64 indices
    scores, indices = model.search([["y"]], 3, subset=[last, 7])
    assert indices.tolist() == [[7, last]]
    # a weighted token whose column is shorter than doc_n is refused
    with pytest.raises(ValueError, match="holds 2 weights"):
        model.get_topk([["x"]], 1)
    # results of doc_n entries per query cannot fit: refused before allocating
    for call in (lambda: model.get_scores([["y"]] * 64), lambda: model.score([["y"]] * 64),
                 lambda: model.get_topk([["y"]] * 64, doc_n)):
        with pytest.raises(MemoryError, match="bytes of memory available"):
            call()


@pytest.mark.parametrize("doc_n", HUGE)
def test_huge_doc_n_from_a_model_file(doc_n, tmp_path):
    writer = qr.BM25()
    writer.set_model([["a", "b"], ["b"]])
    writer.doc_n = doc_n
    path = str(tmp_path / "model.pkl")
    writer.save_model(path)
    model = qr.BM25()
    model.load_model(path)
    assert model.doc_n == doc_n
    assert model.get_topk([["zz"]], 2) == ([[0.0, 0.0]], [[0, 1]])
    with pytest.raises(ValueError):
        model.get_topk([["a"]], 2)
    with pytest.raises(MemoryError):
        model.score([["zz"]] * 64)


def test_ties_rank_by_ascending_document():
    # every document has the same length and holds the token: one score
    model = qr.BM25()
    model.set_model([["a", "b"]] * 200 + [["b", "c"]] * 200)
    scores, indices = model.search([["b"], ["a", "b"]], 5)
    assert indices.tolist() == [[0, 1, 2, 3, 4], [0, 1, 2, 3, 4]]
    scores, indices = model.search([["c"]], 3, subset=[399, 5, 250, 201])
    assert indices.tolist() == [[201, 250, 399]]
    assert len(set(scores[0].tolist())) == 1 and scores[0][0] > 0


def test_nan_scores_rank_last_in_search():
    model = qr.Base()
    model.doc_n = 5
    model.tf = {"x": [math.nan, -math.inf, 1.0, math.nan, -2.0]}
    model.idf = {"x": 1.0}
    scores, indices = model.search([["x"]], 10, subset=[0, 1, 3, 4])
    assert indices.tolist() == [[4, 1, 0, 3]]
    assert scores[0][:2].tolist() == [-2.0, -math.inf] and np.isnan(scores[0][2:]).all()
