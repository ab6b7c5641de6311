"""Model files: what each class writes, what it reads back, and what a bad
file or a failed save must leave untouched."""

import os
import pickle
from collections import OrderedDict

import pytest

import quillrank as qr
from dense_reference import BASE_ATTRIBUTES, OWN_ATTRIBUTES
from pickled_tables import Payload, canon, read_pickle, run_unrestricted, write_pickle

# The empty document makes TFIDF and BM11 weights NaN, so the bit-exact
# comparisons below also cover NaN; the non-ASCII tokens cover UTF-8 keys.
CORPUS = [["a", "b", "a"], ["b"], [], ["naïve", "c", "b", "c"], ["日本", "a"]]
OTHER_CORPUS = [["p", "q", "q", "p"], ["q"], ["r", "p"]]
FIELD_CORPUS = [
    [["x"], ["y"], ["x", "z"], []],
    [["x", "z"], ["y", "y", "z"], [], ["ü", "x"]],
]
OTHER_FIELD_CORPUS = [[["p"], ["q", "p"]], [["q"], []], [["r"], ["r"]]]
QUERIES = [
    ["a"], ["b", "b"], ["c", "naïve", "zzz"], [], ["日本", "a", "b"],
    ["x", "z"], ["y", "ü"], ["p", "q", "r"],
]
# A token that is not valid UTF-8 cannot become a str key of the file.
BAD_CORPUS = [["a", b"\xff"], ["a"]]
BAD_FIELD_CORPUS = [[["a", b"\xff"], ["a"]]]

# Parameters of the two fits per class; they differ so that a load which
# skips a parameter shows.
PARAMS = {
    "TFIDF": ((), ()),
    "BM25": ((1.2, 0.7), (2.0, 0.3)),
    "BM11": ((1.2,), (0.9,)),
    "BM15": ((1.2,), (0.9,)),
    "BM25L": ((1.2, 0.7, 0.5), (2.0, 0.3, 1.5)),
    "BM25Plus": ((1.2, 0.7, 0.5), (2.0, 0.3, 1.5)),
    "BM25T": ((1.3, 0.6, 0.02, 50), (1.8, 0.4, 0.1, 7)),
    "BM25F": ((1.4, [0.7, 0.6], [2.0, 1.0]), (1.1, [0.5, 0.9, 0.2], [1.0, 2.5, 0.5])),
}

WRITE_ROWS = {
    "TFIDF": ["dl", "doc_n", "freq", "df", "tf", "idf"],
    "BM25": ["k", "b", "dl", "avgdl", "doc_n", "freq", "df", "tf", "idf"],
    "BM11": ["k", "dl", "avgdl", "doc_n", "freq", "df", "tf", "idf"],
    "BM15": ["k", "dl", "avgdl", "doc_n", "freq", "df", "tf", "idf"],
    "BM25L": ["k", "b", "delta", "dl", "avgdl", "doc_n", "freq", "df", "tf", "idf"],
    "BM25Plus": ["k", "b", "delta", "dl", "avgdl", "doc_n", "freq", "df", "tf", "idf"],
    "BM25T": ["k", "b", "eps", "max_iter", "optk_set", "dl", "avgdl", "doc_n",
              "freq", "df", "tf", "idf"],
    "BM25F": ["k", "b", "w", "doc_n", "field_dl", "field_avgdl", "field_freq",
              "field_df", "total_df", "tf", "idf"],
}
MODEL_CLASSES = list(WRITE_ROWS)

# Fields that a class's file does not hold, so loading must not touch them;
# the values are sentinels no fit produces.
NOT_IN_FILE = {
    "TFIDF": {"avgdl": 123.25},
    "BM25F": {"dl": [7, 8], "avgdl": 7.5, "freq": [{"q": 7}], "df": {"q": 1.0}},
}


def fit(name, variant=0, corpus=None):
    model = getattr(qr, name)()
    if corpus is None:
        if name == "BM25F":
            corpus = (FIELD_CORPUS, OTHER_FIELD_CORPUS)[variant]
        else:
            corpus = (CORPUS, OTHER_CORPUS)[variant]
    model.set_model(corpus, *PARAMS[name][variant])
    return model


