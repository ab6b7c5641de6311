"""quillrank.distributed on a real LocalCluster of worker processes: a model
sharded over 1 to 8 partitions (uneven, empty) scores, ranks and holds its
tables bit for bit as one model fitted on the concatenated corpus, and a
worker killed between queries or during a fit, a lost partition and a
frozen worker never yield a partial or wrong answer, nor a hang.
"""

import errno
import faulthandler
import json
import math
import os
import signal
import sys
import time

import pytest

distributed = pytest.importorskip("distributed")
import cloudpickle  # noqa: E402  (comes with dask)
import dask  # noqa: E402
import dask.bag  # noqa: E402
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

import quillrank as qr  # noqa: E402
import quillrank.distributed as qd  # noqa: E402
from dense_reference import OWN_ATTRIBUTES, assert_same  # noqa: E402
from test_properties import PARAMETERS, corpora, queries  # noqa: E402

# Every example starts shards on worker processes, so few examples per class.
DISTRIBUTED_PROFILE = settings(max_examples=6, deadline=None, derandomize=True, database=None,
                               suppress_health_check=[HealthCheck.too_slow,
                                                      HealthCheck.function_scoped_fixture])

# The client's event loop thread in this process draws from the global
# random module (retry jitter, heartbeats) while Hypothesis draws examples,
# which Hypothesis would report as a strategy using `random`.
pytestmark = pytest.mark.filterwarnings("ignore:Do not use the `random` module inside strategies")

BASE_TABLES = ["doc_n", "avgdl", "dl", "df", "idf", "tf", "freq"]
# Tables indexed by document: a shard holds its own slice of them.
BY_DOCUMENT = {"dl", "freq"}


@pytest.fixture(scope="module")
def client():
    # Functions of this module run on the workers, which cannot import it.
    # The dashboard takes any free port: other clusters may run on the machine.
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=":0")
    with distributed.Client(cluster) as connected:
        yield connected
    cluster.close()


@pytest.fixture
def own_client():
    """A cluster of its own for a test that kills or freezes workers, so
    that no test starts on workers another test's kills left restarting."""
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=":0")
    with distributed.Client(cluster) as connected:
        yield connected
    cluster.close()


