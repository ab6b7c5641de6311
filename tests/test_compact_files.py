"""Compact model files (`save`, `quillrank.load`) and pickling: every table
comes back bit for bit, and a damaged or hostile file is refused with a
FormatError that names what is wrong."""

import copy
import math
import os
import pathlib
import pickle
import random
import struct
import subprocess
import sys

import pytest

import quillrank as qr
from compact_layout import HEADER, ENTRY, Layout, crc32c, patch_entry, patch_header
from compact_layout import resign, stored_section
from dense_reference import BASE_ATTRIBUTES, OWN_ATTRIBUTES
import fitted_models

CLASS_NAMES = list(OWN_ATTRIBUTES)
# The empty documents have length 0: several models then weigh it NaN or inf.
CORPUS = [["a", "b", "a"], [], ["b"], ["c", "a"], [], ["b"] * 300]
FIELDS = [[["x"], ["y"], []], [["x", "z"], ["y", "y", "z"], ["z"]]]
QUERIES = [["a"], ["b", "c", "zz"], [], ["x", "z", "y"]]
# Arguments of each class's set_tf after a fit on CORPUS or FIELDS.
REFIT = {
    "Base": (1.2, 0.5), "TFIDF": (), "BM25": (1.2, 0.5), "BM11": (1.2,), "BM15": (1.2,),
    "BM25L": (1.2, 0.5, 0.3), "BM25Plus": (1.2, 0.5, 0.3), "BM25T": (1.2, 0.5, 0.01, 7),
    "BM25F": (2, 1.2, [0.5, 0.25], [2.0, 1.0]),
}

NAN_PAYLOAD = struct.unpack("<d", struct.pack("<Q", 0x7FF0000000000BAD))[0]
NEGATIVE_NAN = struct.unpack("<d", struct.pack("<Q", 0xFFF8000000000001))[0]


