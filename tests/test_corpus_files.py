"""Corpus files: a list of document strings written and read back under the
one key "corpus", on any model object without touching the model."""

import os
import pickle

import pytest

import quillrank as qr
from dense_reference import BASE_ATTRIBUTES, OWN_ATTRIBUTES
from pickled_tables import Payload, canon, read_pickle, run_unrestricted, write_pickle

CORPUS = [["a", "b", "a"], ["b"], [], ["naïve", "c", "b", "c"]]
FIELD_CORPUS = [[["x"], ["y"], []], [["x", "z"], ["y", "y", "z"], ["x"]]]
QUERIES = [["a"], ["b", "b"], ["naïve", "zzz"], ["x", "z"], []]
MODEL_CLASSES = ["TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"]
ALL_CLASSES = ["Base"] + MODEL_CLASSES
FIRST_KEY = {name: "k" for name in MODEL_CLASSES}
FIRST_KEY["TFIDF"] = "dl"


def state(model):
    name = type(model).__name__
    snap = {a: canon(getattr(model, a))
            for a in BASE_ATTRIBUTES + OWN_ATTRIBUTES[name]}
    snap["scores"] = canon(model.get_scores(QUERIES))
    return snap


def make(name, fitted):
    model = getattr(qr, name)()
    if fitted:
        if name == "Base":
            model.init(CORPUS)
            model.set_idf()
        else:
            model.set_model(FIELD_CORPUS if name == "BM25F" else CORPUS)
    return model


@pytest.mark.parametrize("corpus, expected", [
    pytest.param(["hello world", "b"], ["hello world", "b"], id="two-strings"),
    pytest.param([], [], id="empty"),
    pytest.param([b"a", "naïve 日本", ""], ["a", "naïve 日本", ""], id="bytes-and-unicode"),
    pytest.param(("x", "y"), ["x", "y"], id="tuple-argument"),
])
def test_corpus_file_is_default_pickle_of_one_key(corpus, expected, tmp_path):
    path = tmp_path / "c.pkl"
    base = qr.Base()
    assert base.save_corpus(str(path), corpus) is None
    raw = path.read_bytes()
    data = pickle.loads(raw)
    assert type(data) is dict
    assert list(data) == ["corpus"]
    assert type(data["corpus"]) is list
    assert [type(s) for s in data["corpus"]] == [str] * len(expected)
    assert data["corpus"] == expected
    assert raw[:2] == b"\x80\x04"
    assert pickle.dumps(data) == raw

    loaded = base.load_corpus(str(path))
    assert type(loaded) is list
    assert [type(s) for s in loaded] == [str] * len(expected)
    assert loaded == expected


@pytest.mark.parametrize("fitted", [False, True], ids=["new", "fitted"])
@pytest.mark.parametrize("name", ALL_CLASSES)
def test_corpus_methods_leave_the_model_alone(name, fitted, tmp_path):
    model = make(name, fitted)
    before = state(model)
    path = tmp_path / "c.pkl"
    docs = ["first doc", "second"]

    model.save_corpus(str(path), docs)
    assert model.load_corpus(str(path)) == docs

    assert state(model) == before


@pytest.mark.parametrize("corpus", [
    pytest.param([["a", "b"]], id="list-of-lists"),
    pytest.param([["a"], "b"], id="mixed-list"),
    pytest.param("abc", id="str"),
    pytest.param(["a", 1], id="int-element"),
    pytest.param(None, id="none"),
])
def test_save_corpus_refuses_non_string_lists_before_writing(corpus, files):
    kept = files / "kept.pkl"
    qr.Base().save_corpus(str(kept), ["earlier"])
    old = kept.read_bytes()

    for path in (kept, files / "fresh.pkl"):
        with pytest.raises(TypeError):
            qr.Base().save_corpus(str(path), corpus)

    assert os.listdir(files) == ["kept.pkl"]
    assert kept.read_bytes() == old


@pytest.mark.parametrize("earlier", [False, True], ids=["no-earlier-file", "earlier-file"])
def test_failed_save_corpus_keeps_earlier_file_and_leaves_no_other(earlier, files):
    path = files / "c.pkl"
    if earlier:
        qr.Base().save_corpus(str(path), ["earlier", "docs"])
        old = path.read_bytes()

    with pytest.raises(UnicodeDecodeError):
        qr.BM25().save_corpus(str(path), ["fine", b"\xff"])

    if earlier:
        assert os.listdir(files) == ["c.pkl"]
        assert path.read_bytes() == old
    else:
        assert os.listdir(files) == []


