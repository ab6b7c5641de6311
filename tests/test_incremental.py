"""add and delete: any sequence of them leaves a model equal, bit for bit, to
a fresh fit on the resulting corpus (and to the dense reference), and a
refused update leaves the model exactly as it was.
"""

import copy
import os
import random

import pytest
from hypothesis import given
from hypothesis import strategies as st

import dense_reference as ref
import quillrank as qr
from pickled_tables import read_pickle, write_pickle
from test_properties import (PARAMETERS, SINGLE_FIELD, assert_same, attributes, documents, draw_fit,
                             fit, queries)

# The parameters of set_model after the corpus, by name, for the reference.
PARAMETER_NAMES = {
    "TFIDF": [], "BM25": ["k", "b"], "BM11": ["k"], "BM15": ["k"], "BM25L": ["k", "b", "delta"],
    "BM25Plus": ["k", "b", "delta"], "BM25T": ["k", "b", "eps", "max_iter"], "BM25F": ["k", "b", "w"],
}

# Four documents each.
CORPUS = [["a", "b", "a"], ["b"], [], ["c", "a", "日本"]]
FIELDS = [[["x"], ["y"], [], ["z", "x"]], [["x", "z"], ["y", "y", "z"], ["x"], ["y"]]]


def document_count(name, corpus):
    if name == "BM25F":
        return len(corpus[0]) if corpus else 0
    return len(corpus)


def with_added(name, corpus, added):
    if name == "BM25F":
        return [field + more for field, more in zip(corpus, added)]
    return corpus + added


def without(name, corpus, indices):
    gone = set(indices)
    keep = lambda docs: [doc for i, doc in enumerate(docs) if i not in gone]  # noqa: E731
    return [keep(field) for field in corpus] if name == "BM25F" else keep(corpus)


def draw_added(data, name, corpus):
    if name == "BM25F":
        count = data.draw(st.integers(0, 4), label="added count")
        return [data.draw(st.lists(documents, min_size=count, max_size=count), label="added field")
                for _ in corpus]
    return data.draw(st.lists(documents, max_size=4), label="added")


def through_pickle_file(model, name, tmp_path):
    path = os.path.join(str(tmp_path), "model.pkl")
    model.save_model(path)
    loaded = getattr(qr, name)()
    loaded.load_model(path)
    return loaded


def through_compact_file(model, name, tmp_path):
    path = tmp_path / "model.qrm"
    model.save(path)
    return qr.load(path)


# How the updated model came to be: fitted, or read back from its files or copied.
STARTS = {
    "fitted": lambda model, name, tmp_path: model,
    "pickle file": through_pickle_file,
    "compact file": through_compact_file,
    "deepcopy": lambda model, name, tmp_path: copy.deepcopy(model),
}


# (weighting, idf_formula) of a model, and the reference's name of the formula.
SETTINGS = [("presence", "default"), ("counts", "default"), ("counts", "robertson"), ("presence", "lucene")]
REFERENCE_IDF = {"default": "designed", "lucene": "lucene", "robertson": "robertson"}


def fit_with(name, corpus, params, settings):
    model = getattr(qr, name)()
    model.weighting, model.idf_formula = settings
    model.set_model(corpus, *params)
    return model


def check_against_fresh_fit(model, name, corpus, params, batch, settings=SETTINGS[0]):
    assert (model.weighting, model.idf_formula) == settings
    fresh = fit_with(name, corpus, params, settings)
    assert_same(attributes(model, name), attributes(fresh, name), "updated")
    expected = ref.fit(name, corpus, dict(zip(PARAMETER_NAMES[name], params)), settings[0],
                       REFERENCE_IDF[settings[1]])
    for attribute in attributes(model, name):
        ref.assert_same(getattr(model, attribute), expected[attribute], attribute)
    scores = model.get_scores(batch)
    assert_same(scores, fresh.get_scores(batch), "scores")
    ref.assert_same(scores, ref.get_scores(model.doc_n, expected["tf"], expected["idf"], batch), "scores")
    n = model.doc_n // 2
    assert_same(list(model.get_topk(batch, n)), list(fresh.get_topk(batch, n)), "top-k")


