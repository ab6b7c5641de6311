"""Hostile model and corpus files, and a harness that feeds them to
load_model and load_corpus of every class.

Shared by tests/test_fuzz_files.py (a short seeded run) and
bench/fuzz_files.py (long runs). The harness requires of every input that it
either loads or raises an ordinary Python exception, that it imports and
calls nothing, that a failed load leaves the model as it was, and that a
loaded model answers every operation with a result or an exception.
"""

import copyreg
import math
import os
import pickle
import random
import resource
import struct
import sys

import quillrank as qr
from dense_reference import BASE_ATTRIBUTES, OWN_ATTRIBUTES

MODEL_CLASSES = ["TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"]
ALL_CLASSES = ["Base"] + MODEL_CLASSES

# Non-ASCII tokens make UTF-8 keys, the empty document NaN weights.
CORPUS = [["a", "b", "a"], ["b"], [], ["naïve", "c", "b", "c"], ["日本", "a"]]
FIELD_CORPUS = [[["x"], ["y"], ["x", "z"], []], [["x", "z"], ["y", "y", "z"], [], ["ü", "x"]]]
PARAMS = {
    "TFIDF": (),
    "BM25": (1.2, 0.7),
    "BM11": (1.2,),
    "BM15": (1.2,),
    "BM25L": (1.2, 0.7, 0.5),
    "BM25Plus": (1.2, 0.7, 0.5),
    "BM25T": (1.3, 0.6, 0.02, 50),
    "BM25F": (1.4, [0.7, 0.6], [2.0, 1.0]),
}
QUERIES = [["a"], ["b", "b", "x"], ["naïve", "zz"], [], ["z", "y", "日本"]]


# get_scores returns doc_n floats per query by design (refused beforehand
# only when that exceeds the machine's memory), so beyond this count it
# would only measure the machine; ranking needs no memory in doc_n.
SCORING_DOC_LIMIT = 10**6


def fit(name):
    model = getattr(qr, name)()
    if name == "BM25F":
        model.set_model(FIELD_CORPUS, *PARAMS[name])
    elif name == "Base":
        model.init(CORPUS)
        model.set_idf()
    else:
        model.set_model(CORPUS, *PARAMS[name])
    return model


def canon(value):
    """A comparable form: floats by their bits (the sign of zero and NaN
    payloads count), dicts without order, anything else with its type."""
    if isinstance(value, float):
        return ("f", struct.pack("<d", value))
    if isinstance(value, (list, tuple)):
        return ("l", tuple(canon(v) for v in value))
    if isinstance(value, dict):
        return ("d", frozenset((canon(k), canon(v)) for k, v in value.items()))
    return (type(value).__name__, value)


def snapshot(model, name):
    state = {}
    for attr in BASE_ATTRIBUTES + OWN_ATTRIBUTES[name]:
        try:
            state[attr] = canon(getattr(model, attr))
        except UnicodeDecodeError as exc:
            # a token loaded from bytes that are not UTF-8 cannot be read back
            state[attr] = ("undecodable", str(exc))
    return state


# ---------------------------------------------------------------- valid files

def valid_model_files(workdir):
    """(label, bytes) of the file each class writes, and of the same dict
    pickled with every protocol, so that mutations meet every opcode family."""
    files = []
    for name in MODEL_CLASSES:
        path = os.path.join(workdir, "valid-%s.pkl" % name)
        fit(name).save_model(path)
        with open(path, "rb") as f:
            data = f.read()
        os.remove(path)
        files.append((name, data))
        content = pickle.loads(data)  # written by the module itself: plain data
        for protocol in range(0, pickle.HIGHEST_PROTOCOL + 1):
            files.append(("%s/protocol%d" % (name, protocol), pickle.dumps(content, protocol)))
    return files


def valid_corpus_files(workdir):
    path = os.path.join(workdir, "valid-corpus.pkl")
    qr.Base().save_corpus(path, ["the quick fox", "naïve", "", "日本 a"])
    with open(path, "rb") as f:
        data = f.read()
    os.remove(path)
    content = pickle.loads(data)
    return [("corpus", data)] + [("corpus/protocol%d" % p, pickle.dumps(content, p))
                                 for p in range(0, pickle.HIGHEST_PROTOCOL + 1)]


