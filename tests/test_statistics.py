import collections
import math
import os
import random
import struct

import pytest

import quillrank as qr
from compact_layout import Layout
from dense_reference import assert_same, bits, reference_scores, snapshot


def test_init_on_worked_corpus(worked_corpus):
    m = qr.Base()
    m.init(worked_corpus)
    assert m.doc_n == 2
    assert m.dl == [3, 1]
    assert bits(m.avgdl) == bits(2.0)
    assert m.freq == [{"a": 2, "b": 1}, {"b": 1}]
    assert_same(m.df, {"a": 1.0, "b": 2.0}, "df")
    # init computes statistics only
    assert m.idf == {} and m.tf == {}


def test_set_idf_on_worked_corpus(worked_corpus):
    m = qr.Base()
    m.init(worked_corpus)
    m.set_idf()
    assert_same(m.idf, {"a": math.log(3.0) - math.log(1.5),
                        "b": math.log(3.0) - math.log(2.5)}, "idf")
    assert m.idf["a"] == pytest.approx(0.693147, abs=1e-6)
    assert m.idf["b"] == pytest.approx(0.182322, abs=1e-6)
    assert m.tf == {}


def test_empty_corpus_has_nan_mean_length():
    m = qr.Base()
    m.init([])
    assert (m.doc_n, m.dl, m.freq, m.df) == (0, [], [], {})
    assert math.isnan(m.avgdl)
    m.set_idf()
    assert m.idf == {}


def test_corpus_of_empty_documents():
    m = qr.Base()
    m.init([[], [], []])
    assert m.doc_n == 3
    assert m.dl == [0, 0, 0]
    assert m.freq == [{}, {}, {}]
    assert m.df == {}
    assert bits(m.avgdl) == bits(0.0)
    m.idf = {"kept": 4.0}
    m.set_idf()
    assert m.idf == {"kept": 4.0}


@pytest.mark.parametrize("corpus, df", [
    ([["A", "a"], ["a", "a "]], {"A": 1.0, "a": 2.0, "a ": 1.0}),
    # precomposed and decomposed e-acute are different byte strings
    ([["\u00e9"], ["e\u0301", "\u00e9"]], {"\u00e9": 2.0, "e\u0301": 1.0}),
    ([["日本", "日"], ["本"]], {"日本": 1.0, "日": 1.0, "本": 1.0}),
    ([["", "x"], [""]], {"": 2.0, "x": 1.0}),
])
def test_tokens_compare_byte_for_byte(corpus, df):
    m = qr.Base()
    m.init(corpus)
    assert_same(m.df, df, "df")


def test_statistics_of_a_corpus_counted_in_blocks():
    # Enough tokens for the corpus to be counted in blocks on several
    # threads, with tokens first seen in every block and large counts in
    # both blocks, a later block's before an earlier one's term by term.
    rng = random.Random(11)
    corpus = [[f"t{int(rng.paretovariate(1.0))}" for _ in range(rng.randint(0, 40))] for _ in range(4000)]
    corpus[100] += ["late"] * 600
    corpus[1234] += ["t1"] * 1000
    corpus[3500] += ["t1"] * 700
    m = qr.Base()
    m.init(corpus)
    assert m.dl == [len(doc) for doc in corpus]
    assert m.freq == [dict(collections.Counter(doc)) for doc in corpus]
    df = collections.Counter(token for doc in corpus for token in set(doc))
    assert_same(m.df, {token: float(count) for token, count in df.items()}, "df")


@pytest.mark.parametrize("weighting", ["presence", "counts"])
def test_an_update_counted_in_blocks_places_its_lists_by_the_model_terms(weighting):
    # Enough added tokens to be counted in blocks on several threads; the
    # model's tokens come first in another order than the update's, and new
    # tokens lie among them, so that the lists follow the model's term ids.
    rng = random.Random(23)
    held = [[f"t{int(rng.paretovariate(1.0))}" for _ in range(rng.randint(0, 40))] for _ in range(300)]
    added = [[f"t{3 * int(rng.paretovariate(0.8))}" for _ in range(rng.randint(0, 40))] for _ in range(4000)]
    added[2500] += ["t1"] * 400
    assert sum(map(len, added)) > 2 ** 16
    corpus = held + added
    m = qr.BM25()
    m.weighting = weighting
    m.set_model(held)
    m.add(added)
    fresh = qr.BM25()
    fresh.weighting = weighting
    fresh.set_model(corpus)
    assert m.freq == [dict(collections.Counter(doc)) for doc in corpus]
    df = collections.Counter(token for doc in corpus for token in set(doc))
    assert_same(m.df, {token: float(count) for token, count in df.items()}, "df")
    assert_same(m.tf, fresh.tf, "tf")
    assert_same(m.idf, fresh.idf, "idf")