def exact(value):
    """A form of a value in which floats compare by their bits, NaN payloads included."""
    if isinstance(value, float):
        return ("float", struct.pack("<d", value))
    if isinstance(value, dict):
        return {key: exact(v) for key, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [exact(v) for v in value]
    return value


def state(model):
    name = type(model).__mro__[[c.__module__ for c in type(model).__mro__].index("quillrank")].__name__
    return {attr: exact(getattr(model, attr)) for attr in BASE_ATTRIBUTES + OWN_ATTRIBUTES[name]}


def fitted(name):
    return fitted_models.fitted(name, CORPUS, FIELDS)


# Values no fit produces, for every attribute a class registers.
HAND_MADE = {
    "doc_n": 3, "avgdl": -0.0, "dl": [4, 0, 7, 2**64 - 1],
    "tf": {"x": [NAN_PAYLOAD, -0.0, 2.0, 2.0, 2.0], "y": [NEGATIVE_NAN] * 3, "z": [-0.0] * 3 + [1.0], "w": [1.0, -0.0, -0.0]},
    "idf": {"x": -0.0, "q": NAN_PAYLOAD}, "df": {"x": 1e308, "only": 0.5},
    "freq": [{"x": 2**64 - 1, "y": 255, "z": 254}, {}, {"x": 1, "\u65e5": 3}],
    "k": NAN_PAYLOAD, "b": -0.0, "delta": math.inf, "eps": -0.0, "max_iter": 2**32 - 1,
    "optk_set": {"x": -0.0, "n": NEGATIVE_NAN},
    "w": [], "field_avgdl": [NAN_PAYLOAD], "field_dl": [[1, 2], [], [5]],
    "total_df": {"x": 2.0, "t": -1.0}, "field_freq": [[{"x": 300, "y": 1}], [], [{}]],
}


def long_lists():
    """BM25 fitted on lists long enough to be decoded eight one-byte gaps at
    a time: 'a' in runs of 30 documents, 'c' in runs of 10 broken by gaps of
    two bytes, 'b' in between."""
    corpus = []
    for i in range(400):
        document = ["a"] * (1 + i % 3) if i % 50 < 30 else ["b"]
        if i % 200 < 10 or i == 399:
            document.append("c")
        corpus.append(document)
    model = qr.BM25()
    model.set_model(corpus)
    return model


def hand_made(name):
    model = getattr(qr, name)()
    for attr in BASE_ATTRIBUTES + OWN_ATTRIBUTES[name]:
        value = HAND_MADE[attr]
        if name == "BM25F" and attr == "b":
            value = [0.5, NEGATIVE_NAN, -0.0]
        setattr(model, attr, value)
    return model


def through_file(model, tmp_path):
    path = tmp_path / "model.qrm"
    model.save(path)
    return qr.load(path)


def through_mapped_file(model, tmp_path):
    path = tmp_path / "model.qrm"
    model.save(path)
    return qr.load(path, mmap=True)


ROUND_TRIPS = {
    "file": through_file,
    "mapped file": through_mapped_file,
    "pickle": lambda model, _: pickle.loads(pickle.dumps(model)),
    "copy": lambda model, _: copy.copy(model),
    "deepcopy": lambda model, _: copy.deepcopy(model),
}


@pytest.mark.parametrize("how", list(ROUND_TRIPS))
@pytest.mark.parametrize("make", [fitted, hand_made])
@pytest.mark.parametrize("name", CLASS_NAMES)
def test_round_trip_keeps_every_table_bit_for_bit(name, make, how, tmp_path):
    model = make(name)
    back = ROUND_TRIPS[how](model, tmp_path)
    assert type(back) is type(model) and back is not model
    assert state(back) == state(model)
    assert exact(back.get_scores(QUERIES)) == exact(model.get_scores(QUERIES))
    n = model.doc_n
    assert exact(back.get_topk(QUERIES, n)) == exact(model.get_topk(QUERIES, n))


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_a_loaded_model_refits_like_its_writer(name, tmp_path):
    # set_tf reads the statistics no attribute shows (BM25F's field_df).
    model = fitted(name)
    back = through_file(model, tmp_path)
    model.set_tf(*REFIT[name])
    back.set_tf(*REFIT[name])
    assert state(back) == state(model)


# Every token of CORPUS, FIELDS and HAND_MADE, and some of none.
PROBES = [["a"], ["b", "c", "zz"], ["x", "z", "y"], ["w", "\u65e5"], ["only", "q", "t", "n"], []]


def same_rankings(mapped, model):
    """Scores and rankings of every query path agree bit for bit."""
    assert exact(mapped.get_scores(PROBES)) == exact(model.get_scores(PROBES))
    n = model.doc_n
    assert exact(mapped.get_topk(PROBES, n)) == exact(model.get_topk(PROBES, n))
    for k in (1, n + 1):
        got, expected = mapped.search(PROBES, k), model.search(PROBES, k)
        assert exact(got[0].tolist()) == exact(expected[0].tolist())
        assert got[1].tolist() == expected[1].tolist()


@pytest.mark.parametrize("make", [fitted, hand_made])
@pytest.mark.parametrize("name", CLASS_NAMES)
def test_a_mapped_model_scores_and_reads_like_its_writer(name, make, tmp_path):
    model = make(name)
    mapped = through_mapped_file(model, tmp_path)
    assert type(mapped) is type(model)
    assert repr(mapped) == repr(model)
    same_rankings(mapped, model)   # from the mapped file
    assert state(mapped) == state(model)   # the tables, loaded on demand
    same_rankings(mapped, model)   # from memory


def test_long_mapped_lists_score_like_their_writer(tmp_path):
    model = long_lists()
    same_rankings(through_mapped_file(model, tmp_path), model)


def varied_lengths(b):
    """BM25 over 1,000 documents of 13 lengths, so that the document weights
    shared by the columns come in few classes: 't' in three documents of
    four, many blocks of postings long, 'u' and 'v' in fewer. With b = 5 the
    documents shorter than about two thirds of the average weigh below zero,
    ranking after those without the query's terms."""
    corpus = []
    for i in range(1000):
        document = ["t"] * (i % 4 != 3) + ["f%d" % (i % 7)] * (1 + i * 7 % 13)
        if i % 3 == 0:
            document.append("u")
        if i % 11 == 0:
            document += ["v", "v"]
        corpus.append(document)
    model = qr.BM25()
    model.set_model(corpus, k=1.2, b=b)
    return model


@pytest.mark.parametrize("b", [0.75, 5.0], ids=["weights-not-negative", "some-weights-negative"])
def test_mapped_columns_prune_like_their_writer(b, tmp_path):
    model = varied_lengths(b)
    mapped = through_mapped_file(model, tmp_path)
    for query in (["t"], ["t", "u"], ["u", "t", "v"], ["v", "t"]):
        for k in (1, 2, 5, 10, 100, 1000):
            assert exact(mapped.get_topk([query], k)) == exact(model.get_topk([query], k)), (query, k)
    assert (min(model.tf["t"]) < 0) == (b > 1)


CHANGES = {
    "refit": lambda model, name: model.set_tf(*REFIT[name]),
    "assignment": lambda model, name: setattr(model, "idf", {"a": 2.0, "x": -1.0}),
    "parameter": lambda model, name: setattr(model, "avgdl" if name in ("Base", "TFIDF") else "k", 0.5),
}


@pytest.mark.parametrize("change", list(CHANGES))
@pytest.mark.parametrize("name", CLASS_NAMES)
def test_a_changed_mapped_model_is_in_memory_and_its_file_untouched(name, change, tmp_path):
    model = fitted(name)
    mapped = through_mapped_file(model, tmp_path)
    written = (tmp_path / "model.qrm").read_bytes()
    CHANGES[change](model, name)
    CHANGES[change](mapped, name)
    same_rankings(mapped, model)
    assert state(mapped) == state(model)
    assert (tmp_path / "model.qrm").read_bytes() == written
    mapped.save(tmp_path / "changed.qrm")
    assert state(qr.load(tmp_path / "changed.qrm")) == state(model)


def test_a_mapped_model_outlives_the_file_replaced_or_removed(tmp_path):
    first = fitted("BM25")
    path = tmp_path / "model.qrm"
    first.save(path)
    mapped = qr.load(path, mmap=True)
    mapped.get_scores(PROBES)
    other = qr.BM25()
    other.set_model([["a", "q"], ["q"]])
    other.save(path)
    same_rankings(mapped, first)
    path.unlink()
    same_rankings(mapped, first)
    assert state(mapped) == state(first)


def test_a_mapped_model_saves_and_pickles_its_verified_bytes(tmp_path):
    model = fitted("BM25T")
    path = tmp_path / "model.qrm"
    model.save(path)
    mapped = qr.load(path, mmap=True)
    mapped.save(tmp_path / "copy.qrm")
    assert (tmp_path / "copy.qrm").read_bytes() == path.read_bytes()
    assert state(pickle.loads(pickle.dumps(mapped))) == state(model)

    # A flipped bit in a section no query reads: queries are answered, while
    # what reads the whole file verifies its checksums and refuses it.
    data = bytearray(path.read_bytes())
    layout = Layout(bytes(data))
    start, stop = layout.offsets()[0][layout.index("FRQC")]
    data[start] ^= 0x40
    (tmp_path / "damaged.qrm").write_bytes(bytes(data))
    damaged = qr.load(tmp_path / "damaged.qrm", mmap=True)
    same_rankings(damaged, model)
    for use in (lambda: damaged.save(tmp_path / "again.qrm"), lambda: pickle.dumps(damaged), lambda: damaged.freq):
        with pytest.raises(qr.FormatError, match="'FRQC'.* does not match its checksum"):
            use()
    assert not (tmp_path / "again.qrm").exists()


# Gaps (a document minus the one before it, minus one: 0, 127, 128, 16383,
# 16384) and counts on both sides of each varint length.
SPARSE_CORPUS = [[] for _ in range(33_030)]
for _at in (0, 1, 129, 258, 16_642, 33_027):
    SPARSE_CORPUS[_at] = ["g"] + ["n"] * (_at % 300)
SPARSE_CORPUS[5] = ["c"] * 127 + ["d"] * 128 + ["e"] * 16_384 + ["g"]


@pytest.mark.parametrize("how", ["file", "mapped file", "pickle"])
def test_gap_coded_lists_keep_every_document_and_count(how, tmp_path):
    model = qr.BM25()
    model.set_model(SPARSE_CORPUS)
    back = ROUND_TRIPS[how](model, tmp_path)
    queries = [["g"], ["n", "c"], ["d", "e"]]
    assert exact(back.get_scores(queries)) == exact(model.get_scores(queries))
    assert back.get_topk(queries, 10)[1] == model.get_topk(queries, 10)[1]
    assert exact(back.freq) == exact(model.freq) and exact(back.df) == exact(model.df)


# Tokens first met out of byte order, repeated in a document of their own:
# a fit holds some columns in another form than a model read back holds
# them (BM25T's counts weights are a column's own), and both must write
# one file.
REPEATS = [["t1", "t6", "t2", "t1", "t2"], ["t6", "t0", "t0", "t0"], ["t2"]]
REPEATED_FIELDS = [REPEATS, [["t2", "t2"], [], ["t1", "t6", "t6"]]]


@pytest.mark.parametrize("weighting", ["presence", "counts"])
@pytest.mark.parametrize("name", ["TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"])
def test_a_save_writes_the_same_bytes_again(name, weighting, tmp_path):
    model = fitted_models.fitted(name, REPEATS, REPEATED_FIELDS, weighting)
    model.save(tmp_path / "first")
    qr.load(tmp_path / "first").save(tmp_path / "second")
    qr.load(tmp_path / "first", mmap=True).save(tmp_path / "third")
    assert (tmp_path / "first").read_bytes() == (tmp_path / "second").read_bytes()
    assert (tmp_path / "first").read_bytes() == (tmp_path / "third").read_bytes()


def test_tokens_alike_in_their_first_eight_bytes_are_written_in_byte_order(tmp_path):
    # Tokens that share long prefixes, differ only past their eighth byte,
    # end in NUL bytes or hold bytes above 0x7F, first seen in no order.
    rng = random.Random(7)
    stems = ["abcdefgh", "abcdefg", "abc", "", "zz\u00e9", "\u65e5\u672c\u8a9e"]
    tokens = {rng.choice(stems) + "".join(rng.choice("ab\x00\u00ff") for _ in range(rng.randrange(6)))
              for _ in range(5000)}
    tokens = sorted(tokens - {""})
    rng.shuffle(tokens)
    model = qr.BM25()
    model.set_model([tokens[i:i + 7] for i in range(0, len(tokens), 5)])
    model.save(tmp_path / "model.qrm")
    # The reader refuses tokens out of byte order.
    back = qr.load(tmp_path / "model.qrm")
    assert exact(back.freq) == exact(model.freq) and exact(back.tf) == exact(model.tf)
    assert back.__getstate__()[0] == (tmp_path / "model.qrm").read_bytes()


# A model of varint boundaries in every part of a file: gaps of SPARSE_CORPUS,
# and more distinct document lengths than document weight classes (256).
def varied(name):
    model = getattr(qr, name)()
    model.set_model(SPARSE_CORPUS[:16_700] + [["v"] * length for length in range(1, 301)])
    return model


# Files of format version 3 as its first writer laid them out (commit
# d49f1be): a faster writer must give the same bytes.
FORMAT_3 = pathlib.Path(__file__).parent / "data" / "format3"
RECORDED = [(name, make) for name in CLASS_NAMES for make in (fitted, hand_made)] + [("BM25", varied)]


@pytest.mark.parametrize("name, make", RECORDED, ids=["%s-%s" % (n, m.__name__) for n, m in RECORDED])
def test_saves_and_pickles_write_the_recorded_bytes(name, make, tmp_path):
    expected = (FORMAT_3 / ("%s-%s.qrm" % (name, make.__name__.replace("_", "-")))).read_bytes()
    model = make(name)
    model.save(tmp_path / "model.qrm")
    assert (tmp_path / "model.qrm").read_bytes() == expected
    assert model.__getstate__()[0] == expected
    # Read back, the model is written alike.
    assert qr.load(tmp_path / "model.qrm").__getstate__()[0] == expected


class Tuned(qr.BM25):
    pass


def test_python_subclasses_pickle_with_their_attributes():
    model = Tuned()
    model.set_model(CORPUS)
    model.note = ["kept"]
    back = pickle.loads(pickle.dumps(model))
    assert type(back) is Tuned and back.note == ["kept"]
    assert state(back) == state(model)
    assert copy.deepcopy(model).note is not model.note


def test_pickled_bytes_of_another_class_are_refused():
    data, extra = fitted("BM11").__getstate__()
    target = qr.BM25.__new__(qr.BM25)
    with pytest.raises(qr.FormatError, match="hold a BM11 model, not a BM25"):
        target.__setstate__((data, extra))


def test_load_returns_the_stored_class(tmp_path):
    for name in CLASS_NAMES:
        fitted(name).save(tmp_path / name)
    assert [type(qr.load(str(tmp_path / name))).__name__ for name in CLASS_NAMES] == CLASS_NAMES


# ----------------------------------------------------------------- saving

def test_save_replaces_the_file_and_leaves_nothing_beside_it(tmp_path):
    target = tmp_path / "model"
    target.write_bytes(b"old")
    fitted("BM25").save(target)
    assert os.listdir(tmp_path) == ["model"]
    assert type(qr.load(target)) is qr.BM25


@pytest.mark.parametrize("where, error", [
    ("missing/model", FileNotFoundError),
    ("directory", IsADirectoryError),
])
def test_a_failed_save_changes_nothing(tmp_path, where, error):
    (tmp_path / "directory").mkdir()
    (tmp_path / "directory" / "inside").write_bytes(b"kept")
    with pytest.raises(error):
        fitted("BM25").save(tmp_path / where)
    assert sorted(os.listdir(tmp_path)) == ["directory"]
    assert (tmp_path / "directory" / "inside").read_bytes() == b"kept"


@pytest.mark.parametrize("where, error", [("missing", FileNotFoundError), ("", IsADirectoryError)])
def test_load_of_what_is_no_file_raises_the_os_error(tmp_path, where, error):
    with pytest.raises(error):
        qr.load(tmp_path / where)


# ----------------------------------------------------------------- hostile files

@pytest.fixture(scope="module")
def saved():
    """Bytes of fitted models whose tables use every section: escaped counts,
    shared exception lists (TFIDF's NaN for the empty document) and weights
    stored per document."""
    files = {name: fitted(name).__getstate__()[0] for name in ("BM25", "TFIDF", "BM25T", "BM25F")}
    files["BM25 hand-made"] = hand_made("BM25").__getstate__()[0]
    files["BM25 long lists"] = long_lists().__getstate__()[0]
    # 'a' in all 16 documents: its gaps are exactly two words of one-byte
    # gaps, so no gap after them is read one at a time; 'b' in the first 4.
    one_word_runs = qr.BM25()
    one_word_runs.set_model([["a", "b"]] * 4 + [["a"]] * 12)
    files["BM25 gaps in whole words"] = one_word_runs.__getstate__()[0]
    # 'a' in documents 0 and 3 of 4: its gaps 0 and 2 are read one at a time.
    two_postings = qr.BM25()
    two_postings.set_model([["a"], [], ["b"], ["a"]])
    files["BM25 two postings"] = two_postings.__getstate__()[0]
    # Counts of 2, 3 and 300 in documents of two lengths: a count table and
    # the starts of each term's counts.
    counts = qr.BM25()
    counts.weighting = "counts"
    counts.set_model([["a", "a", "b"], ["a", "a", "a"], ["b"] * 300 + ["a"], ["c", "c", "a"]])
    files["BM25 counts"] = counts.__getstate__()[0]
    return files


def load_bytes(data, tmp_path, name="BM25"):
    path = tmp_path / "hostile"
    path.write_bytes(data)
    return qr.load(path)


def set_state(data, _, name):
    name = name.split()[0]
    target = getattr(qr, name).__new__(getattr(qr, name))
    target.__setstate__((data, None))
    return target


def load_mapped(data, tmp_path, name="BM25"):
    """Maps the file, runs every query path over every token, then reads
    the tables, which loads the whole file."""
    path = tmp_path / "hostile"
    path.write_bytes(data)
    model = qr.load(path, mmap=True)
    model.search(PROBES, 3)
    model.get_topk(PROBES, min(2, model.doc_n))
    model.get_scores(PROBES)
    return model.freq


READERS = {"load": load_bytes, "unpickle": set_state, "mmap": load_mapped}


def with_values(tag, change, occurrence=0):
    def mutate(data):
        layout = Layout(data)
        values = layout.values(tag, occurrence)
        layout.set_values(tag, change(values), occurrence)
        return layout.write()
    return mutate


def with_sections(change):
    def mutate(data):
        layout = Layout(data)
        change(layout.sections)
        return layout.write()
    return mutate


def padding_set(data, tag):
    layout = Layout(data)
    start, stop = layout.offsets()[0][layout.index(tag)]
    assert stop % 8, "the section must end before a multiple of 8"
    return data[:stop] + b"\1" + data[stop + 1:]


def swapped(values, i=0, j=1):
    values[i], values[j] = values[j], values[i]
    return values


def replaced(index, value):
    def change(values):
        values[index] = value
        return values
    return change


# Damage to the header and the section table.
HOSTILE = [
    # (what, class, mutation, message)
    ("empty file", "BM25", lambda d: b"", "fewer than the 64-byte header"),
    ("header one byte short", "BM25", lambda d: d[:63], "holds 63 bytes, fewer than the 64-byte header"),
    ("wrong magic", "BM25", lambda d: b"QRNKMODX" + d[8:], "magic"),
    ("newer version", "BM25", lambda d: patch_header(d, 8, "I", 4), "format version 4, newer than version 3"),
    # Versions 1 and 2 were written by development builds only.
    ("older version", "BM25", lambda d: patch_header(d, 8, "I", 2), "format version 2, older than version 3, the only"),
    ("first version", "BM25", lambda d: patch_header(d, 8, "I", 1), "format version 1, older than version 3"),
    ("version 0", "BM25", lambda d: patch_header(d, 8, "I", 0), "version 0"),
    ("header damaged", "BM25", lambda d: d[:17] + bytes([d[17] ^ 1]) + d[18:], "header's checksum"),
    ("big-endian mark", "BM25", lambda d: patch_header(d, 12, "I", 0x04030201), "byte order"),
    ("reserved header bytes", "BM25", lambda d: patch_header(d, 40, "I", 1), "reserved"),
    ("header claims a terabyte", "BM25", lambda d: patch_header(d, 24, "Q", 2**40), "declares 1099511627776 bytes"),
    ("header claims 2^64 - 1 bytes", "BM25", lambda d: patch_header(d, 24, "Q", 2**64 - 1), "declares"),
    ("2^31 sections", "BM25", lambda d: patch_header(d, 20, "I", 2**31), "more than the file can hold"),
    ("one section more than the file holds", "BM25", lambda d: patch_header(d, 20, "I", (len(d) - 64) // 32 + 1),
     "more than the file can hold"),
    ("table damaged", "BM25", lambda d: d[:70] + bytes([d[70] ^ 1]) + d[71:], "table's checksum"),
    ("unknown class", "BM25", lambda d: patch_header(d, 16, "I", 99), "class number 99"),
    ("class one past the last", "BM25", lambda d: patch_header(d, 16, "I", 9), "class number 9,"),
    ("bytes appended", "BM25", lambda d: patch_header(d + bytes(8), 24, "Q", len(d) + 8), "after its last section"),
    ("offset lies", "BM25", lambda d: patch_entry(d, 3, offset=Layout(d).offsets()[0][3][0] + 8), "starts at byte"),
    ("length 2^63", "BM25", lambda d: patch_entry(d, 2, length=2**63), "beyond the end"),
    ("length past the end", "BM25", lambda d: patch_entry(d, 2, length=len(d)), "beyond the end"),
    ("length one byte past the end", "BM25",
     lambda d: patch_entry(d, 2, length=len(d) - Layout(d).offsets()[0][2][0] + 1), "beyond the end"),
    ("elements of 2 bytes", "BM25", lambda d: patch_entry(d, 2, size=2), "only 1, 4 and 8"),
    ("elements of 3 bytes", "BM25", lambda d: patch_entry(d, 2, size=3), "only 1, 4 and 8"),
    ("ragged length", "BM25", lambda d: patch_entry(d, 2, length=7), "whole number"),
    ("length one byte over whole elements", "BM25",
     lambda d: patch_entry(d, 2, length=Layout(d).offsets()[0][2][1] - Layout(d).offsets()[0][2][0] + 1), "whole number"),
    ("reserved entry bytes", "BM25", lambda d: patch_entry(d, 2, reserved=1), "reserved"),
    ("padding not zero", "BM25", lambda d: padding_set(d, "DL  "), "zero padding"),
    ("section missing", "BM25", with_sections(lambda s: s.pop()), "ends before section"),
    ("section added", "BM25", with_sections(lambda s: s.append(["XTRA", 8, bytes(8)])), "sections more"),
    ("sections swapped", "BM25", with_sections(swapped), "'DOCN' of 8-byte elements where 'PARM'"),
    ("parameter missing", "BM25", with_values("PARM", lambda v: v[:1]), "PARM.*holds 1 elements where 3"),
    ("doc_n twice", "BM25", with_values("DOCN", lambda v: v * 2), "DOCN"),
    ("max_iter beyond 32 bits", "BM25T", with_values("MAXI", replaced(0, 2**32)), "exceeds 32 bits"),
    ("field lengths decrease", "BM25F", with_values("FDLS", lambda v: [0, 2**63] + v[2:]), "FDLS"),
]

# Lies in the sections.
HOSTILE_SECTIONS = [
    # The optional last section of a model fitted from raw text.
    ("empty analysis", "BM25", with_sections(lambda s: s.append(["ANLZ", 1, b""])), "'ANLZ' is empty"),
    ("analysis of 8-byte elements", "BM25", with_sections(lambda s: s.append(["ANLZ", 8, bytes(8)])),
     "'ANLZ' of 8-byte elements where 'ANLZ' of 1-byte"),
    ("section after the analysis", "BM25",
     with_sections(lambda s: s.extend([["ANLZ", 1, b"{}"], ["XTRA", 8, bytes(8)]])), "1 sections more"),
    ("unknown form bits", "BM25", with_values("FORM", lambda v: [v[0] | 32]), "FORM.*unknown bits 32"),
    ("unknown IDF formula", "BM25", with_values("FORM", lambda v: [v[0] | 24]), "FORM.*unknown idf_formula code 3"),
    ("length cut inside a number", "BM25", with_values("DL  ", lambda v: v[:-1] + [0x80]), "DL.*inside a number"),
    ("tokens out of order", "BM25", with_values("TOKB", swapped), "token 1 does not follow"),
    ("a term's df twice", "BM25 hand-made", with_values("DF T", lambda v: [v[0], v[0]] + v[2:]),
     "'DF T' is not strictly ascending at entry 1"),
    ("token past the bytes", "BM25", with_values("TOKE", replaced(-1, 2**31)), "ends outside"),
    ("token ends of 1 byte", "BM25", with_sections(lambda s: s[[x[0] for x in s].index("TOKE")].__setitem__(1, 1)),
     "'TOKE' of 4- or 8-byte elements belongs"),
    ("documents claimed beyond the file", "BM25", with_values("FRQN", replaced(0, 2**63)), "FRQN.*claims"),
    ("posting beyond the documents", "BM25", with_values("FRQN", replaced(0, 1)), "at or beyond 1"),
    ("gap that reaches doc_n", "BM25 two postings", with_values("FRQD", replaced(1, 3)), "at or beyond 4"),
    # Ten bytes whose last holds more than bit 63: dropped, it would leave a length of 0.
    ("length beyond 64 bits", "BM25 two postings", with_values("DL  ", lambda v: [0x80] * 9 + [0x02] + v[1:]),
     "'DL  ' ends inside a number or holds one beyond 64 bits"),
    ("posting beyond the documents in a run of one-byte gaps", "BM25 gaps in whole words",
     with_values("FRQN", replaced(0, 12)), "at or beyond 12"),
    ("gap cut inside a number", "BM25", with_values("FRQD", lambda v: v[:-1] + [0x80]), "FRQD.*inside a number"),
    ("gap beyond 64 bits", "BM25", with_values("FRQD", lambda v: [0xFF] * (len(v) - 1) + [0x7F]),
     "FRQD.*(inside a number|at or beyond)"),
    ("list starts beyond the documents", "BM25", with_values("FRQS", replaced(-1, 2**31)), "FRQS"),
    ("list starts decrease", "BM25", with_values("FRQS", lambda v: v[:1] + [v[2], v[1]] + v[3:]), "FRQS"),
    ("list starts decrease by one", "BM25 two postings", with_values("FRQS", lambda v: [0, v[2] + 1, v[2]]),
     "'FRQS' decreases at entry 2"),
    ("counts missing", "BM25", with_values("FRQC", lambda v: v[:-1]), "FRQC.*fewer counts"),
    ("counts left over", "BM25", with_values("FRQC", lambda v: v + [1]), "FRQC.*more counts"),
    ("df listed and derived", "BM25 hand-made", with_values("FORM", lambda v: [v[0] | 1]), "DF T.*holds terms"),
    ("term beyond the vocabulary", "BM25 hand-made", with_values("DF T", replaced(0, 2**31)),
     "names term 2147483648"),
    ("term one past the vocabulary", "BM25 hand-made", with_values("DF T", replaced(-1, 7)),
     "names term 7 of a vocabulary of 7"),
    ("unsorted terms", "BM25 hand-made", with_values("DF T", swapped), "DF T.*not strictly ascending"),
    ("idf values missing", "BM25", with_values("IDFV", lambda v: v[1:]), "IDFV.*holds 2 elements where 3"),
    ("columns listed and one per term", "BM25 hand-made", with_values("FORM", lambda v: [v[0] | 2]),
     "TFCT.*where 0"),
    ("fallbacks neither one nor per column", "BM25", with_values("TFCF", lambda v: v * 2),
     "TFCF.*holds 2 elements where 3"),
    ("column lengths short", "BM25 hand-made", with_values("TFCL", lambda v: v[1:]), "TFCL.*where 4"),
    ("column length 2^63", "BM25 hand-made", with_values("TFCL", replaced(0, 2**63)), "more than can be indexed"),
    ("postings beyond the column", "BM25", with_values("DOCN", replaced(0, 2)), "beyond its length 2"),
    ("doc_n beyond 32 bits as every column's length", "BM25", with_values("DOCN", replaced(0, 2**40)),
     "more than can be indexed"),
    ("unknown column kind", "BM25 hand-made", with_values("TFCK", replaced(0, 9)), "unknown kind 9"),
    ("own documents without starts", "BM25 hand-made", with_values("TFOS", lambda v: []), "TFO[SD]"),
    ("own documents beyond the column", "BM25 hand-made", with_values("TFOD", replaced(0, 0x7F)),
     "TFOD.*at or beyond"),
    ("weight starts lie", "BM25T", with_values("TFCP", replaced(1, 2**31)), "TFCP"),
    ("extra posting weight", "BM25T", with_values("TFPW", lambda v: v + [0]), "TFCP"),
    ("weight class unknown", "BM25", with_values("TFDC", replaced(0, 200)), "TFD[CW].*(class 200|no weight)"),
    ("weight classes short", "BM25", with_values("TFDC", lambda v: v[:1]), "no weight"),
    ("unknown exception list", "TFIDF", with_values("TFCE", replaced(0, 5)), "exception list 5"),
    ("unsorted exceptions", "TFIDF", with_values("TFXD", swapped), "TFXD.*not strictly ascending"),
    ("counted column in a presence file", "BM25 hand-made", with_values("TFCK", replaced(0, 4)), "unknown kind 4"),
    ("counted column as presence", "BM25 counts", with_values("FORM", lambda v: [v[0] & ~4]), "unknown kind 4"),
    ("counted column with weights of its own", "BM25 counts", with_values("TFCK", lambda v: [5] * len(v)),
     "unknown kind 5"),
    ("count weight missing", "BM25 counts", with_values("TFKN", replaced(0, 0)), "TFKW.*no weight for count"),
    ("count table short", "BM25 counts", with_values("TFKW", lambda v: v[1:]), "TFKW"),
    # 'c' twice in a document of length 3 becomes 4 times: past the end of
    # the counts that documents of its weight have in the table.
    ("count beyond its document weight's counts", "BM25 counts", with_values("FRQC", replaced(-1, 4)),
     "TFKW.*no weight for count 4 of document 3"),
    ("count starts missing", "BM25 counts", with_values("TFKS", lambda v: []), "TFKS"),
    ("count starts lie", "BM25 counts", with_values("TFKS", lambda v: [0] + [x + 1 for x in v[1:]]), "TFKS"),
    ("2^63 fields", "BM25F", with_values("FCNT", lambda v: [2**63, v[1]]), "'FDFT' .* where 'FRQN'"),
]

# A mapped file meets these lies in a query, before a full load would.
MAPPED_MESSAGES = {
    "list starts decrease": "FRQ[SD]",
    "list starts decrease by one": "FRQ[SD]",
    # Opening takes no column kinds: it finds the count sections left over.
    "counted column as presence": "4 sections more",
}


CASES = HOSTILE + HOSTILE_SECTIONS


@pytest.mark.parametrize("reader", list(READERS))
@pytest.mark.parametrize("what, name, mutate, message", CASES, ids=[case[0] for case in CASES])
def test_hostile_files_are_refused(saved, tmp_path, reader, what, name, mutate, message):
    data = mutate(saved[name])
    if reader == "mmap":
        message = MAPPED_MESSAGES.get(what, message)
    with pytest.raises(qr.FormatError, match=message):
        READERS[reader](data, tmp_path, name)


# A mapped file does not check the order of the count table (as of the
# term id sections): its lookups then miss, or find a wrong weight.
@pytest.mark.parametrize("reader", ["load", "unpickle"])
def test_a_count_table_out_of_order_is_refused(saved, tmp_path, reader):
    data = with_values("TFKN", swapped)(saved["BM25 counts"])
    with pytest.raises(qr.FormatError, match="TFKN.*not strictly ascending"):
        READERS[reader](data, tmp_path, "BM25 counts")


def test_every_truncation_and_every_damaged_section_is_refused(saved, tmp_path):
    data = saved["BM25"]
    spans, end = Layout(data).offsets()
    assert end == len(data)
    cuts = {0, 1, 63, 64, HEADER.size + ENTRY.size, spans[0][0] - 1, len(data) - 1}
    cuts |= {at for span in spans for at in span if at < len(data)}
    for cut in sorted(cuts):
        for read in (load_bytes, load_mapped):
            with pytest.raises(qr.FormatError):
                read(data[:cut], tmp_path)
    for index, (start, stop) in enumerate(spans):
        if stop > start:
            damaged = bytearray(data)
            damaged[(start + stop) // 2] ^= 0x10
            with pytest.raises(qr.FormatError, match="section %d .* does not match its checksum" % index):
                load_bytes(bytes(damaged), tmp_path)
            # Mapped, a damaged section is refused when a query reaches it or,
            # at the latest, when the tables are read; a damaged doc_n makes
            # queries fail first, as they would on such tables in memory.
            with pytest.raises(ValueError, match="model file|inconsistent tables"):
                load_mapped(bytes(damaged), tmp_path)


def outcome(call):
    try:
        value = call()
    except Exception as error:  # the comparison is the test
        return "raised", type(error)
    if isinstance(value, tuple) and hasattr(value[0], "tolist"):
        value = [array.tolist() for array in value]
    return "returned", exact(value)


@pytest.mark.parametrize("doc_n", [2**31, 2**40, 2**64 - 1])
def test_a_huge_doc_n_over_tiny_tables_acts_alike_mapped_or_loaded(saved, tmp_path, doc_n):
    # Columns of lengths of their own ('TFCL'); a file whose columns take
    # doc_n as their length refuses a doc_n beyond 32 bits (HOSTILE_SECTIONS).
    data = with_values("DOCN", lambda v: [doc_n])(saved["BM25 hand-made"])
    loaded = load_bytes(data, tmp_path)
    (tmp_path / "mapped").write_bytes(data)
    mapped = qr.load(tmp_path / "mapped", mmap=True)
    for query in PROBES:
        for ranks, call in [(True, lambda m: m.search([query], 3)), (True, lambda m: m.get_topk([query], 2)),
                            (False, lambda m: m.get_scores([query]))]:
            expected = outcome(lambda: call(loaded))
            assert outcome(lambda: call(mapped)) == expected
            if ranks and query[0:1] in (["x"], ["w"]):
                assert expected == ("raised", ValueError)  # a column shorter than doc_n


def model_with(**tables):
    model = qr.Base()
    for name, value in tables.items():
        setattr(model, name, value)
    return model


def bytes_token_model(token):
    model = qr.BM25()
    model.set_model([[token]])
    return model


# Published CRC-32C check values: the standard check string, and the 32-byte
# patterns of the iSCSI standard. Each model lays one of them out as a whole
# section ('DL  ' holds one byte per document length below 128; 'TOKB' its
# tokens' bytes), whose checksum the core computes on saving.
CHECK_VALUES = [
    ("DL  ", lambda: model_with(dl=[0] * 32), bytes(32), 0x8A9136AA),
    ("TOKB", lambda: bytes_token_model(b"\xff" * 32), b"\xff" * 32, 0x62A8AB43),
    ("DL  ", lambda: model_with(dl=list(range(32))), bytes(range(32)), 0x46DD794E),
    ("DL  ", lambda: model_with(dl=list(range(31, -1, -1))), bytes(range(31, -1, -1)), 0x113FDB5C),
    ("TOKB", lambda: model_with(idf={"123456789": 1.0}), b"123456789", 0xE3069283),
    ("DL  ", lambda: model_with(), b"", 0),
]


@pytest.mark.parametrize("tag, make, section, checksum", CHECK_VALUES,
                         ids=["32 zeros", "32 0xFF", "32 ascending", "32 descending", "123456789", "empty"])
def test_the_core_checksums_sections_with_crc32c(tag, make, section, checksum):
    assert stored_section(make().__getstate__()[0], tag) == (section, checksum)


# Where the CPU has the CRC-32C instruction the core checksums with it; the
# lookup tables, the way of every other machine, must give the same values.
@pytest.mark.parametrize("section, checksum", [(section, checksum) for _, _, section, checksum in CHECK_VALUES],
                         ids=["32 zeros", "32 0xFF", "32 ascending", "32 descending", "123456789", "empty"])
def test_checksums_by_tables_are_the_published_values(section, checksum):
    assert qr._core._crc32c_by_tables(section) == checksum


def test_checksums_by_tables_agree_at_every_length_of_a_tail():
    data = bytes(random.Random(7).randrange(256) for _ in range(40))
    assert [qr._core._crc32c_by_tables(data[:size]) for size in range(41)] == [
        crc32c(data[:size]) for size in range(41)]


def test_the_header_and_table_checksums_are_crc32c_as_the_tests_sign():
    # The re-signing helper that builds the hostile files computes CRC-32C
    # (its check value); the core's header, table and section checksums
    # agree with it.
    assert crc32c(b"123456789") == 0xE3069283
    data = fitted("BM25T").__getstate__()[0]
    assert resign(data) == data


def test_dense_forms_beyond_memory_raise_memory_error_first(tmp_path):
    # 200,000 documents of one token each, all distinct: the dense tf would
    # hold 4e10 floats, while the compact model holds 200,000 postings.
    model = qr.BM25()
    model.set_model([[str(i)] for i in range(200_000)])
    target = tmp_path / "model.pkl"
    target.write_bytes(b"earlier")
    for read in (lambda: model.tf, lambda: model.save_model(str(target))):
        with pytest.raises(MemoryError, match=r"dense form of tf holds 40000000000 entries .*model\.save\(path\)"):
            read()
    assert os.listdir(tmp_path) == ["model.pkl"] and target.read_bytes() == b"earlier"
    model.save(tmp_path / "compact")
    assert qr.load(tmp_path / "compact").get_topk([["7"]], 1)[1] == [[7]]


# Reads tf under a cap on the address space that leaves room for the
# table's C++ form but runs out part way through its Python form.
TF_UNDER_A_MEMORY_CAP = """
import gc, resource, sys
import quillrank as qr
model = qr.BM25()
model.set_model([["t%d" % (d % 40)] for d in range(100_000)])
expected = model.tf
del expected
gc.collect()
def mapped_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * resource.getpagesize()
outcomes = set()
blocks = sys.getallocatedblocks()
for _ in range(3):
    resource.setrlimit(resource.RLIMIT_AS, (mapped_bytes() + int(sys.argv[1]) * 2**20, resource.RLIM_INFINITY))
    try:
        model.tf
        outcomes.add("returned")
    except BaseException as error:
        outcomes.add(type(error).__name__)
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    gc.collect()
print(sorted(outcomes), sys.getallocatedblocks() - blocks)
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves terabytes of address space; a cap on it cannot be set")
@pytest.mark.parametrize("headroom_mib", [15, 30])
def test_tf_read_out_of_memory_part_way_raises_memory_error_and_releases_what_it_made(headroom_mib):
    # 40 columns of 100,000 weights: about 32 MiB in C++, 130 MiB as lists
    # of floats. A failed float or list once surfaced as TypeError or
    # RuntimeError, with the MemoryError only as its cause.
    result = subprocess.run([sys.executable, "-c", TF_UNDER_A_MEMORY_CAP, str(headroom_mib)],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    outcomes, blocks_kept = result.stdout.split("] ")
    assert outcomes + "]" == "['MemoryError']"
    # Three failed reads keep nothing they made: one kept column alone would
    # be 100,000 blocks, while the interpreter's own bookkeeping (exception
    # state, caches) keeps a handful that varies by version.
    assert int(blocks_kept) < 1000
