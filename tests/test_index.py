"""quillrank.Index: raw text in, the model's tables out.

A fit through the front door analyses and interns text in the core; the
independent path is Analyzer.tokenize (Python lists of tokens) handed to the
model's own set_model, whose tables the dense reference judges in turn.
"""
import copy
import importlib
import json
import pathlib
import pickle
import random
import sys

import numpy as np
import pytest

import quillrank as qr
import dense_reference as ref
from dense_reference import assert_same, check_topk

CLASSES = ["TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"]
PARAMETERS = {"TFIDF": {}, "BM25": {"k": 1.2, "b": 0.6}, "BM11": {"k": 0.9}, "BM15": {"k": 2.0},
              "BM25L": {"k": 1.2, "b": 0.75, "delta": 0.5}, "BM25Plus": {"k": 1.2, "b": 0.75, "delta": 1.0},
              "BM25T": {"k": 1.2, "b": 0.75, "eps": 0.01, "max_iter": 50},
              "BM25F": {"k": 1.2, "b": [0.75, 0.5], "w": [2.0, 1.0]}}

# Words that exercise the analysis: stopwords, inflections that stem
# together, accents, case, CJK characters, digits, a word past max_length.
WORDS = ["the", "a", "of", "Running", "runs", "run", "dogs", "dog", "Straße", "strasse", "café", "CAFE",
         "東京", "タワー", "x1", "2027", "naïve", "information", "retrieval", "système", "Ελληνικά",
         "w" * 70, "don't", "state-of-the-art", "!!", "\x00", "\u00ad"]


def random_texts(count, seed=23):
    rng = random.Random(seed)
    texts = []
    for _ in range(count):
        length = rng.choice([0, 0, 1, 3, 8, 20])
        texts.append(" ".join(rng.choice(WORDS) for _ in range(length)))
    return texts


TEXTS = random_texts(240)
FIELDS = list(zip(TEXTS, random_texts(240, seed=5)))
QUERIES = ["running dogs", "Straße café", "東京", "information retrieval 2027", "the", "", "unknownword dog"]


def documents_of(name):
    if name == "BM25F":
        return [{"title": title, "body": body} for title, body in FIELDS]
    return TEXTS


def reference_model(name, analyzer, documents, weighting="presence", idf_formula="default"):
    """set_model on the analyzer's tokens: the path the front door must equal."""
    model = getattr(qr, name)()
    model.weighting = weighting
    model.idf_formula = idf_formula
    if name == "BM25F":
        corpus = [analyzer.tokenize([document["title"] for document in documents]),
                  analyzer.tokenize([document["body"] for document in documents])]
    else:
        corpus = analyzer.tokenize(documents)
    model.set_model(corpus, **PARAMETERS[name])
    return model, corpus


def attributes(name):
    return ref.BASE_ATTRIBUTES + ref.OWN_ATTRIBUTES[name]


def check_same_tables(actual, expected, name):
    for attribute in attributes(name):
        assert_same(getattr(actual, attribute), getattr(expected, attribute), attribute)


def write_lines(path, lines):
    path.write_text("".join(line + "\n" for line in lines), encoding="utf-8")
    return path


def source(kind, documents, tmp_path):
    """The same documents as a list, a generator, a text file or a JSON-lines file."""
    if kind == "list":
        return list(documents)
    if kind == "generator":
        return (document for document in documents)
    if kind == "lines":
        return write_lines(tmp_path / "corpus.txt", documents)
    return write_lines(tmp_path / "corpus.jsonl", [json.dumps(document) for document in documents])


def model_bytes(index):
    return pickle.dumps(index.model)


# A plain text file holds one text a line, not fields.
SOURCES = [(name, kind) for name in CLASSES for kind in ["list", "generator", "lines", "jsonl"]
           if (name, kind) != ("BM25F", "lines")]