class Word(str):
    """A str subclass: its object does not keep its characters in place."""


def mixed_corpus(documents):
    # About 45 tokens a document with a heavy tail of rare ones, so that
    # new tokens turn up in every block and every run of the interning;
    # the same token as an ASCII str, as bytes, as a bytearray and as a str
    # subclass, besides non-ASCII ones; one document in three is empty.
    rng = random.Random(17)
    forms = [lambda n: f"t{n}", lambda n: b"t%d" % n, lambda n: bytearray(b"t%d" % n),
             lambda n: Word(f"t{n}"), lambda n: f"\u00e9{n}", lambda n: f"\u65e5{n}"]
    return [[rng.choice(forms)(int(rng.paretovariate(0.6))) for _ in range(rng.choice((0, 60, 75)))]
            for _ in range(documents)]


def token_bytes(token):
    return token.encode() if isinstance(token, str) else bytes(token)


def saved_on_cores(corpus, cores, path, weighting="presence"):
    held = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cores)
    try:
        m = qr.BM25()
        m.weighting = weighting
        m.set_model(corpus)
    finally:
        os.sched_setaffinity(0, held)
    m.save(path)
    return m, path.read_bytes()


def growing_corpus(documents):
    # Each document may draw a few tokens never drawn before, which then
    # recur all through the rest: a token new to a run turns up in several
    # of its blocks, and later blocks meet tokens that earlier runs or blocks
    # added, so that every way of joining the blocks' new tokens is taken.
    rng = random.Random(5)
    return [[f"g{rng.randrange(3 * document + 10)}" for _ in range(50)] for document in range(documents)]


@pytest.mark.parametrize("make_corpus", [mixed_corpus, growing_corpus], ids=["mixed", "growing"])
def test_interning_on_any_number_of_threads_numbers_tokens_by_first_occurrence(tmp_path, make_corpus):
    # More tokens than the binding reads in one run (2^20), each run cut
    # into as many blocks as there are cores.
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 2:
        pytest.skip("needs two cores")
    corpus = make_corpus(25000)
    assert sum(map(len, corpus)) > 2 ** 20
    one, one_file = saved_on_cores(corpus, {cores[0]}, tmp_path / "one")
    several, several_file = saved_on_cores(corpus, set(cores), tmp_path / "several")
    assert several_file == one_file
    # The saved file orders terms by their bytes; the order of each
    # document's terms follows the term ids, which one core gives by first
    # occurrence.
    assert [list(document) for document in several.freq] == [list(document) for document in one.freq]
    layout = Layout(several_file)
    stored, ends = layout.sections[layout.index("TOKB")][2], layout.values("TOKE")
    order = [stored[start:end] for start, end in zip([0] + ends, ends)]
    # Model files number the terms by their tokens' bytes, whatever ids interning gave.
    assert order == sorted(set(token_bytes(token) for doc in corpus for token in doc))
    text = [[token_bytes(token).decode() for token in doc] for doc in corpus]
    assert several.dl == [len(doc) for doc in text]
    assert several.freq == [dict(collections.Counter(doc)) for doc in text]


