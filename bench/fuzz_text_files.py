"""Fuzz run of quillrank.Index's text and JSON-lines file reader.

Usage: python bench/fuzz_text_files.py [--seconds 300] [--inputs N] [--seed S]
                                       [--workdir DIR]

Writes mutated UTF-8 text files and JSON-lines files (bit flips, bytes
changed, inserted or deleted, truncation mid-character and mid-line,
overlong and surrogate encodings, NUL, CR, line separators, a byte order
mark, lines longer than the reader's block, invalid JSON, JSON nested
deeply, values of the wrong type, lone surrogates escaped, BM25F field
mappings and sequences with unknown, missing or extra fields) and hands each
to Index.fit and Index.add of a few classes and analyzers. Every input must
fit or raise ValueError or TypeError (UnicodeError is a ValueError) as
docs/index.md promises; an index that raised must be unchanged (the same
pickle bytes); and the outcome must be that of the same documents given as
a list, read from the bytes by this script's own reader: the same tables,
or the same exception class.

Before each input is tried it is written to WORKDIR/last-input, so a crash
leaves it behind. `bash run.sh fuzz-text [options]` runs this script on the
sanitizer build, where a memory error is a crash.

Exit status: 0 when every input kept the rules, 1 when one broke them (the
input is kept as WORKDIR/failing-input with its settings printed), 2 when
quillrank cannot be imported.
"""

import argparse
import json
import os
import pathlib
import pickle
import random
import shutil
import struct
import sys
import tempfile
import time

ALLOWED = (ValueError, TypeError)

SEED_TEXTS = [
    "The dogs are running quickly through the park",
    "A cat sleeps; the dog doesn't",
    "",
    "Straße STRASSE Über die Brücke, café naïve",
    "ΣΟΦΟΣ σοφός και η γλώσσα",
    "東京タワーに行きました 한국어 東京tower",
    "state-of-the-art 3.14 x2 O'Brien's",
    "Running is what dogs do\r",
]
SEED_FIELDS = [("Dogs", "Dogs and their owners"), ("Cats", "A cat is not a dog"), ("", "Only a body"),
               ("Σοφός", "")]

# Byte strings a mutation inserts: encodings that are not UTF-8 (overlong,
# encoded surrogates, cut sequences, bytes never valid), characters that end
# or do not end lines, and JSON that breaks the reader's expectations.
SPECIAL_BYTES = [
    b"\xc0\xaf", b"\xe0\x80\xaf", b"\xf0\x80\x80\xaf", b"\xc1\xbf", b"\xed\xa0\x80", b"\xed\xbf\xbf",
    b"\xed\xa0\x80\xed\xb0\x80", b"\xf4\x90\x80\x80", b"\xff", b"\xfe", b"\xc3", b"\xe6\x97", b"\xf0\x9f\x98",
    b"\x00", b"\r", b"\r\n", b"\n", b"\n\n", b"\xe2\x80\xa8", b"\xe2\x80\xa9", b"\xef\xbb\xbf", b"\x85", b"\xc2\x85",
    b"\t", b"\x1d", b"\xcc\x81", b"\xef\xac\x81",
    b"{", b"}", b"[", b"]", b'"', b"\\", b",", b":", b"null", b"true", b"NaN", b"-Infinity", b"1e999",
    b'"\\ud800"', b'"\\udc00x"', b'"\\ud83d\\ude00"', b'"\\u0000"', b'{"text": 5}', b'{"text": null}',
    b'{"text": ["a"]}', b'{"title": 1}', b'{"other": "x"}', b'{}', b"[]", b'["a", 2]', b'"a" "b"',
    b"[" * 100_000, b"9" * 5000,
]


def seed_files(fielded, rng):
    """(suffix, bytes) of valid files of the documents seeds."""
    if fielded:
        mappings = [{"title": title, "body": body} for title, body in SEED_FIELDS]
        lines = [json.dumps(document, ensure_ascii=rng.random() < 0.5) for document in mappings]
        lines += [json.dumps(list(pair)) for pair in SEED_FIELDS[:1]]
        return [(".jsonl", "".join(line + "\n" for line in lines).encode("utf-8"))]
    text = "".join(line + "\n" for line in SEED_TEXTS).encode("utf-8")
    strings = "".join(json.dumps(line, ensure_ascii=rng.random() < 0.5) + "\n" for line in SEED_TEXTS)
    objects = "".join(json.dumps({"text": line, "id": number}) + "\n" for number, line in enumerate(SEED_TEXTS))
    return [(".txt", text), (".jsonl", strings.encode("utf-8")), (".ndjson", objects.encode("utf-8"))]


def random_text(rng):
    """A short text of words, with now and then a lone surrogate, a NUL or
    a CR, which JSON carries escaped."""
    words = ["dog", "Dogs", "the", "café", "Straße", "σοφός", "東京", "", " ", "\r", "\x00", "\ud800", "\udfff",
             "\u2028", "e\u0301", "\U0001f600"]
    return " ".join(rng.choice(words) for _ in range(rng.randint(0, 6)))


