import pytest

import quillrank as qr


@pytest.fixture
def worked_corpus():
    # The repeated "a" in the first document tells presence from counts, and
    # the unequal lengths make every length normalisation visible.
    return [["a", "b", "a"], ["b"]]


@pytest.fixture
def x_model():
    """A Base whose tables are set directly: three documents, one term."""
    m = qr.Base()
    m.doc_n = 3
    m.tf = {"x": [1.0, 2.0, 0.0]}
    m.idf = {"x": 0.5}
    return m


@pytest.fixture
def field_corpus():
    # field 0 holds (x) and (y), field 1 holds (x, z) and (y, y, z)
    return [[["x"], ["y"]], [["x", "z"], ["y", "y", "z"]]]