def field_df_of(field_corpus):
    return [
        {t: float(sum(t in doc for doc in field)) for doc in field for t in doc}
        for field in field_corpus
    ]


@pytest.fixture
def state(tmp_path):
    """Everything observable about a model: its attributes, its scores and,
    for BM25F, the field table that only its file shows."""
    spare = tmp_path / "state"
    spare.mkdir()

    def take(model):
        name = type(model).__name__
        snap = {a: canon(getattr(model, a)) for a in BASE_ATTRIBUTES + OWN_ATTRIBUTES[name]}
        snap["scores"] = canon(model.get_scores(QUERIES))
        if name == "BM25F":
            path = spare / "field_df.pkl"
            model.save_model(str(path))
            snap["field_df"] = canon(read_pickle(path)["field_df"])
        return snap

    return take


def after_load(name, writer_state, reader_state):
    """What a reader must hold after loading the writer's file: the writer's
    state, except the fields its class's file does not hold."""
    expected = dict(writer_state)
    expected.update((attr, reader_state[attr]) for attr in NOT_IN_FILE.get(name, {}))
    return expected


@pytest.mark.parametrize("name", MODEL_CLASSES)
def test_file_is_default_pickle_of_the_class_row(name, tmp_path):
    model = fit(name)
    path = tmp_path / "m.pkl"
    assert model.save_model(str(path)) is None
    raw = path.read_bytes()
    data = pickle.loads(raw)
    assert type(data) is dict
    assert list(data) == WRITE_ROWS[name]
    assert raw[:2] == b"\x80\x04"
    assert pickle.dumps(data) == raw
    for key, value in data.items():
        expected = field_df_of(FIELD_CORPUS) if key == "field_df" else getattr(model, key)
        assert canon(value) == canon(expected), key


@pytest.mark.parametrize("name", MODEL_CLASSES)
def test_round_trip_into_new_object(name, tmp_path, state):
    writer = fit(name)
    path = tmp_path / "m.pkl"
    writer.save_model(str(path))
    reader = getattr(qr, name)()
    before = state(reader)
    assert reader.load_model(str(path)) is None
    assert state(reader) == after_load(name, state(writer), before)

    again = tmp_path / "again.pkl"
    reader.save_model(str(again))
    first, second = read_pickle(path), read_pickle(again)
    assert list(second) == list(first)
    assert canon(second) == canon(first)


@pytest.mark.parametrize("name", MODEL_CLASSES)
def test_load_into_fitted_object_replaces_row_and_keeps_the_rest(name, tmp_path, state):
    writer = fit(name)
    path = tmp_path / "m.pkl"
    writer.save_model(str(path))
    reader = fit(name, 1)
    for attr, value in NOT_IN_FILE.get(name, {}).items():
        setattr(reader, attr, value)
    before = state(reader)

    reader.load_model(str(path))

    assert state(reader) == after_load(name, state(writer), before)
    for attr, value in NOT_IN_FILE.get(name, {}).items():
        assert canon(getattr(reader, attr)) == canon(value), attr


CROSS_LOADS = [("BM25L", "BM25Plus"), ("BM25Plus", "BM25L")] + [
    (writer, reader)
    for writer in ("BM25", "BM25L", "BM25Plus", "BM25T")
    for reader in ("BM11", "BM15", "TFIDF")
]


@pytest.mark.parametrize("writer_name, reader_name", CROSS_LOADS)
def test_file_loads_into_another_class_whose_row_it_covers(
        writer_name, reader_name, tmp_path, state):
    writer = fit(writer_name)
    path = tmp_path / "m.pkl"
    writer.save_model(str(path))
    data = read_pickle(path)
    reader = fit(reader_name, 1)
    before = state(reader)

    reader.load_model(str(path))

    after = state(reader)
    for attr, got in after.items():
        if attr == "scores":
            assert got == canon(writer.get_scores(QUERIES))
        elif attr in WRITE_ROWS[reader_name]:
            assert got == canon(data[attr]), attr
        else:
            assert got == before[attr], attr