# ------------------------------------------------------------------ mutations

INTERESTING_BYTES = [0x00, 0x01, 0x7F, 0x80, 0xFF, ord("."), ord("c"), ord("\x93"), ord("("), ord("]")]
INTERESTING_INTS = [0, 1, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**63 - 1, 2**64 - 1]


def _flip_bit(data, rng):
    i = rng.randrange(len(data))
    data[i] ^= 1 << rng.randrange(8)


def _set_byte(data, rng):
    data[rng.randrange(len(data))] = rng.choice(INTERESTING_BYTES + [rng.randrange(256)])


def _truncate(data, rng):
    del data[rng.randrange(len(data)):]


def _insert(data, rng):
    i = rng.randrange(len(data) + 1)
    data[i:i] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))


def _delete(data, rng):
    i = rng.randrange(len(data))
    del data[i:i + rng.randint(1, 16)]


def _duplicate(data, rng):
    i = rng.randrange(len(data))
    chunk = data[i:i + rng.randint(1, 32)]
    j = rng.randrange(len(data) + 1)
    data[j:j] = chunk


def _overwrite_int(data, rng):
    # lands on length fields (FRAME, BINUNICODE, LONG4 ...) now and then
    width = rng.choice([1, 2, 4, 8])
    value = rng.choice(INTERESTING_INTS) & ((1 << (8 * width)) - 1)
    i = rng.randrange(len(data))
    data[i:i + width] = value.to_bytes(width, "little")


MUTATORS = [_flip_bit, _set_byte, _truncate, _insert, _delete, _duplicate, _overwrite_int]


def mutate(seed_files, rng):
    """One mutated input: a valid file, sometimes spliced with another, with
    one to four mutations."""
    label, data = rng.choice(seed_files)
    data = bytearray(data)
    if rng.random() < 0.1:
        other = rng.choice(seed_files)[1]
        cut = rng.randrange(len(data))
        data = data[:cut] + other[rng.randrange(len(other)):]
        label += "+splice"
    for _ in range(rng.randint(1, 4)):
        if not data:
            break
        mutator = rng.choice(MUTATORS)
        mutator(data, rng)
        label += "+" + mutator.__name__.strip("_")
    return label, bytes(data)


# ---------------------------------------------------------- structured values

def _nested_list_pickle(depth, key):
    """A dict {key: [[[...]]]} nested `depth` deep, written opcode by opcode
    (the pickler itself would run out of recursion)."""
    body = bytearray(b"\x80\x04}")                        # PROTO 4, EMPTY_DICT
    encoded = key.encode()
    body += b"\x8c" + bytes([len(encoded)]) + encoded     # SHORT_BINUNICODE
    body += b"]" * depth + b"a" * (depth - 1)             # EMPTY_LIST..., APPEND...
    body += b"s."                                         # SETITEM, STOP
    return bytes(body)


def _self_containing_pickle(key):
    """A dict {key: L} where L contains itself."""
    encoded = key.encode()
    return (b"\x80\x04}\x8c" + bytes([len(encoded)]) + encoded
            + b"]\x94h\x00a"                              # EMPTY_LIST, MEMOIZE, BINGET 0, APPEND
            + b"s.")