@pytest.mark.parametrize("name, kind", SOURCES)
def test_a_fit_equals_set_model_on_the_analyzers_tokens(name, kind, tmp_path):
    documents = documents_of(name)
    index = qr.Index(name, **PARAMETERS[name]).fit(source(kind, documents, tmp_path), batch_size=17)
    expected, corpus = reference_model(name, index.analyzer, documents)
    check_same_tables(index.model, expected, name)
    # The reference tables themselves, from the dense reference.
    judged = ref.fit(name, corpus, PARAMETERS[name])
    for attribute in ["doc_n", "df", "idf", "tf"]:
        assert_same(getattr(index.model, attribute), judged[attribute], attribute)


@pytest.mark.parametrize("weighting, idf_formula", [("counts", "default"), ("counts", "lucene"),
                                                    ("presence", "robertson")])
@pytest.mark.parametrize("name", ["BM25", "BM25T", "BM25F"])
def test_the_settings_reach_the_fit(name, weighting, idf_formula):
    documents = documents_of(name)
    index = qr.Index(name, weighting=weighting, idf_formula=idf_formula, **PARAMETERS[name]).fit(documents)
    expected, _ = reference_model(name, index.analyzer, documents, weighting, idf_formula)
    assert (index.model.weighting, index.model.idf_formula) == (weighting, idf_formula)
    check_same_tables(index.model, expected, name)


@pytest.mark.parametrize("threads, batch_size", [(1, 1), (1, 240), (2, 7), (3, 1000), (None, 64)])
@pytest.mark.parametrize("name", ["BM25", "BM25F"])
def test_threads_and_batch_size_change_no_bit(name, threads, batch_size):
    documents = documents_of(name)
    baseline = qr.Index(name, **PARAMETERS[name]).fit(documents, threads=1, batch_size=10_000)
    index = qr.Index(name, **PARAMETERS[name]).fit(documents, threads=threads, batch_size=batch_size)
    assert model_bytes(index) == model_bytes(baseline)


def wide_texts(count, seed=11):
    """Texts over a vocabulary far wider than a block's, drawn with a skew:
    each thread's session meets, in later blocks, words that another
    session met first in earlier ones."""
    rng = random.Random(seed)
    return [" ".join(f"t{int(rng.paretovariate(0.7)) % 20000}" for _ in range(rng.randint(0, 30)))
            for _ in range(count)]


@pytest.mark.parametrize("threads, batch_size", [(2, 50), (4, 333), (8, 5000)])
def test_a_wide_vocabulary_gives_the_same_tables_whatever_the_threads(threads, batch_size):
    texts = wide_texts(5000)
    index = qr.Index("BM25", **PARAMETERS["BM25"]).fit(texts, threads=threads, batch_size=batch_size)
    expected, _ = reference_model("BM25", index.analyzer, texts)
    for attribute in ["doc_n", "dl", "df", "idf"]:
        assert_same(getattr(index.model, attribute), getattr(expected, attribute), attribute)
    one_pass = qr.Index("BM25", **PARAMETERS["BM25"]).fit(texts, threads=1, batch_size=len(texts))
    assert model_bytes(index) == model_bytes(one_pass)


def test_a_session_that_met_a_million_tokens_forgets_them_between_batches():
    # Past about a million tokens a session starts its vocabulary over at
    # the next batch, and its tokens get their ids in the corpus again: the
    # second batch starts after 1,050,000 of them, and its last texts hold
    # tokens of the first.
    words = [f"w{index}" for index in range((1 << 20) + 20000)]
    texts = [" ".join(words[start:start + 500]) for start in range(0, len(words), 500)]
    texts += [" ".join(words[::-1][start:start + 5000]) for start in range(0, 60000, 5000)]
    in_batches = qr.Index("BM25", qr.Analyzer(stem=False)).fit(texts, threads=1, batch_size=2100)
    at_once = qr.Index("BM25", qr.Analyzer(stem=False)).fit(texts, threads=1, batch_size=len(texts))
    assert model_bytes(in_batches) == model_bytes(at_once)