def test_new_bm11_writes_empty_tables_that_empty_a_fitted_model(tmp_path):
    path = tmp_path / "m.pkl"
    qr.BM11().save_model(str(path))
    data = read_pickle(path)
    assert list(data) == WRITE_ROWS["BM11"]
    assert canon(data) == canon({
        "k": 0.0, "dl": [], "avgdl": 0.0, "doc_n": 0, "freq": [],
        "df": {}, "tf": {}, "idf": {},
    })

    model = fit("BM11")
    model.load_model(str(path))
    assert canon([model.k, model.avgdl, model.doc_n, model.dl, model.freq,
                  model.df, model.tf, model.idf]) == canon([0.0, 0.0, 0, [], [], {}, {}, {}])
    assert model.get_scores([["a"], []]) == [[], []]


def test_base_file_methods_touch_neither_path_nor_model(files, state):
    base = qr.Base()
    base.init(CORPUS)
    base.set_idf()
    before = state(base)
    path = files / "m.pkl"

    assert base.save_model(str(path)) is None
    assert os.listdir(files) == []
    assert base.load_model(str(path)) is None

    fit("BM25").save_model(str(path))
    assert base.load_model(str(path)) is None
    assert state(base) == before


@pytest.mark.parametrize("name", MODEL_CLASSES)
def test_base_methods_run_the_class_override(name, tmp_path, state):
    writer = fit(name)
    path = tmp_path / "m.pkl"
    qr.Base.save_model(writer, str(path))
    assert list(read_pickle(path)) == WRITE_ROWS[name]

    reader = getattr(qr, name)()
    before = state(reader)
    qr.Base.load_model(reader, str(path))
    assert state(reader) == after_load(name, state(writer), before)


REFUSED_PICKLES = [
    pytest.param(lambda data, path: Payload("open", path), True, id="open-call"),
    pytest.param(lambda data, path: Payload("system", path), True, id="os-system-call"),
    pytest.param(lambda data, path: {**data, "idf": Payload("system", path)}, True,
                 id="call-inside-model-dict"),
    pytest.param(lambda data, path: OrderedDict(data), False, id="dict-subclass-instance"),
]


@pytest.mark.parametrize("make, creates", REFUSED_PICKLES)
@pytest.mark.parametrize("name", MODEL_CLASSES)
def test_load_refuses_any_name_lookup(name, make, creates, tmp_path, state):
    path = tmp_path / "m.pkl"
    fit(name).save_model(str(path))
    data = read_pickle(path)
    if creates:
        # The payload must be live, or its absence below would prove nothing.
        probe = tmp_path / "probe"
        run_unrestricted(pickle.dumps(make(data, str(probe))))
        assert probe.exists()
    target = tmp_path / "target"
    write_pickle(path, make(data, str(target)))
    reader = fit(name, 1)
    before = state(reader)

    with pytest.raises(pickle.UnpicklingError):
        reader.load_model(str(path))

    assert not target.exists()
    assert state(reader) == before


def drop(*keys):
    return lambda d: {k: v for k, v in d.items() if k not in keys}


def put(key, value):
    return lambda d: {**d, key: value}


def put_last_doc_count(value):
    def change(d):
        freq = [dict(doc) for doc in d["freq"]]
        token = next(iter(freq[-1]))
        freq[-1][token] = value
        return {**d, "freq": freq}
    return change


def put_first_tf_entry(value):
    def change(d):
        token = next(iter(d["tf"]))
        return {**d, "tf": {**d["tf"], token: [value] + d["tf"][token][1:]}}
    return change


def put_field_count(value):
    def change(d):
        field_freq = [[dict(doc) for doc in field] for field in d["field_freq"]]
        token = next(iter(field_freq[0][0]))
        field_freq[0][0][token] = value
        return {**d, "field_freq": field_freq}
    return change