HOSTILE_VALUES = [
    ("none", None),
    ("true", True),
    ("zero", 0),
    ("minus one", -1),
    ("2**32", 2**32),
    ("2**64-1", 2**64 - 1),
    ("2**64", 2**64),
    ("2**1000", 2**1000),
    ("-2**1000", -2**1000),
    ("nan", math.nan),
    ("inf", math.inf),
    ("-inf", -math.inf),
    ("whole float", 3.0),
    ("str", "3"),
    ("bytes", b"\xff\xfe"),
    ("empty list", []),
    ("empty dict", {}),
    ("tuple of ints", (1, 2, 3)),
    ("set", {1, 2}),
    ("frozenset", frozenset({"a"})),
    ("list of nan", [math.nan, math.inf, -math.inf, -0.0]),
    ("list of huge ints", [2**64, 2**70]),
    ("list of negatives", [-1, -2]),
    ("list of lists", [[1.0], [2.0]]),
    ("list of dicts", [{"a": 1}, {"b": 2.0}]),
    ("list of list of dicts", [[{"a": 1}], [{"b": 2}]]),
    ("dict of lists", {"a": [1.0, 2.0], "b": []}),
    ("dict of nan lists", {"a": [math.nan] * 5, "": [math.inf] * 5}),
    ("dict of dicts", {"a": {"b": 1.0}}),
    ("dict with int key", {1: 1.0}),
    ("dict with None key", {None: 1.0}),
    ("dict with bytes key", {b"\xff": 1.0, b"a": 2.0}),
    ("dict with surrogate key", {"\ud800": 1.0}),
    ("dict of huge counts", {"a": 2**64}),
    ("list of dicts of surrogates", [{"\udfff": 1}]),
]
# Oversized values, far beyond the five documents of the valid files; tried
# under every key of the classes whose rows cover all keys between them.
BIG_VALUES = [
    ("long tf vector", {"a": [0.5] * 50000}),
    ("long list", list(range(50000))),
    ("many fields", [[1, 2]] * 5000),
    ("long key", {"k" * 1000000: 1.0}),
    ("shared rows", [[0.25] * 1000] * 200),
]
BIG_VALUE_CLASSES = ["BM25T", "BM25F", "TFIDF"]


def structured_inputs(model_files):
    """(label, bytes) of hand-made files: each key of each class's file in
    turn given a hostile value, keys removed, odd top-level objects, deep
    nesting and cycles. `model_files` are the valid files by class name."""
    inputs = []
    for name in MODEL_CLASSES:
        content = pickle.loads(dict(model_files)[name])
        for key in content:
            values = HOSTILE_VALUES + (BIG_VALUES if name in BIG_VALUE_CLASSES else [])
            for label, value in values:
                hostile = dict(content)
                hostile[key] = value
                inputs.append(("%s[%s]=%s" % (name, key, label), pickle.dumps(hostile)))
            missing = {k: v for k, v in content.items() if k != key}
            inputs.append(("%s without %s" % (name, key), pickle.dumps(missing)))
        inputs.append(("%s as pairs" % name, pickle.dumps(list(content.items()))))
        inputs.append(("%s as tuple pairs" % name, pickle.dumps(tuple(content.items()))))
        inputs.append(("%s with extra keys" % name,
                       pickle.dumps(dict(content, extra=[1, 2], **{"": None}))))
    for label, value in HOSTILE_VALUES + BIG_VALUES:
        inputs.append(("corpus=%s" % label, pickle.dumps({"corpus": value})))
        inputs.append(("top level %s" % label, pickle.dumps(value)))
    inputs += [
        ("top level bad pairs", pickle.dumps([("k", 1.0, 2.0)])),
        ("top level str pairs", pickle.dumps(["ab", "cd"])),
        ("empty file", b""),
        ("stop only", b"."),
        ("not a pickle", b"this is not a pickle\n"),
        ("deep list under k", _nested_list_pickle(100000, "k")),
        ("deep list under tf", _nested_list_pickle(100000, "tf")),
        ("deep list under corpus", _nested_list_pickle(100000, "corpus")),
        ("cycle under dl", _self_containing_pickle("dl")),
        ("cycle under corpus", _self_containing_pickle("corpus")),
        ("persistent id", b"\x80\x04}\x8c\x01kP0\ns."),
        ("binary persistent id", b"\x80\x04}\x8c\x01k\x8c\x01xQs."),
        ("unregistered extension", b"\x80\x02}X\x01\x00\x00\x00k\x82\xf7s."),
        ("frame beyond memory", b"\x80\x04\x95" + (2**62).to_bytes(8, "little") + b"}."),
        ("binbytes8 beyond memory", b"\x80\x04}\x8c\x01k\x8e" + (2**62).to_bytes(8, "little") + b"s."),
        ("long4 huge", b"\x80\x04}\x8c\x01k\x8b" + (2**31 - 1).to_bytes(4, "little") + b"s."),
    ]
    return inputs