def random_value(rng, depth=0):
    """A JSON value of any type: mostly texts, else what a document must not be."""
    choice = rng.random()
    if choice < 0.5 or depth > 2:
        return random_text(rng)
    if choice < 0.6:
        return rng.choice([None, True, False, 0, -1, 2 ** 70, 1.5, float("nan"), float("inf")])
    if choice < 0.75:
        return [random_value(rng, depth + 1) for _ in range(rng.randint(0, 3))]
    keys = ["text", "title", "body", "id", "other", "", "\ud800"]
    return {rng.choice(keys): random_value(rng, depth + 1) for _ in range(rng.randint(0, 3))}


def structured_file(fielded, rng):
    """(suffix, bytes) of a JSON-lines file of values of every type: for
    BM25F mappings and sequences of fields, some of the wrong shape."""
    lines = []
    for _ in range(rng.randint(1, 8)):
        if fielded and rng.random() < 0.8:
            if rng.random() < 0.6:
                names = rng.sample(["title", "body", "other"], rng.randint(0, 2))
                value = {name: random_value(rng) if rng.random() < 0.2 else random_text(rng) for name in names}
            else:
                value = [random_text(rng) for _ in range(rng.choice([2, 2, 2, 1, 3]))]
        elif not fielded and rng.random() < 0.5:
            value = random_text(rng) if rng.random() < 0.5 else {"text": random_value(rng), "id": 1}
        else:
            value = random_value(rng)
        lines.append(json.dumps(value, ensure_ascii=rng.random() < 0.7))
    return rng.choice([".jsonl", ".ndjson"]), "".join(line + "\n" for line in lines).encode("utf-8", "surrogatepass")