@pytest.mark.parametrize("target, exc", [
    pytest.param(lambda d: str(d / "absent" / "c.pkl"), FileNotFoundError, id="missing-directory"),
    pytest.param(lambda d: os.fsencode(d) + b"/\xff.pkl", UnicodeDecodeError, id="path-not-utf8"),
])
def test_save_corpus_to_unusable_path_creates_nothing(target, exc, files):
    with pytest.raises(exc):
        qr.Base().save_corpus(target(files), ["doc"])
    assert os.listdir(files) == []


@pytest.mark.parametrize("content, expected", [
    pytest.param({"corpus": ("a", "b")}, ["a", "b"], id="tuple"),
    pytest.param({"corpus": "abc"}, ["a", "b", "c"], id="str"),
    pytest.param({"corpus": ["x", 1, None]}, ["x", 1, None], id="entries-not-checked"),
    pytest.param({"other": 1, "corpus": ["x"]}, ["x"], id="extra-key"),
    pytest.param([("corpus", ["x", "y"])], ["x", "y"], id="list-of-pairs"),
])
def test_load_corpus_of_hand_made_file(content, expected, tmp_path):
    path = tmp_path / "c.pkl"
    write_pickle(path, content)
    loaded = qr.Base().load_corpus(str(path))
    assert type(loaded) is list
    assert loaded == expected


def model_file(path):
    model = qr.BM25()
    model.set_model(CORPUS)
    model.save_model(str(path))


@pytest.mark.parametrize("prepare, exc, key", [
    pytest.param(lambda p: None, FileNotFoundError, None, id="missing-file"),
    pytest.param(lambda p: p.write_bytes(b""), (EOFError, pickle.UnpicklingError), None,
                 id="empty"),
    pytest.param(lambda p: p.write_bytes(pickle.dumps({"corpus": ["a", "b"]})[:-3]),
                 (EOFError, pickle.UnpicklingError), None, id="truncated"),
    pytest.param(lambda p: write_pickle(p, 7), TypeError, None, id="top-level-int"),
    pytest.param(lambda p: write_pickle(p, [("corpus",)]), ValueError, None, id="pair-of-one"),
    pytest.param(lambda p: write_pickle(p, {}), KeyError, "corpus", id="no-corpus-key"),
    pytest.param(model_file, KeyError, "corpus", id="model-file"),
    pytest.param(lambda p: write_pickle(p, {"corpus": 5}), TypeError, None, id="int-corpus"),
])
def test_load_corpus_failures(prepare, exc, key, tmp_path):
    path = tmp_path / "c.pkl"
    prepare(path)
    with pytest.raises(exc) as info:
        qr.Base().load_corpus(str(path))
    if key is not None:
        assert info.value.args == (key,)


@pytest.mark.parametrize("wrap", [
    pytest.param(lambda path: Payload("open", path), id="open-call"),
    pytest.param(lambda path: {"corpus": [Payload("system", path)]}, id="call-inside-corpus"),
])
def test_load_corpus_refuses_any_name_lookup(wrap, tmp_path):
    # The payload must be live, or its absence below would prove nothing.
    probe = tmp_path / "probe"
    run_unrestricted(pickle.dumps(wrap(str(probe))))
    assert probe.exists()
    target = tmp_path / "target"
    path = tmp_path / "c.pkl"
    write_pickle(path, wrap(str(target)))

    with pytest.raises(pickle.UnpicklingError):
        qr.Base().load_corpus(str(path))

    assert not target.exists()


@pytest.mark.parametrize("name", ALL_CLASSES)
def test_load_model_of_corpus_file_changes_nothing(name, tmp_path):
    path = tmp_path / "c.pkl"
    qr.Base().save_corpus(str(path), ["one", "two"])
    model = make(name, True)
    before = state(model)

    if name == "Base":
        assert model.load_model(str(path)) is None
    else:
        with pytest.raises(KeyError) as info:
            model.load_model(str(path))
        assert info.value.args == (FIRST_KEY[name],)

    assert state(model) == before