LOAD_FAILURES = [
    # (reader, writer, change of the written dict, exception, key it carries)
    pytest.param("BM25", "BM11", None, KeyError, "b", id="bm11-file-into-bm25"),
    pytest.param("BM11", "BM25F", None, KeyError, "dl", id="bm25f-file-into-bm11"),
    pytest.param("TFIDF", "BM25F", None, KeyError, "dl", id="bm25f-file-into-tfidf"),
    pytest.param("BM25", "BM25", drop("idf", "k"), KeyError, "k", id="first-missing-key-named"),
    pytest.param("BM25T", "BM25T", drop("optk_set"), KeyError, "optk_set", id="no-optk_set"),
    # BM25F reads field_avgdl before doc_n and total_df before field_df.
    pytest.param("BM25F", "BM25F", drop("doc_n", "field_avgdl"), KeyError, "field_avgdl",
                 id="bm25f-reading-order-avgdl"),
    pytest.param("BM25F", "BM25F", drop("field_df", "total_df"), KeyError, "total_df",
                 id="bm25f-reading-order-total_df"),
    pytest.param("TFIDF", "TFIDF", put("doc_n", 5.0), RuntimeError, None, id="float-doc_n"),
    pytest.param("BM25", "BM25", put("doc_n", -1), RuntimeError, None, id="negative-doc_n"),
    pytest.param("BM25", "BM25", put("doc_n", 2**64), RuntimeError, None, id="doc_n-over-64-bits"),
    pytest.param("BM25", "BM25", put("dl", "abc"), RuntimeError, None, id="str-dl"),
    pytest.param("BM25", "BM25", put("k", "1.5"), RuntimeError, None, id="str-k"),
    pytest.param("BM25T", "BM25T", put("max_iter", 2**32), RuntimeError, None,
                 id="max_iter-over-32-bits"),
    pytest.param("BM25", "BM25", put_last_doc_count(-1), RuntimeError, None,
                 id="negative-count-inside-freq"),
    pytest.param("BM25L", "BM25L", put_first_tf_entry("0.5"), RuntimeError, None,
                 id="str-inside-tf"),
    pytest.param("BM25Plus", "BM25Plus", lambda d: {**d, "idf": list(d["idf"].items())},
                 RuntimeError, None, id="pairs-instead-of-dict"),
    pytest.param("BM15", "BM15", put("df", {1: 1.0}), RuntimeError, None, id="int-key"),
    pytest.param("BM25F", "BM25F", put("b", 0.75), RuntimeError, None, id="float-for-bm25f-b"),
    pytest.param("BM25F", "BM25F", put_field_count(1.0), RuntimeError, None,
                 id="float-inside-field_freq"),
] + [
    # Every row ends with "idf": a fault there finds all other keys converted.
    pytest.param(name, name, drop("idf"), KeyError, "idf", id=f"{name}-no-idf")
    for name in MODEL_CLASSES
] + [
    pytest.param(name, name, put("idf", "bad"), RuntimeError, None, id=f"{name}-str-idf")
    for name in MODEL_CLASSES
]


@pytest.mark.parametrize("reader_name, writer_name, change, exc, key", LOAD_FAILURES)
def test_failed_load_changes_nothing(reader_name, writer_name, change, exc, key,
                                     tmp_path, state):
    path = tmp_path / "m.pkl"
    fit(writer_name).save_model(str(path))
    if change is not None:
        write_pickle(path, change(read_pickle(path)))
    reader = fit(reader_name, 1)
    before = state(reader)

    with pytest.raises(exc) as info:
        reader.load_model(str(path))

    if key is not None:
        assert info.value.args == (key,)
    assert state(reader) == before


HAND_MADE_LOADS = [
    # (class, change of the written dict, values that then differ from the file)
    pytest.param("BM25", put("k", 2), {"k": 2.0}, id="int-k-reads-as-float"),
    pytest.param("BM25", lambda d: {**d, "dl": tuple(d["dl"])}, {}, id="tuple-dl"),
    pytest.param("BM25T", put("max_iter", 2**32 - 1), {"max_iter": 2**32 - 1},
                 id="largest-max_iter"),
    pytest.param("BM25", lambda d: list(d.items()), {}, id="list-of-pairs"),
    pytest.param("BM25", lambda d: {**d, "df": {t.encode(): v for t, v in d["df"].items()}},
                 {}, id="bytes-keys"),
]