@pytest.mark.parametrize("name", ["BM25", "BM25T", "BM25F"])
def test_search_analyses_queries_as_the_documents(name):
    index = qr.Index(name, **PARAMETERS[name]).fit(documents_of(name))
    tokens = index.analyzer.tokenize(QUERIES)
    scores, found = index.search(QUERIES, k=5, threads=2)
    expected_scores, expected_found = index.model.search(tokens, 5, threads=1)
    assert np.array_equal(scores.view(np.uint64), expected_scores.view(np.uint64))
    assert np.array_equal(found, expected_found)
    dense = index.model.score(tokens, threads=1).tolist()
    for query in range(len(QUERIES)):
        check_topk(dense[query], scores[query].tolist(), found[query].tolist(), 5)
    one_scores, one_found = index.search(QUERIES[0], k=5)
    assert one_scores.shape == (5,) and np.array_equal(one_found, found[0])


def test_search_takes_a_subset():
    index = qr.Index("BM25").fit(TEXTS)
    subset = np.arange(0, len(TEXTS), 3)
    scores, found = index.search(QUERIES, k=4, subset=subset)
    expected = index.model.search(index.analyzer.tokenize(QUERIES), 4, subset=subset)
    assert np.array_equal(scores, expected[0]) and np.array_equal(found, expected[1])
    assert set(found.ravel().tolist()) <= set(subset.tolist())


# An analyzer unlike the default, so that a reader that fell back to the
# default would analyse queries differently.
GERMAN = qr.Analyzer("german", fold_accents=True, stopwords=["die", "der"], min_length=2)


def read_back(index, how, tmp_path):
    if how == "pickle":
        return pickle.loads(pickle.dumps(index))
    if how == "deepcopy":
        return copy.deepcopy(index)
    index.save(tmp_path / "index.qr")
    return qr.Index.load(tmp_path / "index.qr", mmap=how == "mmap")


@pytest.mark.parametrize("how", ["save", "mmap", "pickle", "deepcopy"])
@pytest.mark.parametrize("name", ["BM25L", "BM25F"])
def test_files_and_pickles_keep_the_analyzer(name, how, tmp_path):
    texts = ["Die Brücken über dem Fluß", "der Fluss fließt", "Brücke und Straße", ""]
    documents = [{"title": text, "body": text[::-1]} for text in texts] if name == "BM25F" else texts
    index = qr.Index(name, GERMAN, weighting="counts", **PARAMETERS[name]).fit(documents)
    loaded = read_back(index, how, tmp_path)
    assert loaded.analyzer == GERMAN
    assert loaded.fields == index.fields
    assert loaded.parameters == index.parameters
    assert (loaded.model.weighting, loaded.model.idf_formula) == ("counts", "default")
    queries = ["brucke", "Brücken Flüsse", "die"]
    for got, expected in zip(loaded.search(queries, k=4), index.search(queries, k=4)):
        assert np.array_equal(got, expected)
    assert loaded.search("brucke", k=1)[0][0] > 0
    # Updated after reading back, it goes on as the original does.
    loaded.add(documents[:1])
    index.add(documents[:1])
    assert model_bytes(loaded) == model_bytes(index)


def test_a_saved_index_is_a_model_file_and_a_model_file_is_no_index(tmp_path):
    index = qr.Index("BM25", **PARAMETERS["BM25"]).fit(TEXTS)
    index.save(tmp_path / "index.qr")
    model = qr.load(tmp_path / "index.qr")
    expected, _ = reference_model("BM25", index.analyzer, TEXTS)
    check_same_tables(model, expected, "BM25")
    expected.save(tmp_path / "model.qr")
    with pytest.raises(ValueError, match="fitted from tokens"):
        qr.Index.load(tmp_path / "model.qr")
    # The analysis is a section of its own: the rest of the file is the model's.
    assert (tmp_path / "index.qr").stat().st_size > (tmp_path / "model.qr").stat().st_size
    # The model's own readers carry it along: read back, mapped or
    # unpickled, the model writes the same file again.
    written = (tmp_path / "index.qr").read_bytes()
    for reread in [model, qr.load(tmp_path / "index.qr", mmap=True), pickle.loads(pickle.dumps(model))]:
        reread.save(tmp_path / "again.qr")
        assert (tmp_path / "again.qr").read_bytes() == written


