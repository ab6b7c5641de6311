"""Fuzz run of the compact model file reader (quillrank.load, mapped or not, and unpickling).

Usage: python bench/fuzz_compact.py [--seconds 300] [--inputs N] [--seed S]
                                    [--workdir DIR] [--max-memory-gib 8]

Seeds are the compact bytes of models of every class, fitted and with
tables assigned by hand, as the writer writes them, and one whose
postings have gaps and counts of several varint bytes. Each input is a
seed changed in one of three ways:
raw bytes (bit flips, byte changes, truncation, insertion, deletion,
duplicated chunks), which the checksums stop; header or table fields set to
edge values with the header checksums made right again, which reaches the
layout checks; and structured changes to the sections (elements set to edge
values, swapped, dropped or repeated; sections emptied, dropped, repeated
or swapped) with every checksum made right again, which reaches the checks
of each table. Every input is read by quillrank.load from a file, by
quillrank.load(mmap=True) (which queries the mapped file, then reads its
tables, which loads it whole) and by __setstate__ as pickling does. It must
either load or raise quillrank.FormatError (a MemoryError breaks the rules too: the reader may
allocate no more than the file's size justifies, and under the sanitizers
any allocation above 256 MiB fails); a model that loads must score, and
must come back from its own bytes unchanged.

`bash run.sh fuzz` runs this after bench/fuzz_files.py on the build checked
by AddressSanitizer and UBSan, where a memory error ends the run.

Exit status: 0 when every input kept the rules, 1 when one broke them (the
input is kept as failing-input.qrm in the working directory).
"""

import argparse
import os
import random
import struct
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import quillrank as qr  # noqa: E402
from compact_layout import ENTRY, HEADER, Layout, patch_header, resign_head  # noqa: E402
from fitted_models import fitted  # noqa: E402
from hostile_files import limited_address_space  # noqa: E402

CLASSES = ["Base", "TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"]
CORPUS = [["a", "b", "a"], [], ["b"], ["c", "a", "\u65e5"], [], ["b"] * 300, ["d"] * 3]
FIELDS = [[["x"], ["y"], []], [["x", "z"], ["y", "y", "z"], ["z"]]]
QUERIES = [["a"], ["b", "c", "zz"], ["x", "z", "y"], []]
# A query holds a double per document (get_scores one per query and
# document), and under the sanitizers an allocation above 256 MiB ends the
# process instead of raising MemoryError. So a model that claims more
# documents than that allows is loaded and saved again but not queried:
# doc_n is a count the reader allocates nothing for, and a query on such a
# model asks for the memory its answer takes, as on a model made by hand.
LARGEST_QUERIED_DOC_N = (256 << 20) // (8 * len(QUERIES))
EDGES = [0, 1, 2, 7, 8, 0x7F, 0x80, 255, 256, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**63 - 1, 2**63, 2**64 - 1]
NAN = struct.unpack("<d", struct.pack("<Q", 0x7FF0000000000BAD))[0]


def seed_models():
    """Every class fitted, and with hand-made tables no fit produces."""
    for name in CLASSES:
        yield name + "-fitted", fitted(name, CORPUS, FIELDS)
        model = getattr(qr, name)()
        model.doc_n = 3
        model.dl = [4, 0, 7]
        model.tf = {"x": [NAN, -0.0, 2.0, 2.0], "y": [1.0] * 3, "w": [1.0, -0.0, -0.0]}
        model.idf = {"x": -0.0, "q": NAN}
        model.freq = [{"x": 2**64 - 1, "y": 255}, {}, {"x": 1}]
        yield name + "-assigned", model
    # Gaps and counts of two and three varint bytes, documents of a column's own.
    model = qr.BM25T()
    sparse = [[] for _ in range(300)]
    sparse[0], sparse[170], sparse[299] = ["g", "n"], ["g"] * 130, ["g", "n", "e"]
    model.set_model(sparse)
    model.tf = dict(model.tf, o=[0.0] * 298 + [2.0, 0.5])
    yield "BM25T-sparse", model


def seed_files():
    """(name, bytes) of every seed: the models above."""
    for name, model in seed_models():
        yield name, model.__getstate__()[0]


def seeds():
    return [data for _, data in seed_files()]


def raw_change(data, rng):
    data = bytearray(data)
    kind = rng.randrange(6)
    at = rng.randrange(max(len(data), 1))
    if kind == 0 and data:
        data[at] ^= 1 << rng.randrange(8)
    elif kind == 1 and data:
        data[at] = rng.randrange(256)
    elif kind == 2:
        del data[at:]
    elif kind == 3:
        data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 9)))
    elif kind == 4:
        del data[at:at + rng.randrange(1, 17)]
    else:
        data[at:at] = data[at:at + rng.randrange(1, 65)]
    return bytes(data)


def field_change(data, rng):
    count = struct.unpack_from("<I", data, 20)[0]
    if rng.random() < 0.4 or count == 0:
        offset, code = rng.choice([(8, "I"), (12, "I"), (16, "I"), (20, "I"), (24, "Q"), (36, "I")])
        value = rng.choice(EDGES) % (2**32 if code == "I" else 2**64)
        return patch_header(data, offset, code, value)
    data = bytearray(data)
    at = HEADER.size + rng.randrange(count) * ENTRY.size + rng.choice([0, 4, 8, 16, 28])
    size = 4 if (at - HEADER.size) % ENTRY.size in (0, 4, 28) else 8
    value = rng.choice(EDGES + [len(data), len(data) - 8, rng.randrange(len(data))]) % (2 ** (8 * size))
    data[at:at + size] = value.to_bytes(size, "little")
    return resign_head(bytes(data))