@pytest.mark.parametrize("name", list(PARAMETERS))
@pytest.mark.parametrize("start", list(STARTS))
@given(data=st.data())
def test_updates_equal_a_fresh_fit(name, start, data, tmp_path_factory):
    corpus, params = draw_fit(data, name)
    # The dictionary files hold the designed settings only.
    settings = SETTINGS[0] if start == "pickle file" else data.draw(st.sampled_from(SETTINGS), label="settings")
    model = fit_with(name, corpus, params, settings)
    model = STARTS[start](model, name, tmp_path_factory.mktemp("model"))
    for _ in range(data.draw(st.integers(1, 4), label="updates")):
        doc_n = document_count(name, corpus)
        if doc_n and data.draw(st.booleans(), label="delete"):
            indices = data.draw(st.lists(st.integers(0, doc_n - 1), unique=True), label="indices")
            model.delete(indices)
            corpus = without(name, corpus, indices)
        else:
            added = draw_added(data, name, corpus)
            model.add(added)
            corpus = with_added(name, corpus, added)
    check_against_fresh_fit(model, name, corpus, params, data.draw(queries, label="queries"), settings)


def fitted(name):
    model = getattr(qr, name)()
    model.set_model(FIELDS if name == "BM25F" else CORPUS)
    return model


def added_documents(name):
    return [[["x", "q"]], [["q"]]] if name == "BM25F" else [["q", "a"]]


def assert_refused(model, name, error, match, update):
    before = attributes(model, name)
    with pytest.raises(error, match=match):
        update(model)
    assert_same(attributes(model, name), before, "after a refused update")


BAD_INDICES = [
    ([4], "out of range"), ([-1], "out of range"), ([0, 2**40], "out of range"),
    ([1, 0, 1], "listed twice"), ([2, 2], "listed twice"),
]


@pytest.mark.parametrize("name", list(PARAMETERS))
@pytest.mark.parametrize("indices, message", BAD_INDICES)
def test_bad_indices_change_nothing(name, indices, message):
    model = fitted(name)
    assert_refused(model, name, IndexError, message, lambda m: m.delete(indices))
    # and the model is still one that updates exactly
    model.delete([0])
    corpus = without(name, FIELDS if name == "BM25F" else CORPUS, [0])
    check_against_fresh_fit(model, name, corpus, (), [["a", "x"], ["b", "z"]])


def assign(attribute):
    def change(model):
        setattr(model, attribute, getattr(model, attribute))
    return change


# Ways to leave a model without statistics an update can trust, and the
# classes they apply to (None: all).
UNTRUSTED = [
    ("never fitted", None, lambda m: None),
    ("init called", ["TFIDF", "BM25", "BM25T"], lambda m: m.init(CORPUS)),
] + [
    ("%s assigned" % attribute, None, assign(attribute))
    for attribute in ["doc_n", "avgdl", "dl", "df", "idf", "tf", "freq"]
] + [
    ("optk_set assigned", ["BM25T"], assign("optk_set")),
] + [
    ("%s assigned" % attribute, ["BM25F"], assign(attribute))
    for attribute in ["field_avgdl", "field_dl", "total_df", "field_freq"]
]


def untrusted_cases():
    for case_id, names, change in UNTRUSTED:
        for name in names or list(PARAMETERS):
            yield pytest.param(name, change, id="%s-%s" % (name, case_id))


@pytest.mark.parametrize("name, change", list(untrusted_cases()))
@pytest.mark.parametrize("operation", ["add", "delete"])
def test_untrusted_statistics_refuse_updates(name, change, operation):
    model = getattr(qr, name)() if change is UNTRUSTED[0][2] else fitted(name)
    change(model)
    update = (lambda m: m.add(added_documents(name))) if operation == "add" else (lambda m: m.delete([]))
    assert_refused(model, name, ValueError, "needs the statistics of a fit", update)


def test_plain_base_has_nothing_to_update():
    # init and set_idf are a plain Base's fit; with no weighting of its own it refuses updates
    model = qr.Base()
    model.init(CORPUS)
    model.set_idf()
    for update in (lambda m: m.add([["a"]]), lambda m: m.delete([0])):
        assert_refused(model, "Base", ValueError, "needs the statistics of a fit", update)


# Model files whose statistics do not describe one corpus.
def dl_shorter(table):
    table["dl"] = table["dl"][:-1]


def freq_empty(table):
    table["freq"] = []


def df_off_by_one(table):
    table["df"] = {t: d + 1.0 for t, d in table["df"].items()}


def freq_count_off(table):
    table["freq"][0] = {t: c + 1 for t, c in table["freq"][0].items()}