@pytest.fixture(autouse=True)
def no_hang():
    """Every wait in the module is bounded; should one still hang, the run
    stops with every thread's traceback rather than holding CI forever."""
    faulthandler.dump_traceback_later(600, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


# ------------------------------------------------------------------ drawing

@st.composite
def field_documents(draw):
    """BM25F documents: each a list of the same number of fields."""
    fields = draw(st.integers(1, 3))
    return draw(st.lists(st.lists(st.lists(st.sampled_from(["a", "b", "c", "d", ""]), max_size=5),
                                  min_size=fields, max_size=fields), max_size=10))


def transposed(documents, field_n):
    return [[document[field] for document in documents] for field in range(field_n)]


@st.composite
def splits(draw, count):
    """1 to 8 consecutive partitions of `count` documents, some empty."""
    shards = draw(st.integers(1, 8))
    cuts = sorted(draw(st.lists(st.integers(0, count), min_size=shards - 1, max_size=shards - 1)))
    return [0] + cuts + [count]


FORMS = ["lists", "bag", "delayed", "futures"]


def partitioned(client, form, parts):
    if form == "lists":
        return parts
    if form == "bag":
        return dask.bag.from_delayed([dask.delayed(list)(part) for part in parts])
    if form == "delayed":
        return [dask.delayed(list)(part) for part in parts]
    return [client.scatter([part], hash=False)[0] for part in parts]


# (weighting, idf_formula): the designed settings, and others that change both tables.
SETTINGS = [("presence", "default"), ("counts", "default"), ("counts", "robertson"), ("presence", "lucene")]


def reference(name, documents, params, settings=SETTINGS[0]):
    model = getattr(qr, name)()
    model.weighting, model.idf_formula = settings
    if name == "BM25F":
        field_n = len(documents[0]) if documents else 0
        model.set_model(transposed(documents, field_n), *params)
    else:
        model.set_model(documents, *params)
    return model


def doc_texts(name, count):
    if name == "BM25F":
        return [{"id": str(i)} for i in range(count)]
    return ["doc %d" % i for i in range(count)]


def expected_shard_tables(name, model, first, last):
    """The tables a shard of documents first..last-1 must hold: the whole
    model's, with every per-document table cut to its documents."""
    expected = {}
    for attribute in BASE_TABLES + OWN_ATTRIBUTES[name]:
        value = getattr(model, attribute)
        if attribute == "doc_n":
            value = last - first
        elif attribute in BY_DOCUMENT:
            value = value[first:last]
        elif attribute == "tf":
            value = {term: column[first:last] for term, column in value.items()}
        elif attribute in ("field_dl", "field_freq"):
            value = [per_field[first:last] for per_field in value]
        expected[attribute] = value
    return expected


# ------------------------------------------------------------------ exactness

@DISTRIBUTED_PROFILE
@pytest.mark.parametrize("name", list(PARAMETERS))
@given(data=st.data())
def test_sharded_model_equals_one_model_bit_for_bit(client, name, data):
    documents = data.draw(field_documents() if name == "BM25F" else corpora, label="documents")
    params = data.draw(PARAMETERS[name], label="params")
    bounds = data.draw(splits(len(documents)), label="bounds")
    form = data.draw(st.sampled_from(FORMS), label="form")
    batch = data.draw(queries, label="queries")
    weighting, idf_formula = data.draw(st.sampled_from(SETTINGS), label="settings")
    parts = [documents[first:last] for first, last in zip(bounds, bounds[1:])]

    expected = reference(name, documents, params, (weighting, idf_formula))
    sharded = qd.fit(client, getattr(qr, name) if form == "bag" else name,
                     partitioned(client, form, parts), weighting=weighting, idf_formula=idf_formula,
                     **dict(zip(qd.PARAMETERS[name], params)))

    assert sharded.doc_n == expected.doc_n
    assert sharded.shard_doc_n == [len(part) for part in parts]
    assert_same(sharded.get_scores(batch), expected.get_scores(batch), "get_scores")
    n = data.draw(st.integers(0, expected.doc_n), label="n")
    assert_same(sharded.get_topk(batch, n), expected.get_topk(batch, n), "get_topk")
    docs = doc_texts(name, len(documents))
    assert_same(sharded.get_topk_docs(batch, docs, n), expected.get_topk_docs(batch, docs, n),
                "get_topk_docs")
    with pytest.raises(IndexError, match="Parameter 'n' exceeds the document length."):
        sharded.get_topk(batch, expected.doc_n + 1)
    k = data.draw(st.integers(0, expected.doc_n + 2), label="k")
    subset = data.draw(st.one_of(st.none(), st.lists(st.integers(0, max(expected.doc_n - 1, 0)), max_size=6)
                                 if expected.doc_n else st.just([]),
                                 st.lists(st.booleans(), min_size=expected.doc_n, max_size=expected.doc_n)),
                       label="subset")
    found = sharded.search(batch, k, threads=1, subset=subset)
    want = expected.search(batch, k, threads=1, subset=subset)
    for got, wanted in zip(found, want):
        assert (got.dtype, got.shape) == (wanted.dtype, wanted.shape)
        assert_same(got.tolist(), wanted.tolist(), "search")

    names = BASE_TABLES + OWN_ATTRIBUTES[name]
    for number, tables in enumerate(sharded.shard_attributes(*names)):
        want = expected_shard_tables(name, expected, bounds[number], bounds[number + 1])
        assert_same(tables, want, "shard %d" % number)


# NaN scores, ties everywhere and empty documents in one fixed corpus: the
# merge must follow the order of one model (higher first, NaN last, ties by
# ascending document) across shard boundaries.
TIED = [["a"], [], ["a"], ["b", "a"], [], ["a"], ["b"], ["a", "a"]]


@pytest.mark.parametrize("name, params", [
    ("TFIDF", {}),                  # empty documents weigh 0/0 = NaN
    ("BM25", {"k": 0.0}),           # documents without the term weigh 0/0 = NaN
    ("BM15", {"k": 1.5}),           # every containing document ties
    ("BM25Plus", {"delta": 1.0}),   # documents without the term still score
])
@pytest.mark.parametrize("bounds", [[0, 8], [0, 1, 2, 5, 5, 8], [0, 0, 3, 8, 8]])
def test_ties_and_nan_rank_as_one_model(client, name, params, bounds):
    expected = getattr(qr, name)()
    expected.set_model(TIED, **params)
    parts = [TIED[first:last] for first, last in zip(bounds, bounds[1:])]
    sharded = qd.fit(client, name, parts, **params)
    batch = [["a"], ["b"], ["a", "b"], ["zz"], []]
    scores = expected.get_scores(batch)
    assert any(math.isnan(score) for vector in scores for score in vector) or name in ("BM15", "BM25Plus")
    for n in range(len(TIED) + 1):
        assert_same(sharded.get_topk(batch, n), expected.get_topk(batch, n), "n=%d" % n)
        assert_same([array.tolist() for array in sharded.search(batch, n)],
                    [array.tolist() for array in expected.search(batch, n)], "search k=%d" % n)


def test_topk_docs_from_partitions_aligned_with_the_shards(client):
    documents = [["a", "b"], ["b"], ["c", "a"], ["a"], ["d"]]
    texts = ["doc %d" % i for i in range(len(documents))]
    expected = qr.BM25()
    expected.set_model(documents)
    sharded = qd.fit(client, "BM25", [documents[:2], [], documents[2:]])
    batch = [["a"], ["b", "d"]]
    want = expected.get_topk_docs(batch, texts, 4)
    bag = dask.bag.from_delayed([dask.delayed(list)(texts[:2]), dask.delayed(list)([]),
                                 dask.delayed(list)(texts[2:])])
    assert sharded.get_topk_docs(batch, bag, 4) == want
    delayed = [dask.delayed(list)(part) for part in (texts[:2], [], texts[2:])]
    assert sharded.get_topk_docs(batch, delayed, 4) == want


@pytest.mark.parametrize("call, error, message", [
    (lambda m: m.get_topk([["a"]], 6), IndexError, "exceeds the document length"),
    (lambda m: m.get_topk([["a"]], -1), TypeError, "non-negative"),
    (lambda m: m.get_topk_docs([["a"]], ["only one"], 2), ValueError, "docs holds 1 documents"),
    (lambda m: m.get_topk_docs([["a"]], [dask.delayed(list)(["x"])], 1), ValueError, "1 partitions but"),
    (lambda m: m.get_topk_docs([["a"]], [dask.delayed(list)(["x", "y", "z"]), dask.delayed(list)([])], 1),
     ValueError, "holds 0 documents but its shard holds 2"),
])
def test_query_errors(client, call, error, message):
    sharded = qd.fit(client, "BM25", [[["a"], ["b"], ["a", "c"]], [["d"], []]])
    with pytest.raises(error, match=message):
        call(sharded)


@pytest.mark.parametrize("subset, error, message", [
    ([5], IndexError, "subset index 5 is out of range"),
    ([0, -1], IndexError, "subset index -1 is out of range"),
    ([True] * 4, ValueError, "mask holds 4 flags but doc_n is 5"),
    ([[0, 1]], ValueError, "one-dimensional"),
    ([0.5], TypeError, "document indices or one bool per document"),
])
def test_subset_errors_as_on_one_model(client, subset, error, message):
    documents = [["a"], ["b"], ["a", "c"], ["d"], []]
    expected = qr.BM25()
    expected.set_model(documents)
    sharded = qd.fit(client, "BM25", [documents[:3], documents[3:]])
    for model in (expected, sharded):
        with pytest.raises(error, match=message):
            model.search([["a"]], 3, subset=subset)


@pytest.mark.parametrize("model, partitions, params, error, message", [
    ("BM26", [[["a"]]], {}, ValueError, "model must be one of"),
    (qr.Base, [[["a"]]], {}, ValueError, "model must be one of"),
    ("BM25", [[["a"]]], {"delta": 1.0}, TypeError, "not delta"),
    ("TFIDF", [[["a"]]], {"k": 1.0}, TypeError, "takes the parameters none"),
    ("BM25", [], {}, ValueError, "no partition"),
    ("BM25F", [[[["a"], ["b"]]], [[["a"]]]], {}, ValueError, "same number of fields"),
    ("BM25F", [[[["a"], ["b"]], [["a"]]]], {}, ValueError, "must have 2 fields"),
    ("BM25", [[["a"]]], {"timeout": 0}, ValueError, "timeout must be a positive number of seconds"),
    ("BM25", [[["a"]]], {"timeout": float("inf")}, ValueError, "timeout must be a positive number of seconds"),
])
def test_fit_errors(client, model, partitions, params, error, message):
    with pytest.raises(error, match=message):
        qd.fit(client, model, partitions, **params)


# ------------------------------------------------------------------ faults

CORPUS = [["a", "b"], ["b"], [], ["c", "a"], ["a"], ["d", "b", "c"], ["b", "b"], ["c"]]
BATCH = [["a"], ["b", "c"], ["d"], ["zz"]]


def kill_worker(client, address):
    """Kills the worker process at `address`, waits until the scheduler has
    seen it go and its nanny has started a new one."""
    os.kill(client.run(os.getpid)[address], signal.SIGKILL)
    deadline = time.monotonic() + 30
    while address in client.nthreads() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert address not in client.nthreads()
    # A new worker process imports Dask, numpy and quillrank: slow on a busy machine.
    client.wait_for_workers(2, timeout=300)


def kill_worker_of(client, sharded, number):
    kill_worker(client, sharded._shards[number]._address)


def fitted_reference(name, params, settings=SETTINGS[0]):
    model = getattr(qr, name)()
    model.weighting, model.idf_formula = settings
    model.set_model(CORPUS, *params.values())
    return model


def with_settings(settings):
    return dict(zip(("weighting", "idf_formula"), settings))


# A rebuilt or loaded shard keeps the settings of the fit.
@pytest.mark.parametrize("name, params, settings", [
    ("BM25", {"k": 1.2, "b": 0.7}, SETTINGS[0]),
    ("BM25T", {"k": 1.8, "b": 0.75, "eps": 0.01, "max_iter": 50}, ("counts", "robertson"))])
def test_worker_killed_between_queries_the_shard_is_rebuilt_exactly(own_client, name, params, settings):
    expected = fitted_reference(name, params, settings)
    sharded = qd.fit(own_client, name, [CORPUS[:3], CORPUS[3:5], CORPUS[5:]], **params, **with_settings(settings))
    assert_same(sharded.get_topk(BATCH, 5), expected.get_topk(BATCH, 5))
    kill_worker_of(own_client, sharded, 1)
    assert_same(sharded.get_topk(BATCH, 5), expected.get_topk(BATCH, 5))
    assert_same(sharded.get_scores(BATCH), expected.get_scores(BATCH))
    rebuilt = sharded.shard_attributes("tf", "idf", "optk_set" if name == "BM25T" else "k")[1]
    assert_same(rebuilt["tf"], {term: column[3:5] for term, column in expected.tf.items()})
    assert_same(rebuilt["idf"], expected.idf)


@pytest.mark.parametrize("name, params, settings", [
    ("BM25Plus", {"k": 1.2, "b": 0.75, "delta": 0.5}, ("counts", "lucene")),
    ("BM25T", {"k": 1.8, "b": 0.75, "eps": 0.01, "max_iter": 50}, SETTINGS[0])])
def test_saved_shards_load_and_answer_exactly_also_after_a_lost_worker(own_client, tmp_path, name, params, settings):
    expected = fitted_reference(name, params, settings)
    sharded = qd.fit(own_client, name, [CORPUS[:3], [], CORPUS[3:]], **params, **with_settings(settings))
    sharded.save(str(tmp_path / "shards"))
    loaded = qd.load(own_client, str(tmp_path / "shards"))
    assert (loaded.doc_n, loaded.shard_doc_n, loaded.params, loaded.settings) == (
        sharded.doc_n, sharded.shard_doc_n, sharded.params, with_settings(settings))
    assert_same(loaded.get_scores(BATCH), expected.get_scores(BATCH))
    assert_same(loaded.get_topk(BATCH, 8), expected.get_topk(BATCH, 8))
    kill_worker_of(own_client, loaded, 2)
    assert_same(loaded.get_topk(BATCH, 8), expected.get_topk(BATCH, 8))
    assert_same(loaded.shard_attributes("tf")[2]["tf"], {term: column[3:] for term, column in expected.tf.items()})


@pytest.mark.parametrize("settings, message", [({"weighting": "count"}, "weighting must be"),
                                               ({"idf_formula": "bm25"}, "idf_formula must be")])
def test_unknown_settings_are_refused_before_any_shard_starts(client, settings, message):
    with pytest.raises(ValueError, match=message):
        qd.fit(client, "BM25", [CORPUS], **settings)


def test_a_save_that_fails_before_its_manifest_leaves_the_saved_model(client, tmp_path, monkeypatch):
    directory = tmp_path / "shards"
    first = qd.fit(client, "BM25", [CORPUS[:3], CORPUS[3:]])
    first.save(str(directory))
    second = qd.fit(client, "BM25", [CORPUS[:1], CORPUS[1:4]])

    def no_space(path, content):
        raise OSError(errno.ENOSPC, "No space left on device", path)

    with monkeypatch.context() as patched:
        patched.setattr(qd, "_replace_durably", no_space)
        with pytest.raises(OSError):
            second.save(str(directory))
    assert_same(qd.load(client, str(directory)).get_scores(BATCH), first.get_scores(BATCH))

    # The next save that completes leaves its own shards and manifest only.
    second.save(str(directory))
    assert sorted(os.listdir(directory)) == sorted([qd.MANIFEST] + saved_shard_files(directory))
    assert_same(qd.load(client, str(directory)).get_scores(BATCH), second.get_scores(BATCH))


def test_a_directory_without_a_manifest_of_shards_is_refused(client, tmp_path):
    (tmp_path / qd.MANIFEST).write_text('{"format": "something else"}')
    with pytest.raises(ValueError, match="is not a manifest of saved shards"):
        qd.load(client, str(tmp_path))


def documents_killing_their_worker_once(marker, documents):
    """A partition whose first computation kills the worker process running it."""
    if not os.path.exists(marker):
        open(marker, "w").close()
        os.kill(os.getpid(), signal.SIGKILL)
    return documents


@pytest.mark.parametrize("moment", ["partition", "statistics", "adopt", "weigh"])
def test_worker_killed_during_a_fit_the_fit_completes_exactly(own_client, tmp_path, monkeypatch, moment):
    name, params = "BM25T", {"k": 1.8, "b": 0.75, "eps": 0.01, "max_iter": 50}
    expected = fitted_reference(name, params)
    parts = [CORPUS[:3], CORPUS[3:5], CORPUS[5:]]
    if moment == "partition":
        # Dask computes the partition again on another worker.
        parts[1] = dask.delayed(documents_killing_their_worker_once)(str(tmp_path / "killed"), parts[1])
    else:
        # Between the steps of the fit: the shard is rebuilt and brought
        # to the step of the others.
        call = qd.ShardedModel._call

        def call_after_killing(sharded, method, arguments):
            if method == moment and not (tmp_path / "killed").exists():
                (tmp_path / "killed").touch()
                kill_worker_of(own_client, sharded, 1)
            return call(sharded, method, arguments)
        monkeypatch.setattr(qd.ShardedModel, "_call", call_after_killing)
    sharded = qd.fit(own_client, name, parts, **params)
    assert (tmp_path / "killed").exists()
    own_client.wait_for_workers(2, timeout=300)
    assert_same(sharded.get_scores(BATCH), expected.get_scores(BATCH))
    assert_same(sharded.get_topk(BATCH, 6), expected.get_topk(BATCH, 6))
    assert_same(sharded.shard_attributes("tf")[1]["tf"], {term: column[3:5] for term, column in expected.tf.items()})


def on_futures(client, tmp_path):
    """Partitions scattered by the caller, one per worker: Dask keeps no
    recipe for them."""
    workers = sorted(client.nthreads())
    return qd.fit(client, "BM25", [client.scatter([part], workers=[worker], hash=False)[0]
                                   for part, worker in zip((CORPUS[:3], CORPUS[3:]), workers)])


def saved_shard_files(directory):
    with open(directory / qd.MANIFEST) as manifest:
        return json.load(manifest)["files"]


def loaded_then_file_removed(client, tmp_path):
    qd.fit(client, "BM25", [CORPUS[:3], CORPUS[3:]]).save(str(tmp_path))
    loaded = qd.load(client, str(tmp_path))
    os.remove(str(tmp_path / saved_shard_files(tmp_path)[1]))
    return loaded


def loaded_then_saved_over(client, tmp_path):
    # Another model saved into the directory must not become the lost
    # shard's content.
    qd.fit(client, "BM25", [CORPUS[:3], CORPUS[3:]]).save(str(tmp_path))
    loaded = qd.load(client, str(tmp_path))
    qd.fit(client, "BM25", [CORPUS[:1], CORPUS[1:]]).save(str(tmp_path))
    return loaded


@pytest.mark.parametrize("make, message", [
    (on_futures, r"shard 1 of 2 \(documents 3 to 7\) cannot be started: its partition was a future"),
    (loaded_then_file_removed,
     r"shard 1 of 2 \(documents 3 to 7\) was lost with its worker and could not be rebuilt from its file"),
    (loaded_then_saved_over,
     r"shard 1 of 2 \(documents 3 to 7\) was lost with its worker and could not be rebuilt from its file"),
])
def test_a_lost_shard_that_cannot_be_rebuilt_raises_naming_it(own_client, tmp_path, make, message):
    sharded = make(own_client, tmp_path)
    expected = fitted_reference("BM25", {})
    assert_same(sharded.get_topk(BATCH, 4), expected.get_topk(BATCH, 4))
    kill_worker_of(own_client, sharded, 1)
    for query in (lambda: sharded.get_topk(BATCH, 4), lambda: sharded.get_scores(BATCH),
                  lambda: sharded.search(BATCH, 4)):
        with pytest.raises(qd.ShardLostError, match=message):
            query()


def test_a_fit_on_a_lost_future_partition_raises_naming_its_shard(own_client):
    workers = sorted(own_client.nthreads())
    parts = [own_client.scatter([part], workers=[worker], hash=False)[0]
             for part, worker in zip((CORPUS[:3], CORPUS[3:]), workers)]
    kill_worker(own_client, workers[1])
    with pytest.raises(qd.ShardLostError, match="shard 1 of 2 cannot be started: its partition was a future"):
        qd.fit(own_client, "BM25", parts)


def test_a_frozen_worker_raises_naming_its_shard_within_the_timeout(own_client):
    expected = fitted_reference("BM25", {})
    sharded = qd.fit(own_client, "BM25", [CORPUS[:3], CORPUS[3:]], timeout=60)
    process = own_client.run(os.getpid)[sharded._shards[1]._address]
    sharded.timeout = 1.0
    os.kill(process, signal.SIGSTOP)
    try:
        with pytest.raises(qd.ShardLostError, match=r"shard 1 of 2 \(documents 3 to 7\) did not answer get_topk "
                                                    r"within the timeout of 1 s"):
            sharded.get_topk(BATCH, 4)
    finally:
        os.kill(process, signal.SIGCONT)
    # Woken, the worker answers again, and exactly.
    sharded.timeout = 60
    assert_same(sharded.get_topk(BATCH, 4), expected.get_topk(BATCH, 4))
