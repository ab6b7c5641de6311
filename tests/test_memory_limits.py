"""Out of memory is an error, not a crash: under a cap on the address space
every fit, load, query and save that cannot get its memory raises
MemoryError, and the model answers afterwards as it did before (or, when
the call went through, as the call left it)."""

import functools
import os
import subprocess
import sys
import tempfile

import pytest

# Runs one operation of argv[1] under a cap of argv[2] MiB above what the
# process maps (or "uncapped"), then prints what it returned, how the model
# answers afterwards, and what a save left on disk. Large blocks are mapped
# and unmapped (MALLOC_MMAP_THRESHOLD_), so that the cap holds for them.
CHILD = r"""
import gc, hashlib, os, pickle, resource, sys
import numpy as np
import quillrank as qr

def mapped_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * resource.getpagesize()

def corpus(documents, shift):
    return [["t%d" % ((d * 7 + i * 13 + shift) % 400) for i in range(d % 30 + 1)] for d in range(documents)]

DOCS = corpus(10_000, 0)
OTHER = corpus(40_000, 5)
QUERIES = [["t%d" % (q * 11 % 400), "t%d" % (q * 29 % 400), "t%d" % (q % 7)] for q in range(200)]
SUBSET = np.arange(0, 10_000, 3)
work = sys.argv[3]
compact, pickled_path = os.path.join(work, "model.qr"), os.path.join(work, "model.pkl")

def fitted(corpus):
    model = qr.BM25()
    model.set_model(corpus)
    return model

def answers(model):
    scores, documents = model.search(QUERIES[:30], 5)
    return hashlib.sha256(scores.tobytes() + documents.tobytes()).hexdigest()

model = fitted(DOCS)
model.save(compact)
model.save_model(pickled_path)
pickled = pickle.dumps(model)

def into(target):
    with open(target, "wb") as f:
        f.write(b"earlier")
    return target

def saved(target):
    # What a save left: the earlier file or one that answers as the model
    # does, and no temporary file beside it.
    def check():
        leftovers = sorted(set(os.listdir(work)) - {"model.qr", "model.pkl", os.path.basename(target)})
        with open(target, "rb") as f:
            if f.read() == b"earlier":
                return "earlier file, leftovers %s" % leftovers
        reloaded = qr.load(target) if target.endswith(".qr") else load_model(target)
        state = "saved file" if answers(reloaded) == answers(model) else "A WRONG FILE"
        return "%s, leftovers %s" % (state, leftovers)
    return check

def load_model(path):
    loaded = qr.BM25()
    loaded.load_model(path)
    return loaded

def digest(value):
    if isinstance(value, qr.Base):
        return answers(value)
    if isinstance(value, tuple) and isinstance(value[0], np.ndarray):
        return hashlib.sha256(b"".join(array.tobytes() for array in value)).hexdigest()
    if isinstance(value, np.ndarray):
        return hashlib.sha256(value.tobytes()).hexdigest()
    return hashlib.sha256(repr(value).encode()).hexdigest()

# name: (call, what it left on disk or None).
OPERATIONS = {
    "set_model": (lambda: model.set_model(OTHER), None),
    "add": (lambda: model.add(OTHER), None),
    "pickle.loads": (lambda: pickle.loads(pickled), None),
    "load": (lambda: qr.load(compact), None),
    "load mmap": (lambda: qr.load(compact, mmap=True).search(QUERIES, 5, threads=2), None),
    "load_model": (lambda: load_model(pickled_path), None),
    "get_scores": (lambda: model.get_scores(QUERIES), None),
    "get_topk": (lambda: model.get_topk(QUERIES, 10), None),
    "search threads": (lambda: model.search(QUERIES, 10, threads=2), None),
    "search subset": (lambda: model.search(QUERIES, 10, threads=2, subset=SUBSET), None),
    "score threads": (lambda: model.score(QUERIES, threads=2), None),
    "save": (lambda: model.save(into(os.path.join(work, "new.qr"))), saved(os.path.join(work, "new.qr"))),
    "save_model": (lambda: model.save_model(into(os.path.join(work, "new.pkl"))), saved(os.path.join(work, "new.pkl"))),
    "pickle.dumps": (lambda: pickle.dumps(model), None),
}
call, left_on_disk = OPERATIONS[sys.argv[1]]
print("before", answers(model))
gc.collect()
if sys.argv[2] != "uncapped":
    resource.setrlimit(resource.RLIMIT_AS, (mapped_bytes() + int(sys.argv[2]) * 2**20, resource.RLIM_INFINITY))
try:
    returned = call()
    outcome = "returned"
except BaseException as error:
    returned = None
    outcome = type(error).__name__ + ": " + str(error)
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print("outcome", outcome.splitlines()[0])
print("value", digest(returned))
print("after", answers(model))
print("disk", left_on_disk() if left_on_disk else None)
"""

OPERATIONS = ["set_model", "add", "pickle.loads", "load", "load mmap", "load_model", "get_scores", "get_topk",
              "search threads", "search subset", "score threads", "save", "save_model", "pickle.dumps"]
# MiB of address space above what the process maps: from none at all to
# enough for every operation.
HEADROOMS = [0, 1, 4, 16, 64, 256]
# The operations that start threads of their own (a fit reads its corpus on
# several).
THREADED = {"set_model", "add", "load mmap", "search threads", "search subset", "score threads"}


def run(operation, headroom):
    """What the child printed, by the first word of each line."""
    environment = dict(os.environ, MALLOC_MMAP_THRESHOLD_="65536", MALLOC_TOP_PAD_="0")
    # The child's files (a pickle file of tens of MB each) go once it ends:
    # kept, a suite run left gigabytes behind.
    with tempfile.TemporaryDirectory() as work:
        result = subprocess.run([sys.executable, "-c", CHILD, operation, headroom, work],
                                capture_output=True, text=True, timeout=300, env=environment)
    assert result.returncode == 0, result.stderr[-3000:]
    return dict(line.split(" ", 1) for line in result.stdout.splitlines())


@functools.lru_cache(maxsize=None)
def uncapped(operation):
    return run(operation, "uncapped")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves terabytes of address space; a cap on it cannot be set")
@pytest.mark.parametrize("operation, headroom_mib", [
    # Skipped, not expected to fail: the abort comes and goes with the
    # allocator's state, so a non-strict expectation could never fail.
    pytest.param(operation, headroom, marks=pytest.mark.skip(
        reason="known fault, not mended: a helper thread's C++ runtime state is allocated by the C library "
               "on first use, which aborts the process when no memory at all is left")
        if operation in THREADED and headroom == 0 else ())
    for operation in OPERATIONS for headroom in HEADROOMS])
def test_out_of_memory_raises_memory_error_and_leaves_the_model_usable(operation, headroom_mib):
    capped, expected = run(operation, str(headroom_mib)), uncapped(operation)
    assert expected["outcome"] == "returned"
    if capped["outcome"] == "returned":
        assert [capped[key] for key in ("value", "after", "disk")] == [expected[key] for key in ("value", "after", "disk")]
    else:
        assert capped["outcome"].startswith("MemoryError")
        assert capped["after"] == capped["before"]
        if operation.startswith("save"):
            assert capped["disk"] == "earlier file, leftovers []"