@pytest.mark.parametrize("name, change, differ", HAND_MADE_LOADS)
def test_hand_made_file_loads(name, change, differ, tmp_path):
    path = tmp_path / "m.pkl"
    fit(name).save_model(str(path))
    data = read_pickle(path)
    write_pickle(path, change(data))
    reader = fit(name, 1)

    reader.load_model(str(path))

    expected = {**data, **differ}
    for key in WRITE_ROWS[name]:
        assert canon(getattr(reader, key)) == canon(expected[key]), key


UNREADABLE = [
    pytest.param(lambda raw: None, FileNotFoundError, id="missing-file"),
    pytest.param(lambda raw: b"", (EOFError, pickle.UnpicklingError), id="empty"),
    pytest.param(lambda raw: raw[: len(raw) // 2], (EOFError, pickle.UnpicklingError),
                 id="truncated"),
    pytest.param(lambda raw: raw[:-1], (EOFError, pickle.UnpicklingError), id="no-stop"),
    pytest.param(lambda raw: b"not a pickle", pickle.UnpicklingError, id="not-a-pickle"),
    pytest.param(lambda raw: pickle.dumps(7), TypeError, id="top-level-int"),
    pytest.param(lambda raw: pickle.dumps([("k",)]), ValueError, id="pair-of-one"),
]


@pytest.mark.parametrize("content, exc", UNREADABLE)
@pytest.mark.parametrize("name", MODEL_CLASSES)
def test_unreadable_file_changes_nothing(name, content, exc, tmp_path, state):
    path = tmp_path / "m.pkl"
    fit(name).save_model(str(path))
    raw = content(path.read_bytes())
    if raw is None:
        path.unlink()
    else:
        path.write_bytes(raw)
    reader = fit(name, 1)
    before = state(reader)

    with pytest.raises(exc):
        reader.load_model(str(path))

    assert state(reader) == before


@pytest.mark.parametrize("name", MODEL_CLASSES)
def test_save_replaces_earlier_file(name, files, tmp_path):
    path = files / "m.pkl"
    fit(name, 1).save_model(str(path))
    model = fit(name)
    model.save_model(str(path))
    alone = tmp_path / "alone.pkl"
    model.save_model(str(alone))
    assert path.read_bytes() == alone.read_bytes()
    assert os.listdir(files) == ["m.pkl"]


@pytest.mark.parametrize("earlier", [False, True], ids=["no-earlier-file", "earlier-file"])
@pytest.mark.parametrize("name", MODEL_CLASSES)
def test_failed_save_keeps_earlier_file_and_leaves_no_other(name, earlier, files):
    path = files / "m.pkl"
    if earlier:
        fit(name).save_model(str(path))
        old = path.read_bytes()
    bad = fit(name, corpus=BAD_FIELD_CORPUS if name == "BM25F" else BAD_CORPUS)

    with pytest.raises(UnicodeDecodeError):
        bad.save_model(str(path))

    if earlier:
        assert os.listdir(files) == ["m.pkl"]
        assert path.read_bytes() == old
    else:
        assert os.listdir(files) == []


def path_is_directory(d):
    (d / "m.pkl").mkdir()
    return str(d / "m.pkl")


REFUSED_PATHS = [
    pytest.param(lambda d: str(d / "absent" / "m.pkl"), FileNotFoundError, id="missing-directory"),
    pytest.param(path_is_directory, IsADirectoryError, id="path-is-directory"),
    pytest.param(lambda d: os.fsencode(d) + b"/\xff.pkl", UnicodeDecodeError,
                 id="path-not-utf8"),
]


@pytest.mark.parametrize("target, exc", REFUSED_PATHS)
@pytest.mark.parametrize("name", MODEL_CLASSES)
def test_save_to_unusable_path_creates_nothing(name, target, exc, files):
    path = target(files)
    listing = sorted(os.listdir(files))
    model = fit(name)

    with pytest.raises(exc):
        model.save_model(path)

    assert sorted(os.listdir(files)) == listing
    for entry in listing:
        assert os.listdir(files / entry) == []