def total_df_off(table):
    table["total_df"] = {t: d + 1.0 for t, d in table["total_df"].items()}


def field_freq_shorter(table):
    table["field_freq"] = [field[:-1] for field in table["field_freq"]]


FILE_CASES = [(name, edit) for name in SINGLE_FIELD
              for edit in (dl_shorter, freq_empty, df_off_by_one, freq_count_off)] + \
             [("BM25F", edit) for edit in (total_df_off, field_freq_shorter)]


@pytest.mark.parametrize("name, edit", FILE_CASES, ids=["%s-%s" % (n, e.__name__) for n, e in FILE_CASES])
def test_model_file_without_matching_statistics_refuses_updates(name, edit, tmp_path):
    path = str(tmp_path / "model.pkl")
    fitted(name).save_model(path)
    table = read_pickle(path)
    edit(table)
    write_pickle(path, table)
    model = getattr(qr, name)()
    model.load_model(path)
    assert_refused(model, name, ValueError, "needs the statistics of a fit",
                   lambda m: m.add(added_documents(name)))


FIELD_MISFITS = [
    ("fewer fields", lambda m: m.add([[["x"]]]), "2 fields but the documents come in 1"),
    ("more fields", lambda m: m.add([[["x"]], [["y"]], [["z"]]]), "2 fields but the documents come in 3"),
    ("unequal fields", lambda m: m.add([[["x"], ["y"]], [["z"]]]), "every field must list the same documents"),
    # found only while reweighing, after the new statistics are in place
    ("b shorter than the fields", lambda m: (setattr(m, "b", [0.5]), m.add([[["x"]], [["y"]]])), "b holds 1"),
    ("w shorter than the fields", lambda m: (setattr(m, "w", []), m.delete([0])), "w holds 0"),
]


@pytest.mark.parametrize("update, message", [case[1:] for case in FIELD_MISFITS],
                         ids=[case[0] for case in FIELD_MISFITS])
def test_field_updates_that_do_not_fit_change_nothing(update, message):
    model = fitted("BM25F")
    before = attributes(model, "BM25F")
    with pytest.raises(ValueError, match=message):
        update(model)
    # parameters assigned on the way are the caller's; the tables are as they were
    for parameter in ("b", "w"):
        before[parameter] = getattr(model, parameter)
    assert_same(attributes(model, "BM25F"), before, "after a refused update")


@pytest.mark.parametrize("name", list(PARAMETERS))
def test_updates_use_the_parameters_the_model_holds(name):
    # an assigned parameter recomputes nothing, but the next update weighs with it
    model = fitted(name)
    params = {"TFIDF": (), "BM25": (2.0, 0.5), "BM11": (2.0,), "BM15": (2.0,), "BM25L": (2.0, 0.5, 0.3),
              "BM25Plus": (2.0, 0.5, 0.3), "BM25T": (2.0, 0.5, 0.01, 7), "BM25F": (2.0, [0.5, 0.2], [1.0, 2.0])}[name]
    for attribute, value in zip(PARAMETER_NAMES[name], params):
        setattr(model, attribute, value)
    model.add(added_documents(name))
    corpus = with_added(name, FIELDS if name == "BM25F" else CORPUS, added_documents(name))
    check_against_fresh_fit(model, name, corpus, params, [["a", "q"], ["x", "y"]])


@pytest.mark.parametrize("name", list(PARAMETERS))
def test_update_of_a_loaded_model_leaves_its_file_alone(name, tmp_path):
    fitted(name).save(tmp_path / "model.qrm")
    written = (tmp_path / "model.qrm").read_bytes()
    model = qr.load(tmp_path / "model.qrm")
    model.add(added_documents(name))
    model.delete([0])
    assert (tmp_path / "model.qrm").read_bytes() == written
    corpus = without(name, with_added(name, FIELDS if name == "BM25F" else CORPUS, added_documents(name)), [0])
    check_against_fresh_fit(model, name, corpus, (), [["a", "q"], ["x", "y"]])


def test_single_field_documents_are_refused_by_a_field_model():
    model = fitted("BM25F")
    assert_refused(model, "BM25F", ValueError, "field corpus", lambda m: qr.Base.add(m, [["x"]]))