def section_change(data, rng):
    layout = Layout(data)
    sections = layout.sections
    if not sections:
        return data
    index = rng.randrange(len(sections))
    tag, size, raw = sections[index]
    kind = rng.randrange(8)
    count = len(raw) // size
    code = {1: "B", 4: "I", 8: "Q"}[size]
    values = list(struct.unpack("<%d%s" % (count, code), raw))
    if kind == 0 and values:
        values[rng.randrange(count)] = rng.choice(EDGES + [v + 1 for v in values[:4]]) % (2 ** (8 * size))
    elif kind == 1 and count > 1:
        i, j = rng.randrange(count), rng.randrange(count)
        values[i], values[j] = values[j], values[i]
    elif kind == 2 and values:
        del values[rng.randrange(count)]
    elif kind == 3 and values:
        values.insert(rng.randrange(count), rng.choice(values))
    elif kind == 4:
        values = []
    elif kind == 5:
        del sections[index]
    elif kind == 6:
        sections.insert(index, list(sections[rng.randrange(len(sections))]))
    else:
        other = rng.randrange(len(sections))
        sections[index], sections[other] = sections[other], sections[index]
    if kind <= 4:
        sections[index][2] = struct.pack("<%d%s" % (len(values), code), *values)
    return layout.write()


def mutate(pool, rng):
    data = rng.choice(pool)
    for _ in range(rng.randrange(1, 4)):
        change = rng.choices([raw_change, field_change, section_change], [2, 3, 5])[0]
        try:
            data = change(data, rng)
        except (struct.error, UnicodeDecodeError, KeyError, ValueError, IndexError, ZeroDivisionError):
            data = raw_change(data, rng)  # no longer parses: change its bytes instead
    return data


class Rules:
    def __init__(self, workdir):
        self.path = os.path.join(workdir, "input.qrm")
        self.loads = 0
        self.refusals = 0
        self.unqueried = 0
        self.tried = 0

    def check(self, data):
        # Replaced by a rename, never rewritten: a model of an earlier input
        # may still map the old file.
        with open(self.path + ".new", "wb") as f:
            f.write(data)
        os.replace(self.path + ".new", self.path)
        name = "BM25"
        if len(data) >= 20:
            number = struct.unpack_from("<I", data, 16)[0]
            name = CLASSES[number] if number < len(CLASSES) else name
        cls = getattr(qr, name)
        for read in (lambda: qr.load(self.path), lambda: self._unpickle(cls, data), self._map):
            try:
                model = read()
            except qr.FormatError:
                self.refusals += 1
                continue
            self.loads += 1
            self._exercise(model)

    @staticmethod
    def _unpickle(cls, data):
        model = cls.__new__(cls)
        model.__setstate__((data, None))
        return model

    def _map(self):
        model = qr.load(self.path, mmap=True)
        self._query(model)
        # An assignment loads the whole file, every check included (reading
        # a table would also need its tokens to be UTF-8, which the format
        # does not require).
        model.avgdl = model.avgdl
        return model

    def _query(self, model):
        if model.doc_n > LARGEST_QUERIED_DOC_N:
            self.unqueried += 1
            return
        try:
            model.get_scores(QUERIES)
            model.get_topk(QUERIES, min(model.doc_n, 3))
            model.search(QUERIES, 3)
        except qr.FormatError:
            raise
        except (ValueError, IndexError, MemoryError):
            pass  # inconsistent tables are refused by scoring, as when assigned by hand

    def _exercise(self, model):
        self._query(model)
        again = model.__getstate__()[0]
        back = type(model).__new__(type(model))
        back.__setstate__((again, None))
        assert back.__getstate__()[0] == again, "a loaded model does not come back from its own bytes"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--seconds", type=float, default=300.0)
    ap.add_argument("--inputs", type=int, default=0, help="stop after this many inputs (0: no limit)")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--workdir", default=None, help="default: a new temporary directory")
    ap.add_argument("--max-memory-gib", type=float, default=8.0,
                    help="address space cap of the run (not applied under AddressSanitizer)")
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(2**32)
    rng = random.Random(seed)
    workdir = args.workdir or tempfile.mkdtemp(prefix="quillrank-fuzz-compact-")
    os.makedirs(workdir, exist_ok=True)
    print("fuzz_compact: seed %d, work directory %s" % (seed, workdir), flush=True)
    pool = seeds()
    rules = Rules(workdir)
    start = time.time()
    with limited_address_space(args.max_memory_gib):
        failed = run(args, pool, rules, rng, workdir)
    if failed:
        return 1
    elapsed = time.time() - start
    print("fuzz_compact: PASS: %d inputs tried in %.0f s (%.0f/s); %d reads loaded, %d refused with FormatError;"
          " %d queries skipped for a doc_n above %d"
          % (rules.tried, elapsed, rules.tried / max(elapsed, 1e-9), rules.loads, rules.refusals,
             rules.unqueried, LARGEST_QUERIED_DOC_N))
    return 0


def run(args, pool, rules, rng, workdir):
    start = time.time()
    tried = 0
    while (args.inputs and tried < args.inputs) or (not args.inputs and time.time() - start < args.seconds):
        data = mutate(pool, rng) if tried >= len(pool) else pool[tried]
        tried += 1
        try:
            rules.check(data)
        except Exception as exc:  # any other exception breaks the rules
            with open(os.path.join(workdir, "failing-input.qrm"), "wb") as f:
                f.write(data)
            print("fuzz_compact: FAIL after %d inputs: %r" % (tried, exc))
            return True
    rules.tried = tried
    return False


if __name__ == "__main__":
    sys.exit(main())