def huge_line(rng):
    """A line longer than the reader's block of 1 MiB, so that a character
    and the line both cross a block's end, at an offset that varies."""
    word = rng.choice(["dog ", "σοφός ", "東京", "café "]).encode("utf-8")
    return word * ((1 << 20) // len(word) + rng.randrange(1, 64)) + rng.choice([b"\n", b"", b"\xc3"])


def mutate(data, rng):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        choice = rng.random()
        at = rng.randrange(len(data) + 1)
        if choice < 0.15 and data:
            at = min(at, len(data) - 1)
            data[at] ^= 1 << rng.randrange(8)
        elif choice < 0.25 and data:
            data[min(at, len(data) - 1)] = rng.randrange(256)
        elif choice < 0.35:
            del data[at:at + rng.randint(1, 8)]
        elif choice < 0.45:
            del data[at:]
        elif choice < 0.85:
            data[at:at] = rng.choice(SPECIAL_BYTES)
        elif choice < 0.88:
            data[at:at] = huge_line(rng)
        else:
            start = rng.randrange(len(data) + 1)
            data[at:at] = data[start:start + rng.randint(1, 64)]
    return bytes(data)


# -- this script's own reader: what the file's documents are as a list ------

class Refused(Exception):
    """The file is not one the reader may accept."""


def documents_of(data, json_lines, fielded):
    if data and not data.endswith(b"\n"):
        raise Refused("the last line has no newline")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise Refused("not UTF-8") from None
    lines = text.split("\n")[:-1]
    if not json_lines:
        return lines
    documents = []
    for line in lines:
        try:
            value = json.loads(line)
        except Exception as error:  # JSON the reader must refuse, whatever the decoder raised
            raise Refused("not JSON: %r" % error) from None
        if isinstance(value, dict) and not fielded:
            if "text" not in value:
                raise Refused("an object without text")
            value = value["text"]
        documents.append(value)
    return documents


# -- the classes tried ---------------------------------------------------------

def configurations(qr):
    english = qr.Analyzer("english")
    plain = qr.Analyzer("english", stem=False, stopwords=False, fold_accents=True, min_length=2, max_length=8)
    return [
        ("BM25, english", lambda: qr.Index("BM25", english), False),
        ("TFIDF counts, unstemmed", lambda: qr.Index("TFIDF", plain, weighting="counts"), False),
        ("BM25T, english", lambda: qr.Index("BM25T", english), False),
        ("BM25L lucene idf, unstemmed", lambda: qr.Index("BM25L", plain, idf_formula="lucene"), False),
        ("BM25F, fields from the documents", lambda: qr.Index("BM25F", english, b=[0.75, 0.5], w=[2.0, 1.0]), True),
        ("BM25F, fields title and body",
         lambda: qr.Index("BM25F", plain, fields=["title", "body"], b=[0.75, 0.5], w=[2.0, 1.0]), True),
    ]


def bits(value):
    """`value` with every float as its bits (NaN equal to itself, -0.0 not
    to 0.0) and every mapping in key order, so that == compares exactly."""
    if isinstance(value, float):
        return struct.pack("<d", value)
    if isinstance(value, dict):
        return sorted((key, bits(item)) for key, item in value.items())
    if isinstance(value, (list, tuple)):
        return [bits(item) for item in value]
    return value


def tables(index):
    model = index.model
    names = ["doc_n", "dl", "avgdl", "df", "idf", "tf"]
    if index.fields is not None:
        names += ["field_dl", "field_avgdl", "total_df", "field_freq"]
    found = {"fields": index.fields}
    for name in names:
        value = getattr(model, name)
        found[name] = bits(value.tolist() if hasattr(value, "tolist") else value)
    return found


def seed_documents(fielded):
    if fielded:
        return [{"title": title, "body": body} for title, body in SEED_FIELDS]
    return list(SEED_TEXTS)


def outcome(step):
    """("ok", None) or ("raised", the exception)."""
    try:
        step()
    except Exception as error:
        return "raised", error
    return "ok", None


class Harness:
    def __init__(self, qr, workdir):
        self.qr = qr
        self.workdir = pathlib.Path(workdir)
        self.inputs = 0
        self.fitted = 0
        self.refused = {}

    def check(self, label, make, fielded, suffix, data, operation, first):
        """Breaks an assertion when the input breaks a rule; the index is
        fitted on the documents `first` before."""
        self.inputs += 1
        path = self.workdir / ("input" + suffix)
        path.write_bytes(data)
        index = make().fit(first)
        before = pickle.dumps(index)
        kind, error = outcome(lambda: getattr(index, operation)(path))
        where = "%s, %s of a %s file after a fit of %d documents" % (label, operation, suffix, len(first))
        if kind == "raised":
            assert isinstance(error, ALLOWED), "%s raised %s: %s" % (where, type(error).__name__, error)
            assert pickle.dumps(index) == before, "%s raised %r and changed the index" % (where, error)
            self.refused[type(error).__name__] = self.refused.get(type(error).__name__, 0) + 1
        else:
            self.fitted += 1
        try:
            documents = documents_of(data, suffix != ".txt", fielded)
        except Refused as reason:
            assert kind == "raised", "%s accepted a file its reader must refuse (%s)" % (where, reason)
            return
        expected = make()
        if operation == "fit":
            step = lambda: expected.fit(documents)  # noqa: E731
        else:
            step = lambda: expected.fit(first + documents)  # noqa: E731
        expected_kind, expected_error = outcome(step)
        if expected_kind == "raised" or kind == "raised":
            assert type(error) is type(expected_error), (
                "%s gave %r; the same documents as a list gave %r" % (where, error, expected_error))
            return
        assert tables(index) == tables(expected), "%s: the tables differ from a fit of the documents as a list" % where


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--seconds", type=float, default=300.0, help="time for mutated inputs")
    ap.add_argument("--inputs", type=int, default=0, help="stop after this many inputs (0: no limit)")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--workdir", default=None, help="default: a new temporary directory")
    args = ap.parse_args()
    try:
        import quillrank as qr
    except ImportError as error:
        print("fuzz_text_files: cannot import quillrank: %s" % error)
        return 2
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(2**32)
    workdir = args.workdir or tempfile.mkdtemp(prefix="quillrank-fuzz-text-")
    os.makedirs(workdir, exist_ok=True)
    last = os.path.join(workdir, "last-input")
    print("fuzz_text_files: seed %d, work directory %s" % (seed, workdir), flush=True)
    rng = random.Random(seed)
    harness = Harness(qr, workdir)
    choices = configurations(qr)
    start = time.time()
    while True:
        if args.inputs and harness.inputs >= args.inputs:
            break
        if not args.inputs and time.time() - start >= args.seconds:
            break
        label, make, fielded = rng.choice(choices)
        if rng.random() < 0.3:
            (suffix, valid), kept = structured_file(fielded, rng), 0.7
        else:
            (suffix, valid), kept = rng.choice(seed_files(fielded, rng)), 0.05
        data = valid if rng.random() < kept else mutate(valid, rng)
        operation = rng.choice(["fit", "add"])
        first = seed_documents(fielded) if rng.random() < 0.9 else []
        with open(last, "wb") as file:
            file.write(data)
        try:
            harness.check(label, make, fielded, suffix, data, operation, first)
        except AssertionError as error:
            shutil.copy(last, os.path.join(workdir, "failing-input"))
            print("fuzz_text_files: FAIL after %d inputs: %s (input: %s)" % (harness.inputs, error,
                                                                             os.path.join(workdir, "failing-input")))
            return 1
    elapsed = time.time() - start
    refused = ", ".join("%d %s" % (count, name) for name, count in sorted(harness.refused.items()))
    print("fuzz_text_files: PASS: %d inputs in %.0f s (%.0f/s); %d fitted or added, refused: %s"
          % (harness.inputs, elapsed, harness.inputs / elapsed, harness.fitted, refused or "none"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