@pytest.mark.parametrize("weighting", ["presence", "counts"])
def test_weights_shared_by_many_documents_are_the_same_whatever_the_cores(tmp_path, weighting):
    # Past 2^17 documents the table gives the weights read by the most
    # postings classes of their own, the postings counted on every core in
    # pieces that cut the terms' lists; eleven lengths give eleven shared
    # weights, and repeated tokens counted weights of their own, read on
    # every core too.
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 2:
        pytest.skip("needs two cores")
    rng = random.Random(29)
    corpus = [[f"w{rng.randrange(40)}" for _ in range(3 + document % 11)] for document in range(140000)]
    # Counts past what a count byte codes, in the last piece of the lists.
    for document, repeats in [(70001, 254), (139990, 255), (139999, 300)]:
        corpus[document] = corpus[document] + ["w39"] * repeats
    assert sum(map(len, corpus)) > 2 * 2 ** 18
    one, one_file = saved_on_cores(corpus, {cores[0]}, tmp_path / "one", weighting)
    several, several_file = saved_on_cores(corpus, set(cores), tmp_path / "several", weighting)
    assert several_file == one_file
    queries = [["w1"], ["w2", "w7", "w39"], ["w5", "w5", "missing"]]
    expected = reference_scores("BM25", corpus, queries, weighting=weighting)
    for model in (one, several):
        scores = model.score(queries, threads=1).tolist()
        assert [[bits(x) for x in row] for row in scores] == [[bits(x) for x in row] for row in expected]


@pytest.mark.parametrize("size", [0, 1, 3, 4, 7, 8, 15, 16, 17, 40])
def test_tokens_of_any_length_keep_their_bytes(size):
    # Tokens up to 15 bytes are copied into their records by the reading
    # threads, longer ones by the thread that holds the interpreter lock:
    # tokens that differ in their first, middle or last byte only stay
    # apart, in every form, read on threads (over 2^16 tokens) or not.
    base = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGH"[:size]
    variants = {base}
    for at in {0, size // 2, size - 1} if size else set():
        variants.add(base[:at] + "#" + base[at + 1:])
    variants = sorted(variants)
    forms = [str, str.encode, lambda token: bytearray(token.encode()), lambda token: token + "\u00e9"]
    rng = random.Random(size)
    for documents in (3, 1500):
        corpus = [[forms[rng.randrange(4)](rng.choice(variants)) for _ in range(50)] for _ in range(documents)]
        text = [[token_bytes(token).decode() for token in document] for document in corpus]
        m = qr.BM25()
        m.set_model(corpus)
        assert m.freq == [dict(collections.Counter(document)) for document in text]
        assert set(m.df) == {token for document in text for token in document}


@pytest.fixture(scope="module")
def two_runs():
    # More tokens than one run of the binding's reading (2^20), so that the
    # documents are read in two runs, each cut into blocks read on threads.
    return [[f"t{(7 * document + position) % 9973}" for position in range(50)] for document in range(26000)]


@pytest.mark.parametrize("token", [1, None, "\ud800"], ids=["int", "None", "lone surrogate"])
@pytest.mark.parametrize("document, position", [(0, 0), (13000, 25), (25999, 49)],
                         ids=["first", "first run's last block", "last"])
def test_a_token_that_cannot_be_read_refuses_the_corpus_wherever_it_lies(two_runs, token, document, position):
    corpus = list(two_runs)
    corpus[document] = list(corpus[document])
    corpus[document][position] = token
    m = qr.BM25()
    m.set_model([["a", "b"], ["b"]])
    before = snapshot(m)
    with pytest.raises(TypeError):
        m.set_model(corpus)
    assert snapshot(m) == before


def test_a_document_longer_than_a_run_is_read_whole():
    # A run of the reading ends before a document would take it past 2^20
    # tokens; a document longer than that alone is a run of its own.
    long = [f"t{position % 1000}" for position in range(2 ** 20 + 7)]
    m = qr.BM25()
    m.set_model([["a", "t5"], long, ["t5", "b"]])
    assert m.dl == [2, 2 ** 20 + 7, 2]
    assert m.df == {"a": 1.0, "b": 1.0, "t5": 3.0, **{f"t{n}": 1.0 for n in range(1000) if n != 5}}
    assert m.freq[1]["t6"] == len(range(6, 2 ** 20 + 7, 1000))


def test_base_set_model_and_set_tf_do_nothing(worked_corpus):
    m = qr.Base()
    m.set_model(worked_corpus, 1.0, 1.0)
    assert m.doc_n == 0
    assert snapshot(m) == snapshot(qr.Base())
    m.init(worked_corpus)
    m.set_idf()
    before = snapshot(m)
    m.set_tf(1.0, 1.0)
    m.set_model([["z"]], 1.0, 1.0)
    assert snapshot(m) == before


def test_set_idf_keeps_entries_of_tokens_outside_df(worked_corpus):
    m = qr.Base()
    m.init(worked_corpus)
    m.idf = {"zz": 7.5, "a": 99.0}
    m.set_idf()
    assert_same(m.idf, {"zz": 7.5, "a": math.log(3.0) - math.log(1.5),
                        "b": math.log(3.0) - math.log(2.5)}, "idf")


@pytest.mark.parametrize("doc_n, df, expected", [
    (9, {"t": 3.0}, math.log(10.0) - math.log(3.5)),
    (0, {"t": 0.0}, math.log(1.0) - math.log(0.5)),
    # doc_n + 1 is formed as an unsigned 64-bit integer and wraps to 0
    (2**64 - 1, {"t": 1.0}, -math.inf),
])
def test_set_idf_reads_tables_as_assigned(doc_n, df, expected):
    m = qr.Base()
    m.doc_n = doc_n
    m.df = df
    m.set_idf()
    assert_same(m.idf, {"t": expected}, "idf")


NAN_PAYLOAD = struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000123))[0]