@pytest.mark.parametrize("description, error, message", [
    ("not JSON", qr.FormatError, r"index description is damaged"),
    ('{"analyzer": {}}', qr.FormatError, r"index description is damaged \('version'\)"),
    ('{"version": 1, "analyzer": {"language": "klingon"}}', ValueError, r"klingon"),
    ('{"version": 2, "analyzer": {}}', ValueError, r"description of version 2; this quillrank reads version 1"),
])
def test_a_damaged_or_newer_description_is_refused(description, error, message, tmp_path):
    model = qr.BM25()
    model.set_model([["dog"]])
    qr._core.set_text_analysis(model, description)
    model.save(tmp_path / "index.qr")
    with pytest.raises(error, match=message):
        qr.Index.load(tmp_path / "index.qr")


@pytest.mark.parametrize("name", CLASSES)
def test_add_and_delete_equal_a_refit(name):
    documents = documents_of(name)
    index = qr.Index(name, **PARAMETERS[name]).fit(documents[:100])
    index.add(documents[100:170], batch_size=9).add(iter(documents[170:]))
    refit = qr.Index(name, **PARAMETERS[name]).fit(documents)
    check_same_tables(index.model, refit.model, name)
    deleted = [0, 5, 99, 100, 239]
    index.delete(np.array(deleted))
    kept = [document for number, document in enumerate(documents) if number not in deleted]
    check_same_tables(index.model, qr.Index(name, **PARAMETERS[name]).fit(kept).model, name)


def generator_failing_at(count):
    for text in TEXTS[:count]:
        yield text
    raise RuntimeError("the source failed")


# Each bad input with what a fit or an add raises.
BAD_INPUTS = [
    ("not a str", lambda tmp: ["a dog", 3], TypeError, r"document 1 is int, not str"),
    ("bytes", lambda tmp: ["a dog", b"a cat"], TypeError, r"document 1 is bytes"),
    ("None", lambda tmp: [None], TypeError, r"document 0 is NoneType"),
    ("lone surrogate", lambda tmp: ["a dog", "cat \ud800 dog"], UnicodeEncodeError, r"lone surrogate"),
    ("late bad item", lambda tmp: TEXTS + [1.5], TypeError, rf"document {len(TEXTS)} is float"),
    ("generator raises", lambda tmp: generator_failing_at(50), RuntimeError, r"the source failed"),
    ("one str", lambda tmp: "a dog and a cat", TypeError, r"pathlib.Path"),
    ("not iterable", lambda tmp: 12, TypeError, r"iterable"),
    ("file ends mid-line", lambda tmp: write_bytes(tmp / "c.txt", b"a dog\na cat"), ValueError,
     r"ends inside line 2"),
    ("bad UTF-8", lambda tmp: write_bytes(tmp / "c.txt", b"a dog\n\xff\xfe cat\n"), ValueError, r"not UTF-8"),
    ("bad JSON", lambda tmp: write_bytes(tmp / "c.jsonl", b'"a dog"\n{"text": \n'), ValueError,
     r"line 2 is not JSON"),
    ("JSON nested too deeply", lambda tmp: write_bytes(tmp / "c.jsonl", b'"a dog"\n' + b"[" * 100_000 + b"\n"),
     ValueError, r"c.jsonl: line 2 is JSON that cannot be read: maximum recursion depth"),
    ("JSON without text", lambda tmp: write_bytes(tmp / "c.jsonl", b'{"body": "a"}\n'), ValueError,
     r'without "text"'),
    ("JSON not a text", lambda tmp: write_bytes(tmp / "c.jsonl", b'"a"\n[1, 2]\n'), TypeError,
     r"document 1 is list"),
    ("missing file", lambda tmp: tmp / "absent.txt", FileNotFoundError, r"absent"),
]


