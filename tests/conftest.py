import os

import pytest
from hypothesis import HealthCheck, settings

import quillrank as qr

# Property tests run a modest, repeatable number of examples by default and
# many more with QUILLRANK_HYPOTHESIS_PROFILE=long; a test that needs fewer
# says so in its own settings.
settings.register_profile(
    "quillrank-ci", max_examples=30, deadline=None, derandomize=True, database=None,
    suppress_health_check=[HealthCheck.too_slow])
settings.register_profile(
    "quillrank-long", max_examples=2000, deadline=None,
    suppress_health_check=[HealthCheck.too_slow])
settings.load_profile("quillrank-" + os.environ.get("QUILLRANK_HYPOTHESIS_PROFILE", "ci"))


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


@pytest.fixture
def files(tmp_path):
    """A directory whose listing the tests compare, so nothing else lives in it."""
    d = tmp_path / "files"
    d.mkdir()
    return d