# ------------------------------------------------------ files that name things

CANARY_MODULE = "quillrank_fuzz_canary"


class _Call:
    """Pickles as a call of `func` with `args`: what an attacker's file holds."""

    def __init__(self, func, args):
        self.func, self.args = func, args

    def __reduce__(self):
        return self.func, self.args


def _global_opcode_pickle(module, name, arg):
    """Protocol 0 text: GLOBAL module name, MARK, STRING arg, TUPLE, REDUCE."""
    return ("c%s\n%s\n(S%r\ntR." % (module, name, arg)).encode()


def _inst_pickle(module, name, arg):
    """Protocol 0 INST: calls module.name(arg) while building the object."""
    return ("(S%r\ni%s\n%s\n." % (arg, module, name)).encode()


def naming_inputs(marker, canary_dir):
    """(label, bytes) of files that would run a command, evaluate code,
    import a module or build a class instance, if the reader looked up names.
    Every payload that runs creates `marker`; the canary module creates it
    when imported."""
    import subprocess
    with open(os.path.join(canary_dir, CANARY_MODULE + ".py"), "w") as f:
        f.write("open(%r, 'w').close()\ndef boom(*args):\n    open(%r, 'w').close()\n"
                % (marker, marker))
    shell = "touch %s" % marker
    code = "open(%r, 'w').close()" % marker
    calls = [
        ("os.system", _Call(os.system, (shell,))),
        ("builtins.eval", _Call(eval, (code,))),
        ("builtins.exec", _Call(exec, (code,))),
        ("subprocess.call", _Call(subprocess.call, (["touch", marker],))),
        ("subprocess.Popen", _Call(subprocess.Popen, (["touch", marker],))),
        ("builtins.open", _Call(open, (marker, "w"))),
        ("builtins.__import__", _Call(__import__, (CANARY_MODULE,))),
        ("builtins.getattr", _Call(getattr, (object, "__subclasses__"))),
        ("quillrank.BM25", _Call(qr.BM25, ())),
        ("copyreg._reconstructor", _Call(copyreg._reconstructor, (object, object, None))),
    ]
    inputs = []
    for label, payload in calls:
        for protocol in range(0, pickle.HIGHEST_PROTOCOL + 1):
            inputs.append(("%s as k, protocol %d" % (label, protocol),
                           pickle.dumps({"k": payload, "corpus": ["x"]}, protocol)))
            inputs.append(("%s at top, protocol %d" % (label, protocol), pickle.dumps(payload, protocol)))
    for module, name, arg in [("os", "system", shell), ("posix", "system", shell),
                              ("builtins", "eval", code), ("__builtin__", "eval", code),
                              ("subprocess", "getoutput", shell), (CANARY_MODULE, "boom", "x"),
                              ("builtins", "breakpoint", "x")]:
        inputs.append(("GLOBAL %s.%s" % (module, name), _global_opcode_pickle(module, name, arg)))
        inputs.append(("INST %s.%s" % (module, name), _inst_pickle(module, name, arg)))
    # classes and a user instance: the names alone must be refused
    inputs.append(("class object", pickle.dumps({"k": object})))
    inputs.append(("class type", pickle.dumps({"k": type})))
    inputs.append(("user instance", pickle.dumps({"k": _Call(print, ("x",))})))
    inputs.append(("OrderedDict", pickle.dumps(__import__("collections").OrderedDict(k=1.0))))
    inputs.append(("bytearray", pickle.dumps({"corpus": bytearray(b"xy")}, 2)))
    # an extension code resolves through the name lookup too; it is
    # registered while the inputs run (see registered_extension)
    with registered_extension():
        inputs.append(("extension os.system", pickle.dumps({"k": _Call(os.system, (shell,))}, 2)))
    return inputs


