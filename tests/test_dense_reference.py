"""The dense reference judged on its own, without the module: its count
weighting and IDF choices judge the module later, so a slip in them would
pass a wrong core."""

import math

import pytest

import dense_reference as ref
from dense_reference import assert_same

# No document holds a token twice.
DISTINCT = [["a", "b", "c"], ["b", "d"], [], ["a", "c", "d", "e"], ["e"]]
# Document 0 holds "a" twice and document 3 holds "d" three times.
REPEATED = [["a", "b", "a"], ["b", "d"], [], ["a", "d", "d", "e", "d"], ["e"]]
TITLES = [["a"], ["b"], [], ["c"], ["e"]]
# Document 0 repeats "a" in its title as well.
REPEATED_TITLES = [["a", "a"], ["b"], [], ["c"], ["e"]]
CORPORA = {
    "distinct": {name: DISTINCT for name in ref.DEFAULTS},
    "repeated": {name: REPEATED for name in ref.DEFAULTS},
}
CORPORA["distinct"]["BM25F"] = [TITLES, DISTINCT]
CORPORA["repeated"]["BM25F"] = [REPEATED_TITLES, REPEATED]
REPEATS = {"a": [0], "d": [3]}  # token: the documents that repeat it


@pytest.mark.parametrize("name", list(ref.DEFAULTS))
def test_counts_equal_presence_without_repeated_tokens(name):
    corpus = CORPORA["distinct"][name]
    assert_same(ref.fit(name, corpus, weighting="counts"), ref.fit(name, corpus), name)


@pytest.mark.parametrize("name", list(ref.DEFAULTS))
def test_counts_change_exactly_the_columns_of_repeated_tokens(name):
    corpus = CORPORA["repeated"][name]
    counts = ref.fit(name, corpus, weighting="counts")["tf"]
    presence = ref.fit(name, corpus)["tf"]
    for token in presence:
        if token in REPEATS:
            for doc in REPEATS[token]:
                assert counts[token][doc] != presence[token][doc], (token, doc)
        else:
            assert_same(counts[token], presence[token], token)


WORKED = [["a", "b", "a"], ["b"]]
FIELDS = [[["x"], ["y"]], [["x", "z"], ["y", "y", "z"]]]


# Worked by hand with the default parameters, each entry a repeated token.
@pytest.mark.parametrize("name, corpus, table, key, expected", [
    ("TFIDF", WORKED, "tf", "a", [2 / 3, 0.0]),
    # 2 * 2.5 / ((3 * 0.75 / 2 + 0.25) * 1.5 + 2)
    ("BM25", WORKED, "tf", "a", [5 / 4.0625, 0.0]),
    # log(2 / 1.375) lifts the target above g(1.5), so the search keeps 1.5
    ("BM25T", WORKED, "optk_set", "a", 1.5),
    # c = 3 * 1 / 1.0 + 1 * 2 / 1.15, saturated to 2.5 * c / (1.5 + c)
    ("BM25F", FIELDS, "tf", "y", [0.0, 2.5 * (3 + 2 / 1.15) / (1.5 + 3 + 2 / 1.15)]),
])
def test_count_formulas_by_hand(name, corpus, table, key, expected):
    assert ref.fit(name, corpus, weighting="counts")[table][key] == pytest.approx(expected, rel=1e-15)


# doc_n 2; df of a 1, of b 2 (in every document).
@pytest.mark.parametrize("idf, expected", [
    ("lucene", {"a": math.log(2.0), "b": math.log(1.2)}),
    ("robertson", {"a": 0.0, "b": math.log(0.2)}),
])
@pytest.mark.parametrize("name", ["TFIDF", "BM25"])
def test_idf_choices_by_hand(name, idf, expected):
    assert ref.fit(name, WORKED, idf=idf)["idf"] == pytest.approx(expected, rel=1e-15)


def test_idf_choices_of_the_field_model_read_the_field_count():
    # total_df of x and y is 2 (both fields), of z 1; doc_n is 2.
    assert ref.fit("BM25F", FIELDS, idf="robertson")["idf"] == pytest.approx(
        {"x": math.log(0.2), "y": math.log(0.2), "z": 0.0}, rel=1e-15)


def test_reference_scores_pass_every_choice_on():
    # the BM25 weight of the repeated "a" by hand, times its Lucene IDF ln 2
    scores = ref.reference_scores("BM25", WORKED, [["a"]], {"k": 1.5}, weighting="counts", idf="lucene")
    assert scores[0] == pytest.approx([5 / 4.0625 * math.log(2.0), 0.0], rel=1e-15)


@pytest.mark.parametrize("choice", [{"weighting": "count"}, {"idf": "bm25"}])
def test_unknown_choices_are_refused(choice):
    with pytest.raises(ValueError):
        ref.fit("BM25", WORKED, **choice)