def write_bytes(path, data):
    path.write_bytes(data)
    return path


@pytest.mark.parametrize("operation", ["fit", "add"])
@pytest.mark.parametrize("make, error, message", [case[1:] for case in BAD_INPUTS],
                         ids=[case[0] for case in BAD_INPUTS])
def test_bad_input_raises_and_leaves_the_index_as_it_was(make, error, message, operation, tmp_path):
    index = qr.Index("BM25").fit(TEXTS[:30])
    before = model_bytes(index)
    with pytest.raises(error, match=message):
        getattr(index, operation)(make(tmp_path), batch_size=16)
    assert model_bytes(index) == before
    assert len(index) == 30


@pytest.mark.parametrize("documents, error, message", [
    ([{"title": "a"}, {"title": "b", "extra": "c"}], ValueError, r"document 1 has the field 'extra'"),
    ([("a", "b"), ("a",)], ValueError, r"document 1 has 1 fields, not 2"),
    ([("a", "b"), "ab"], TypeError, r"document 1 is str"),
    ([{"title": "a", "body": b"b"}], TypeError, r"field 'body' of document 0 is bytes"),
])
def test_bad_field_documents_raise_and_leave_the_index_as_it_was(documents, error, message):
    index = qr.Index("BM25F", fields=["title", "body"]).fit([{"title": "x", "body": "y z"}])
    before = model_bytes(index)
    with pytest.raises(error, match=message):
        index.fit(documents)
    with pytest.raises(error, match=message):
        index.add(documents)
    assert model_bytes(index) == before


@pytest.mark.parametrize("name", ["BM25", "BM25F"])
def test_add_needs_a_fit(name):
    with pytest.raises(ValueError, match="add needs a fitted index: fit it first"):
        qr.Index(name).add(documents_of(name))


def test_field_documents_as_sequences_and_partial_mappings():
    by_mapping = qr.Index("BM25F", fields=["title", "body"]).fit([{"title": "dogs"}, {"body": "cats", "title": ""}])
    by_sequence = qr.Index("BM25F").fit([("dogs", ""), ("", "cats")])
    assert by_sequence.fields == ("field0", "field1")
    check_same_tables(by_mapping.model, by_sequence.model, "BM25F")


@pytest.mark.parametrize("fields", [None, ["title", "body"]])
def test_documents_added_to_an_empty_field_index_are_as_fitted(fields):
    documents = [{"title": "a dog", "body": "a cat"}, {"title": "cats", "body": "dogs and cats"}, {"body": "dog"}]
    index = qr.Index("BM25F", fields=fields).fit([])
    index.add(documents[:1]).add(documents[1:])
    expected = qr.Index("BM25F", fields=fields).fit(documents)
    assert index.fields == expected.fields == ("title", "body")
    check_same_tables(index.model, expected.model, "BM25F")
    with pytest.raises(ValueError, match="the field 'other'"):
        index.add([{"other": "a dog"}])


def test_empty_documents_nul_bytes_and_an_empty_corpus():
    texts = ["", "the of a", "dog\x00cat", "\x00"]
    index = qr.Index("BM25", **PARAMETERS["BM25"]).fit(texts)
    expected, _ = reference_model("BM25", index.analyzer, texts)
    check_same_tables(index.model, expected, "BM25")
    assert index.model.dl == [0, 0, 2, 0]
    empty = qr.Index("BM25", **PARAMETERS["BM25"]).fit(iter([]))
    expected, _ = reference_model("BM25", empty.analyzer, [])
    check_same_tables(empty.model, expected, "BM25")