class registered_extension:
    """Registers os.system under an extension code for the duration, so that
    a file naming the code reaches the reader's name lookup."""

    CODE = 0xF1

    def __enter__(self):
        copyreg.add_extension("os", "system", self.CODE)
        return self

    def __exit__(self, *exc):
        copyreg.remove_extension("os", "system", self.CODE)
        return False


# ------------------------------------------------------------- memory limit

class limited_address_space:
    """Caps the process's address space for the duration. A mutated length
    field or memo index makes the host allocate (and for the memo, clear)
    up to gigabytes before it finds the file short; capped, such an input
    fails fast with MemoryError instead of taking the machine's memory.
    Under AddressSanitizer, which reserves terabytes of address space, the
    cap is left to its own allocation limit (run.sh sanitize)."""

    def __init__(self, gib=8):
        self.gib = gib
        self.previous = None

    def __enter__(self):
        if "libasan" in os.environ.get("LD_PRELOAD", ""):
            return self
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        limit = int(self.gib * 2**30)
        if hard != resource.RLIM_INFINITY:
            limit = min(limit, hard)
        if soft == resource.RLIM_INFINITY or soft > limit:
            resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
            self.previous = (soft, hard)
        return self

    def __exit__(self, *exc):
        if self.previous is not None:
            resource.setrlimit(resource.RLIMIT_AS, self.previous)
        return False


# -------------------------------------------------------------------- harness

class Harness:
    """Loads each input into one object of every class and checks the rules."""

    def __init__(self, workdir, marker):
        self.workdir = workdir
        self.marker = marker
        self.path = os.path.join(workdir, "input.pkl")
        self.spare = os.path.join(workdir, "spare.pkl")
        self.models = {name: fit(name) for name in ALL_CLASSES}
        self.states = {name: snapshot(model, name) for name, model in self.models.items()}
        # search hands out numpy arrays and so imports numpy on first use:
        # that import is the module's own, not something a file made happen.
        self.models["BM25"].search(QUERIES, 1)
        self.modules = set(sys.modules)
        self.inputs = 0
        self.loads = 0
        self.refusals = {}

    def _refused(self, exc):
        kind = type(exc).__name__
        self.refusals[kind] = self.refusals.get(kind, 0) + 1

    def _exercise(self, model, name):
        """Every operation of a loaded model answers or raises."""
        doc_n = model.doc_n
        for attr in BASE_ATTRIBUTES + OWN_ATTRIBUTES[name]:
            try:
                getattr(model, attr)
            except Exception:
                pass
        n = min(doc_n, 3)
        # one document per index; beyond the limit a short list shows the
        # refusal as well
        count = doc_n if doc_n <= SCORING_DOC_LIMIT else 3
        docs = [{"i": "d"}] * count if name == "BM25F" else ["d"] * count
        calls = [lambda: model.get_topk(QUERIES, n),
                 lambda: model.search(QUERIES, n),
                 lambda: model.get_topk_docs(QUERIES, docs, n)]
        if doc_n <= SCORING_DOC_LIMIT:
            calls += [lambda: model.get_scores(QUERIES), lambda: model.save_model(self.spare)]
        for call in calls:
            try:
                call()
            except Exception:
                pass
        if os.path.exists(self.spare):
            os.remove(self.spare)

    def check(self, label, data):
        """Runs one input; raises AssertionError naming it when a rule breaks."""
        with open(self.path, "wb") as f:
            f.write(data)
        self.inputs += 1
        for name, model in self.models.items():
            try:
                model.load_model(self.path)
            except Exception as exc:
                self._refused(exc)
                after = snapshot(model, name)
                assert after == self.states[name], \
                    "%s: a failed load changed %s (%s)" % (label, name, [
                        a for a in after if after[a] != self.states[name][a]])
            else:
                self.loads += 1
                self._exercise(model, name)
                # back to the known state for the next input
                self.models[name] = model = fit(name)
        try:
            qr.Base().load_corpus(self.path)
        except Exception as exc:
            self._refused(exc)
        else:
            self.loads += 1
        assert not os.path.exists(self.marker), "%s: the file ran code" % label
        new = set(sys.modules) - self.modules
        assert not new, "%s: loading imported %s" % (label, sorted(new))
