"""Coverage-guided fuzz run of the compact model reader with atheris (libFuzzer).

Usage: python bench/fuzz_coverage.py [--seconds 300] [--workdir DIR] [-- LIBFUZZER_FLAGS...]

The seed corpus is written at the start from the mutational harness's
seeds (models of every class, fitted and with tables assigned by hand, as
the writer writes them). Each input is read three times: by quillrank.load from
a file, by __setstate__ as pickle.loads does with a model's reduce value,
and by quillrank.load(mmap=True) followed by queries, which decode the
mapped columns they reach. Each must end in a model or in
quillrank.FormatError (for the mapped one, queries may also refuse
inconsistent tables as they do in memory). A model that loads
must score and come back from its own bytes unchanged, and the other read
of the same bytes must agree with it. Anything else (another exception, a
crash, a sanitizer report) stops the run and libFuzzer keeps the input as
crash-* in the working directory.

The compiled reader carries no coverage instrumentation (the sanitizer
build is made with gcc, whose hooks libFuzzer cannot read, and gcc's ASan
runtime takes the hooks atheris would report Python coverage through), so
the harness gives libFuzzer its own signal: each outcome of a read (the
class loaded, or the reader's check that refused it, told by its message
with the numbers taken out) runs a branch of its own in an instrumented
function. An input that reaches a check no earlier input reached is kept
and mutated further. Under gcc's ASan runtime that signal is lost too, so
`bash run.sh fuzz-coverage` searches on the plain build first, then runs
again in the same working directory on the build checked by
AddressSanitizer and UBSan, which reads every input the search kept
before mutating them blindly.
"""

import argparse
import os
import re
import sys
import tempfile
import zlib

import atheris

with atheris.instrument_imports():
    import quillrank as qr

# The seeds are those of the mutational harness, imported after quillrank so
# that the instrumented module is the one both use.
from fuzz_compact import CLASSES, QUERIES, seed_files  # noqa: E402


GROUPS, PER_GROUP = 16, 32  # 512 outcomes; instrumenting costs the square of a function's size


def outcome_branches():
    # One comparison per outcome: reaching outcome i takes an edge no other
    # outcome takes, which is what libFuzzer counts as new coverage.
    lines = ["def note(outcome):"] + ["    if outcome == %d: return" % i for i in range(PER_GROUP)]
    groups = []
    for _ in range(GROUPS):
        namespace = {}
        exec("\n".join(lines), namespace)
        groups.append(atheris.instrument_func(namespace["note"]))
    return lambda outcome: groups[outcome // PER_GROUP](outcome % PER_GROUP)


note = outcome_branches()
OUTCOMES = GROUPS * PER_GROUP


def outcome_of(read, label):
    try:
        model = read()
    except qr.FormatError as error:
        note(zlib.crc32((label + re.sub(r"\d+", "#", str(error))).encode()) % OUTCOMES)
        return None
    note(zlib.crc32((label + type(model).__name__).encode()) % OUTCOMES)
    return model


def write_seeds(directory):
    os.makedirs(directory, exist_ok=True)
    for name, data in seed_files():
        with open(os.path.join(directory, name + ".qrm"), "wb") as f:
            f.write(data)


class Reader:
    def __init__(self, workdir):
        self.path = os.path.join(workdir, "input.qrm")

    def load(self, data):
        with open(self.path, "wb") as f:
            f.write(data)
        return outcome_of(lambda: qr.load(self.path), "load ")

    def query_mapped(self):
        def read():
            model = qr.load(self.path, mmap=True)
            exercise_queries(model)
            return model
        return outcome_of(read, "mmap ")

    @staticmethod
    def unpickle(cls, data):
        def read():
            model = cls.__new__(cls)
            model.__setstate__((data, None))
            return model
        return outcome_of(read, "unpickle ")

    def __call__(self, data):
        loaded = self.load(data)
        # pickle.loads hands the bytes to the class the stream names; an
        # input that does not load is tried against one class it chooses.
        cls = type(loaded) if loaded is not None else getattr(qr, CLASSES[len(data) % len(CLASSES)])
        unpickled = self.unpickle(cls, data)
        if (loaded is None) != (unpickled is None):
            raise AssertionError("load and unpickling disagree on whether the bytes are a model")
        self.query_mapped()
        if loaded is not None:
            exercise(loaded)
            if unpickled.__getstate__()[0] != loaded.__getstate__()[0]:
                raise AssertionError("load and unpickling give different models")


def exercise_queries(model):
    try:
        model.get_scores(QUERIES)
        model.get_topk(QUERIES, min(model.doc_n, 3))
    except qr.FormatError:
        raise
    except (ValueError, IndexError, MemoryError):
        pass  # inconsistent tables are refused by scoring, as when assigned by hand


def exercise(model):
    exercise_queries(model)
    again = model.__getstate__()[0]
    back = type(model).__new__(type(model))
    back.__setstate__((again, None))
    if back.__getstate__()[0] != again:
        raise AssertionError("a loaded model does not come back from its own bytes")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--seconds", type=int, default=300)
    ap.add_argument("--workdir", default=None, help="default: a new temporary directory")
    ap.add_argument("libfuzzer", nargs="*", help="flags passed to libFuzzer (after --)")
    args = ap.parse_args()
    workdir = args.workdir or tempfile.mkdtemp(prefix="quillrank-fuzz-coverage-")
    seeds, found = os.path.join(workdir, "seeds"), os.path.join(workdir, "found")
    write_seeds(seeds)
    os.makedirs(found, exist_ok=True)
    print("fuzz_coverage: work directory %s" % workdir, flush=True)
    reader = Reader(workdir)
    flags = [sys.argv[0], "-max_total_time=%d" % args.seconds, "-print_final_stats=1", "-max_len=65536",
             "-rss_limit_mb=4096", "-artifact_prefix=%s/" % workdir] + args.libfuzzer + [found, seeds]
    atheris.Setup(flags, reader)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