@pytest.mark.parametrize("arguments, error, message", [
    ({"model": "BM26"}, ValueError, r"no model class is named 'BM26'"),
    ({"model": dict}, TypeError, r"model classes"),
    ({"model": "BM25", "c": 1.0}, TypeError, r"BM25 has no parameter c"),
    ({"model": "BM25", "weighting": "often"}, ValueError, r"often"),
    ({"model": "BM25", "idf_formula": "mine"}, ValueError, r"mine"),
    ({"model": "BM25", "analyzer": "english"}, TypeError, r"quillrank.Analyzer"),
    ({"model": "BM25", "fields": ["a"]}, TypeError, r"BM25F only"),
    ({"model": "BM25F", "fields": ["a", "a"]}, ValueError, r"each once"),
])
def test_bad_construction_is_refused(arguments, error, message):
    with pytest.raises(error, match=message):
        qr.Index(**arguments)


def test_a_class_or_its_name_and_the_class_defaults():
    by_name = qr.Index("BM25T").fit(TEXTS)
    by_class = qr.Index(qr.BM25T).fit(TEXTS)
    assert model_bytes(by_name) == model_bytes(by_class)
    assert by_name.parameters == qr._core.parameters(qr.BM25T)
    assert isinstance(by_name.model, qr.BM25T) and by_name.model.k == qr._core.parameters(qr.BM25T)["k"]


def test_a_generator_is_read_one_batch_at_a_time_with_progress_after_each(monkeypatch):
    pulled = []

    def texts():
        for number, text in enumerate(TEXTS):
            pulled.append(number)
            yield text

    seen = []

    def report(read):
        # Nothing beyond the batches reported is taken from the generator.
        assert len(pulled) == read
        seen.append(read)

    qr.Index("BM25").fit(texts(), batch_size=100, progress=report)
    assert seen == [100, 200, 240]
    monkeypatch.setitem(sys.modules, "tqdm", None)
    with pytest.raises(ImportError, match="install tqdm"):
        qr.Index("BM25").fit(TEXTS, progress=True)


def test_progress_bar_of_tqdm(capsys):
    pytest.importorskip("tqdm")
    qr.Index("BM25").fit(TEXTS, batch_size=100, progress=True)
    assert "240/240" in capsys.readouterr().err


@pytest.mark.parametrize("block_bytes", [1, 2, 5, 64, 1 << 20])
def test_files_read_in_blocks_of_any_size(block_bytes, tmp_path, monkeypatch):
    # A block may end inside a line and inside a character of several bytes.
    monkeypatch.setattr(importlib.import_module("quillrank._index"), "_BLOCK_BYTES", block_bytes)
    lines = ["Straße café 東京タワー", "", "ελληνικά " * 9, "dogs\rcats"] + TEXTS[:40]
    index = qr.Index("BM25", **PARAMETERS["BM25"]).fit(write_lines(tmp_path / "c.txt", lines))
    expected, _ = reference_model("BM25", index.analyzer, lines)
    check_same_tables(index.model, expected, "BM25")
    bad = "".join(line + "\n" for line in lines[:5]).encode() + b"caf\xc3 au lait\n" + b"last\n"
    with pytest.raises(ValueError, match=r"line 6 is not UTF-8: invalid continuation byte at byte 3"):
        index.fit(write_bytes(tmp_path / "bad.txt", bad))
    with pytest.raises(ValueError, match=r"ends inside line 4"):
        index.fit(write_bytes(tmp_path / "cut.txt", "a\nb\nc\nd\u00e9".encode()))
    assert len(index.fit(write_bytes(tmp_path / "empty.txt", b""))) == 0


def test_a_file_line_is_one_document_whatever_it_holds(tmp_path):
    # A carriage return or a Unicode line separator is text, not a line end.
    lines = ["dog\rcat", "bird\u2028fish", "ant"]
    index = qr.Index("BM25", **PARAMETERS["BM25"]).fit(write_lines(tmp_path / "c.txt", lines))
    assert len(index) == 3
    expected, _ = reference_model("BM25", index.analyzer, lines)
    check_same_tables(index.model, expected, "BM25")