@pytest.mark.parametrize("name", ["BM25", "BM25F"])
@pytest.mark.parametrize("held, added", [(200, 300), (12, 1), (204, 1), (6, 2), (7, 1)])
def test_adding_tokens_to_a_fitted_vocabulary(name, held, added):
    # A fit leaves the vocabulary's hash table up to four fifths full (12 of
    # 16 slots, 204 of 256); the tokens an update adds go into it while it
    # has room (7/8 of its slots) and ids to spare beside the tags (6 or 7
    # held: 3 bits of id, the 7th token the last), then grow it back,
    # without losing any.
    words = ["w%d" % i for i in range(held + added)]
    old, new = [words[i:held:3] for i in range(3)], [words[held:]]
    if name == "BM25F":
        old, new = [old, [doc[::-1] for doc in old]], [new, new]
    model = fit(name, old, ())
    model.add(new)
    corpus = with_added(name, old, new)
    check_against_fresh_fit(model, name, corpus, (), [words, words[held - 1:held + 1], ["absent"]])


# Counts from 255 on are held aside from the bytes of the others: an update
# that moves and renumbers the postings must carry them along.
@pytest.mark.parametrize("settings", SETTINGS[:2])
def test_updates_carry_large_counts(settings):
    corpus = [["a"] * 300 + ["b"] * 255 + ["c"] * 254, ["b", "a"] * 256, ["c"], ["a", "c"] * 270, ["b"] * 999]
    batch = [["a"], ["b", "c"], ["a", "b", "c"]]
    model = fit_with("BM25", corpus[:2], (), settings)
    model.add(corpus[2:])
    check_against_fresh_fit(model, "BM25", corpus, (), batch, settings)
    model.delete([0, 2])
    check_against_fresh_fit(model, "BM25", corpus[1:2] + corpus[3:], (), batch, settings)


# A weighing of counts reads the length class of a posting's document from
# a byte while the classes number at most 256, from a word past that: a
# corpus of more distinct lengths, with repeated tokens, takes the wider way.
@pytest.mark.parametrize("settings", SETTINGS[1:3])
def test_counts_past_a_byte_of_length_classes(settings):
    rng = random.Random(5)
    tokens = ["t%d" % i for i in range(30)]
    corpus = [[rng.choice(tokens[:4 + length % 26]) for _ in range(length)] for length in range(300)]
    rng.shuffle(corpus)
    batch = [["t0", "t1"], ["t7", "t29", "absent"], ["t3"]]
    model = fit_with("BM25", corpus[:-20], (), settings)
    check_against_fresh_fit(model, "BM25", corpus[:-20], (), batch, settings)
    model.add(corpus[-20:])
    check_against_fresh_fit(model, "BM25", corpus, (), batch, settings)
    removed = list(range(0, 300, 10))
    model.delete(removed)
    check_against_fresh_fit(model, "BM25", without("BM25", corpus, removed), (), batch, settings)


def same_scores(a, b, queries):
    return a.score(queries, threads=1).tobytes() == b.score(queries, threads=1).tobytes()


# Past 2^17 documents the fitted columns read their weights by class, which
# every update works out again over all the postings: with a few distinct
# lengths, as most corpora have, or with more than there are classes. The
# updated model must save the same bytes as a fresh fit, classes and all.
@pytest.mark.parametrize("weighting", ["presence", "counts"])
@pytest.mark.parametrize("longest", [12, 300])
def test_updates_of_a_model_read_by_weight_classes(weighting, longest, tmp_path):
    rng = random.Random(longest)
    tokens = ["t%d" % i for i in range(40)]
    corpus = [[rng.choice(tokens[:rng.randint(1, 40)]) for _ in range(rng.randint(0, 11))] for _ in range(133_000)]
    corpus += [[rng.choice(tokens) for _ in range(length)] for length in range(longest)]
    changed = len(corpus) // 100
    queries = [rng.sample(tokens, 3) for _ in range(8)] + [["t1", "absent"]]

    def fresh(documents):
        model = qr.BM25()
        model.weighting = weighting
        model.set_model(documents)
        return model

    def check(updated, documents):
        refit = fresh(documents)
        assert same_scores(updated, refit, queries)
        updated.save(tmp_path / "updated.qrm")
        refit.save(tmp_path / "refit.qrm")
        assert (tmp_path / "updated.qrm").read_bytes() == (tmp_path / "refit.qrm").read_bytes()

    model = fresh(corpus[:-changed])
    model.add(corpus[-changed:])
    check(model, corpus)
    removed = set(rng.sample(range(len(corpus)), changed))
    model.delete(sorted(removed))
    check(model, [doc for i, doc in enumerate(corpus) if i not in removed])
