"""Coverage-guided fuzz run of the compact model reader with atheris (libFuzzer).

Usage: python bench/fuzz_coverage.py [--seconds 300] [--workdir DIR] [-- LIBFUZZER_FLAGS...]

The seed corpus is written at the start by saving models of every class,
fitted and with tables assigned by hand, so the seeds follow whatever the
current writer produces. Each input is read twice: by quillrank.load from a
file, and by __setstate__ as pickle.loads does with a model's reduce value.
Both must end in a model or in quillrank.FormatError. A model that loads
must score and come back from its own bytes unchanged, and the other read
of the same bytes must agree with it. Anything else (another exception, a
crash, a sanitizer report) stops the run and libFuzzer keeps the input as
crash-* in the working directory.

The package's Python code is instrumented by atheris; the compiled core is
not (the sanitizer build is made with gcc, whose coverage hooks libFuzzer
does not read), so the feedback comes from the Python side and from
libFuzzer's own mutations of the seeds. `bash run.sh fuzz-coverage` runs it
on the build checked by AddressSanitizer and UBSan.
"""

import argparse
import os
import struct
import sys
import tempfile

import atheris

with atheris.instrument_imports():
    import quillrank as qr

CLASSES = ["Base", "TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"]
CORPUS = [["a", "b", "a"], [], ["b"], ["c", "a", "\u65e5"], [], ["b"] * 300, ["d"] * 3]
FIELDS = [[["x"], ["y"], []], [["x", "z"], ["y", "y", "z"], ["z"]]]
QUERIES = [["a"], ["b", "c", "zz"], ["x", "z", "y"], []]
NAN = struct.unpack("<d", struct.pack("<Q", 0x7FF0000000000BAD))[0]


def seed_models():
    for name in CLASSES:
        model = getattr(qr, name)()
        if name == "BM25F":
            model.set_model(FIELDS)
        elif name == "Base":
            model.init(CORPUS)
            model.set_idf()
        else:
            model.set_model(CORPUS)
        yield name + "-fitted", model
        model = getattr(qr, name)()
        model.doc_n = 3
        model.dl = [4, 0, 7]
        model.tf = {"x": [NAN, -0.0, 2.0, 2.0], "y": [1.0] * 3, "w": [1.0, -0.0, -0.0]}
        model.idf = {"x": -0.0, "q": NAN}
        model.freq = [{"x": 2**64 - 1, "y": 255}, {}, {"x": 1}]
        yield name + "-assigned", model


def write_seeds(directory):
    os.makedirs(directory, exist_ok=True)
    for name, model in seed_models():
        model.save(os.path.join(directory, name + ".qrm"))


class Reader:
    def __init__(self, workdir):
        self.path = os.path.join(workdir, "input.qrm")

    def load(self, data):
        with open(self.path, "wb") as f:
            f.write(data)
        try:
            return qr.load(self.path)
        except qr.FormatError:
            return None

    @staticmethod
    def unpickle(cls, data):
        model = cls.__new__(cls)
        try:
            model.__setstate__((data, None))
        except qr.FormatError:
            return None
        return model

    def __call__(self, data):
        loaded = self.load(data)
        # pickle.loads hands the bytes to the class the stream names; an
        # input that does not load is tried against one class it chooses.
        cls = type(loaded) if loaded is not None else getattr(qr, CLASSES[len(data) % len(CLASSES)])
        unpickled = self.unpickle(cls, data)
        if (loaded is None) != (unpickled is None):
            raise AssertionError("load and unpickling disagree on whether the bytes are a model")
        if loaded is not None:
            exercise(loaded)
            if unpickled.__getstate__()[0] != loaded.__getstate__()[0]:
                raise AssertionError("load and unpickling give different models")


def exercise(model):
    try:
        model.get_scores(QUERIES)
        model.get_topk(QUERIES, min(model.doc_n, 3))
    except (ValueError, IndexError, MemoryError):
        pass  # inconsistent tables are refused by scoring, as when assigned by hand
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