# df is held as palette entries of distinct bits, then (past the palette's
# 65,535 entries) as 32-bit counts while every value is one: the values that
# are not counts (alone or among counts), bits that compare equal as
# doubles, and tables past the palette must read back as they were assigned.
@pytest.mark.parametrize("df", [
    {"a": 3.0, "b": 0.0, "c": 4294967295.0},
    {"a": 3.0, "b": -0.0},
    {"a": 3.0, "b": 2.5, "c": 7.0},
    {"a": 4294967296.0, "b": 1.0},
    {"a": 1.0, "b": -1.0, "c": math.inf, "d": NAN_PAYLOAD},
    {"a": 0.0, "b": -0.0, "c": NAN_PAYLOAD, "d": math.nan, "e": 0.0},
    {"t%d" % i: float(i % 70000) for i in range(140000)},
    dict({"t%d" % i: float(i) for i in range(70000)}, x=2.5),
    {"t%d" % i: i + 0.25 for i in range(70000)},
], ids=["counts", "negative zero", "fraction", "past 32 bits", "specials", "equal doubles",
        "counts past the palette", "counts and a fraction past the palette", "fractions past the palette"])
def test_df_reads_back_bit_for_bit(df):
    m = qr.Base()
    m.df = df
    assert {t: bits(v) for t, v in m.df.items()} == {t: bits(v) for t, v in df.items()}


def test_second_init_replaces_the_statistics(worked_corpus):
    m = qr.Base()
    m.init([["q", "a"], ["r"], ["q"], []])
    m.set_idf()
    m.tf = {"q": [1.0, 2.0, 3.0, 4.0]}
    idf, tf = m.idf, m.tf
    m.init(worked_corpus)
    fresh = qr.Base()
    fresh.init(worked_corpus)
    assert snapshot(m, exclude=("idf", "tf")) == snapshot(fresh, exclude=("idf", "tf"))
    # init computes statistics only; the weight tables are left as they were
    assert_same(m.idf, idf, "idf")
    assert_same(m.tf, tf, "tf")


def test_tokens_that_are_not_utf8_are_counted_and_scored():
    bad = b"\xff\xfe"
    m = qr.BM15()
    m.set_model([[bad, b"a"], [bad], [b"c"]])
    assert m.doc_n == 3
    assert m.dl == [2, 1, 1]
    # the bytes b"a" and the str "a" are the same term
    scores = m.get_scores([[bad], ["a"]])
    idf_bad = math.log(4.0) - math.log(2.5)
    idf_a = math.log(4.0) - math.log(1.5)
    assert_same(scores, [[idf_bad, idf_bad, 0.0], [idf_a, 0.0, 0.0]], "scores")
    top_scores, top_indices = m.get_topk([[bad, "a"]], 1)
    assert top_indices == [[0]]
    for name in ("df", "idf", "tf", "freq"):
        with pytest.raises(UnicodeDecodeError):
            getattr(m, name)
    # a failed read changes nothing
    assert m.get_scores([[bad]]) == scores[:1]
