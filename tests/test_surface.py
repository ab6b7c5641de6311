import pytest

import quillrank as qr
from quillrank import _core
from dense_reference import assert_same, snapshot

CLASS_NAMES = ["Base", "TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F"]
CORPUS = [["a", "b", "a"], ["b"], ["c", "a"]]
FIELDS = [[["x"], ["y"]], [["x", "z"], ["y", "y", "z"]]]

# Own members of each class, in order of registration: methods, then attributes.
MEMBERS = {
    "Base": ["init", "set_idf", "get_scores", "get_topk", "get_topk_docs", "save_corpus",
             "load_corpus", "set_tf", "set_model", "save_model", "load_model", "save", "search", "score", "add",
             "delete",
             "doc_n", "avgdl", "dl", "df", "idf", "tf", "freq",
             # the settings beside the designed surface
             "weighting", "idf_formula"],
    "TFIDF": ["set_tf", "set_idf", "set_model", "save_model", "load_model"],
    "BM25": ["set_tf", "set_model", "save_model", "load_model", "k", "b"],
    "BM11": ["set_tf", "set_model", "save_model", "load_model", "k"],
    "BM15": ["set_tf", "set_model", "save_model", "load_model", "k"],
    "BM25L": ["set_tf", "set_model", "save_model", "load_model", "k", "b", "delta"],
    "BM25Plus": ["set_tf", "set_model", "save_model", "load_model", "k", "b", "delta"],
    "BM25T": ["set_tf", "compute_optimal_k", "set_model", "save_model", "load_model",
              "k", "b", "eps", "max_iter", "optk_set"],
    "BM25F": ["set_tf", "set_idf", "set_model", "save_model", "load_model", "get_topk_docs", "add",
              "k", "b", "w", "field_avgdl", "field_dl", "total_df", "field_freq"],
}
ATTRIBUTES = {
    "Base": ["doc_n", "avgdl", "dl", "df", "idf", "tf", "freq", "weighting", "idf_formula"], "TFIDF": [],
    "BM25": ["k", "b"], "BM11": ["k"], "BM15": ["k"], "BM25L": ["k", "b", "delta"],
    "BM25Plus": ["k", "b", "delta"], "BM25T": ["k", "b", "eps", "max_iter", "optk_set"],
    "BM25F": ["k", "b", "w", "field_avgdl", "field_dl", "total_df", "field_freq"],
}

CORPUS_T = "list[list[str]]"
DOCSTRINGS = [
    ("Base", "init", f"(self: quillrank.Base, corpus: {CORPUS_T}) -> None", "Initialize the corpus"),
    ("Base", "set_idf", "(self: quillrank.Base) -> None", "Calculate the IDF values"),
    ("Base", "get_scores", "(self: quillrank.Base, queries: list[list[str]]) -> list[list[float]]",
     "Get scores for queries"),
    ("Base", "get_topk", "(self: quillrank.Base, queries: list[list[str]], n: int = 5) -> "
     "tuple[list[list[float]], list[list[int]]]", "Get top-k scores and indices"),
    ("Base", "get_topk_docs", "(self: quillrank.Base, queries: list[list[str]], docs: list[str], "
     "n: int = 5) -> list[list[str]]", "Get top-k documents"),
    ("Base", "save_corpus", "(self: quillrank.Base, filepath: str, corpus: list[str]) -> None",
     "Save a corpus"),
    ("Base", "load_corpus", "(self: quillrank.Base, filepath: str) -> list", "Save a corpus"),
    ("Base", "set_tf", "(self: quillrank.Base, k: float, b: float) -> None", "Set term frequency values"),
    ("Base", "set_model", f"(self: quillrank.Base, corpus: {CORPUS_T}, k: float, b: float) -> None",
     "Set a model"),
    ("Base", "save_model", "(self: quillrank.Base, filepath: str) -> None", "Save a model"),
    ("Base", "load_model", "(self: quillrank.Base, filepath: str) -> None", "Load a model"),
    ("Base", "save", "(self: quillrank.Base, path: os.PathLike) -> None", "Save the model in the compact format"),
    ("Base", "search", "(self: quillrank.Base, queries: list[list[str]], k: int = 10, *, "
     "threads: Optional[int] = None, subset: numpy.typing.NDArray[numpy.integer[typing.Any]] | "
     "numpy.typing.NDArray[numpy.bool_] | collections.abc.Sequence[int] | None = None) -> "
     "tuple[numpy.ndarray[numpy.float64], numpy.ndarray[numpy.int64]]",
     "Get the k best scores and document indices per query as numpy arrays, optionally among a subset"),
    ("Base", "score", "(self: quillrank.Base, queries: list[list[str]], *, threads: Optional[int] = None) -> "
     "numpy.ndarray[numpy.float64]", "Get scores for queries as a numpy array"),
    ("Base", "add", f"(self: quillrank.Base, corpus: {CORPUS_T}) -> None", "Add documents to a fitted model"),
    ("Base", "delete", "(self: quillrank.Base, indices: list[int]) -> None",
     "Delete documents from a fitted model"),
    ("TFIDF", "set_tf", "(self: quillrank.TFIDF) -> None", "Set term frequency values"),
    ("TFIDF", "set_idf", "(self: quillrank.TFIDF) -> None", "Calculate the IDF values"),
    ("TFIDF", "set_model", f"(self: quillrank.TFIDF, corpus: {CORPUS_T}) -> None", "Set a TF-IDF model"),
    ("TFIDF", "save_model", "(self: quillrank.TFIDF, filepath: str) -> None", "Save a TF-IDF model"),
    ("TFIDF", "load_model", "(self: quillrank.TFIDF, filepath: str) -> None", "Load a TF-IDF model"),
    ("BM25", "set_tf", "(self: quillrank.BM25, k: float, b: float) -> None", "Set term frequency values"),
    ("BM25", "set_model", f"(self: quillrank.BM25, corpus: {CORPUS_T}, k: float = 1.5, "
     "b: float = 0.75) -> None", "Set a BM25 model"),
    ("BM25", "save_model", "(self: quillrank.BM25, filepath: str) -> None", "Save a BM25 model"),
    ("BM25", "load_model", "(self: quillrank.BM25, filepath: str) -> None", "Load a BM25 model"),
] + [
    row for name in ("BM11", "BM15") for row in [
        (name, "set_tf", f"(self: quillrank.{name}, k: float) -> None", "Set term frequency values"),
        (name, "set_model", f"(self: quillrank.{name}, corpus: {CORPUS_T}, k: float = 1.5) -> None",
         f"Set a {name} model"),
        (name, "save_model", f"(self: quillrank.{name}, filepath: str) -> None", f"Save a {name} model"),
        (name, "load_model", f"(self: quillrank.{name}, filepath: str) -> None", f"Load a {name} model"),
    ]
] + [
    row for name in ("BM25L", "BM25Plus") for row in [
        (name, "set_tf", f"(self: quillrank.{name}, k: float, b: float, delta: float) -> None",
         "Set term frequency values"),
        (name, "set_model", f"(self: quillrank.{name}, corpus: {CORPUS_T}, k: float = 1.5, "
         "b: float = 0.75, delta: float = 1.0) -> None", f"Set a {name} model"),
        (name, "save_model", f"(self: quillrank.{name}, filepath: str) -> None", f"Save a {name} model"),
        (name, "load_model", f"(self: quillrank.{name}, filepath: str) -> None", f"Load a {name} model"),
    ]
] + [
    ("BM25T", "set_tf", "(self: quillrank.BM25T, k: float, b: float, eps: float, max_iter: int) -> None",
     "Set term frequency values"),
    ("BM25T", "compute_optimal_k", "(self: quillrank.BM25T, word: str, k: float, sum_log_c: float, "
     "eps: float, max_iter: int) -> float", "Compute the optimal k"),
    ("BM25T", "set_model", f"(self: quillrank.BM25T, corpus: {CORPUS_T}, k: float = 1.5, b: float = 0.75, "
     "eps: float = 0.05, max_iter: int = 100) -> None", "Set a BM25T model"),
    ("BM25T", "save_model", "(self: quillrank.BM25T, filepath: str) -> None", "Save a BM25T model"),
    ("BM25T", "load_model", "(self: quillrank.BM25T, filepath: str) -> None", "Load a BM25T model"),
    ("BM25F", "set_tf", "(self: quillrank.BM25F, field_n: int, k: float, b: list[float], "
     "w: list[float]) -> None", "Set term frequency values"),
    ("BM25F", "set_idf", "(self: quillrank.BM25F) -> None", "Calculate the IDF values"),
    ("BM25F", "set_model", "(self: quillrank.BM25F, corpus: list[list[list[str]]], k: float = 1.5, "
     "b: list[float] = [0.75, 0.75], w: list[float] = [3.0, 1.0]) -> None", "Set a BM25F model"),
    ("BM25F", "save_model", "(self: quillrank.BM25F, filepath: str) -> None", "Save a BM25F model"),
    ("BM25F", "load_model", "(self: quillrank.BM25F, filepath: str) -> None", "Load a BM25F model"),
    ("BM25F", "get_topk_docs", "(self: quillrank.BM25F, queries: list[list[str]], "
     "docs: list[dict[str, str]], n: int = 5) -> list[list[dict[str, str]]]", "Get top-k documents"),
    ("BM25F", "add", "(self: quillrank.BM25F, corpus: list[list[list[str]]]) -> None",
     "Add documents to a fitted model"),
]


def fitted(name, corpus=None, **params):
    m = getattr(qr, name)()
    m.set_model(corpus if corpus is not None else (FIELDS if name == "BM25F" else CORPUS), **params)
    return m


# ------------------------------------------------------------------ classes

def test_module_exports_the_nine_classes_the_analyzer_and_the_index():
    assert qr.__all__ == CLASS_NAMES + ["FormatError", "load", "Analyzer", "Index"]
    assert all(hasattr(qr, n) for n in qr.__all__)
    assert set(CLASS_NAMES) <= {n for n in dir(qr) if not n.startswith("_")}


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_class_identity_and_base(name):
    cls = getattr(qr, name)
    assert cls.__module__ == "quillrank"
    assert cls.__qualname__ == name
    assert cls.__doc__ is None
    if name == "Base":
        assert not any(getattr(qr, n) in cls.__mro__[1:] for n in CLASS_NAMES)
    else:
        assert cls.__bases__ == (qr.Base,)


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_members_registered_in_order(name):
    cls = getattr(qr, name)
    own = [n for n in vars(cls) if not n.startswith("_")]
    assert own == MEMBERS[name]
    assert "__init__" in vars(cls)
    # the attributes are the registered names after the last method, all writable
    properties = [n for n in own if isinstance(vars(cls)[n], property)]
    assert properties == own[len(own) - len(properties):]
    assert properties == ATTRIBUTES[name]
    assert all(vars(cls)[n].fset is not None for n in properties)
    # everything of Base that the class does not replace is inherited
    for member in MEMBERS["Base"]:
        assert hasattr(cls, member)


@pytest.mark.parametrize("name, method, signature, text", DOCSTRINGS,
                         ids=[f"{r[0]}.{r[1]}" for r in DOCSTRINGS])
def test_docstrings(name, method, signature, text):
    doc = vars(getattr(qr, name))[method].__doc__
    assert doc.rstrip("\n") == f"{method}{signature}\n\n{text}"


def test_file_format_names():
    assert issubclass(qr.FormatError, ValueError) and qr.FormatError.__module__ == "quillrank"
    assert qr.load.__doc__.rstrip("\n") == (
        "load(path: os.PathLike, *, mmap: bool = False) -> quillrank.Base\n\n"
        "Load a model saved in the compact format; with mmap=True, map the file and score from it in place")


@pytest.mark.parametrize("name", CLASS_NAMES)
@pytest.mark.parametrize("args, kwargs", [((CORPUS,), {}), ((), {"k": 1.5}), ((1,), {})])
def test_constructors_take_no_arguments(name, args, kwargs):
    with pytest.raises(TypeError):
        getattr(qr, name)(*args, **kwargs)


def test_python_subclasses_must_call_the_base_constructor():
    class Forgets(qr.BM25):
        def __init__(self):
            pass

    class Calls(qr.BM25):
        def __init__(self):
            super().__init__()

    with pytest.raises(TypeError, match="__init__"):
        Forgets()
    m = Calls()
    m.set_model(CORPUS)
    assert_same(m.tf, fitted("BM25").tf, "tf")


# --------------------------------------------------------------- defaults

@pytest.mark.parametrize("name, call, stored", [
    ("BM25", {}, {"k": 1.5, "b": 0.75}),
    ("BM25", {"b": 0.5}, {"k": 1.5, "b": 0.5}),
    ("BM25", {"k": 2, "b": 1}, {"k": 2.0, "b": 1.0}),
    ("BM11", {}, {"k": 1.5}),
    ("BM15", {}, {"k": 1.5}),
    ("BM25L", {}, {"k": 1.5, "b": 0.75, "delta": 1.0}),
    ("BM25Plus", {"delta": 0.5}, {"k": 1.5, "b": 0.75, "delta": 0.5}),
    ("BM25T", {}, {"k": 1.5, "b": 0.75, "eps": 0.05, "max_iter": 100}),
    ("BM25T", {"max_iter": 3}, {"k": 1.5, "b": 0.75, "eps": 0.05, "max_iter": 3}),
    ("BM25F", {}, {"k": 1.5, "b": [0.75, 0.75], "w": [3.0, 1.0]}),
])
def test_set_model_defaults_and_keywords(name, call, stored):
    m = fitted(name, **call)
    for attr, value in stored.items():
        got = getattr(m, attr)
        assert got == value and type(got) is type(value), attr
    # defaults and the values given explicitly are one call
    assert snapshot(m) == snapshot(fitted(name, **stored))


# The internal listing that quillrank.distributed reads: the parameters of
# set_model in order (the order its positional arguments take) with the
# defaults it applies, also for a Python subclass.
LISTED = {
    "Base": ({}, {}), "TFIDF": ({}, {}),
    "BM25": ({"k": 1.5, "b": 0.75}, {}), "BM11": ({"k": 1.5}, {}), "BM15": ({"k": 1.5}, {}),
    "BM25L": ({"k": 1.5, "b": 0.75, "delta": 1.0}, {}), "BM25Plus": ({"k": 1.5, "b": 0.75, "delta": 1.0}, {}),
    "BM25T": ({"k": 1.5, "b": 0.75, "eps": 0.05, "max_iter": 100}, {}),
    "BM25F": ({"k": 1.5, "b": [0.75, 0.75], "w": [3.0, 1.0]}, {"b": 0.75, "w": 1.0}),
}


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_core_lists_each_class_parameters_in_order_with_defaults(name):
    cls = getattr(qr, name)
    derived = type("Derived", (cls,), {})
    defaults, per_field = LISTED[name]
    for listed_class in (cls, derived):
        listed = _core.parameters(listed_class)
        assert list(listed.items()) == list(defaults.items())
        assert [type(value) for value in listed.values()] == [type(value) for value in defaults.values()]
        assert _core.per_field_defaults(listed_class) == per_field


def test_core_lists_no_parameters_of_other_classes():
    with pytest.raises(TypeError, match="is not a quillrank model class"):
        _core.parameters(int)


def test_default_n_is_five():
    m = fitted("BM15", [["a"]] * 6)
    scores, indices = m.get_topk([["a"]])
    assert len(scores[0]) == len(indices[0]) == 5
    assert len(m.get_topk_docs([["a"]], [str(i) for i in range(6)])[0]) == 5


# ------------------------------------------------------------ conversions

class Floaty:
    def __float__(self):
        return 2.0


class Indexy:
    def __index__(self):
        return 2


def test_n_by_keyword_position_or_index_object():
    m = fitted("BM25")
    by_position = m.get_topk([["a"], ["b"]], 3)
    assert m.get_topk([["a"], ["b"]], n=3) == by_position
    assert m.get_topk(queries=[["a"], ["b"]], n=Indexy()) == m.get_topk([["a"], ["b"]], 2)
    assert isinstance(by_position, tuple) and len(by_position) == 2
    assert all(type(i) is int for i in by_position[1][0])


@pytest.mark.parametrize("corpus, k, b", [
    (tuple(tuple(d) for d in CORPUS), 1.5, 0.75),
    ([[t.encode() for t in d] for d in CORPUS], 1.5, 0.75),
    ([[bytearray(t.encode()) for t in d] for d in CORPUS], 1.5, 0.75),
    (CORPUS, Floaty(), 0.75),
], ids=["tuples", "bytes", "bytearray", "float-like k"])
def test_accepted_argument_forms(corpus, k, b):
    m = qr.BM25()
    m.set_model(corpus, k, b)
    expected = fitted("BM25", k=float(k), b=b)
    assert snapshot(m) == snapshot(expected)


class TokenSequence:
    """A sequence that is neither a list nor a tuple: read the general way."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, index):
        return self.items[index]


class Token(str):
    pass


QUERY_CORPUS = [["a", "b", "a"], ["b", "\u00e9t\u00e9"], ["c", "a", "\u65e5"], ["\u00e9t\u00e9", "c"]]
PLAIN_QUERIES = [["a", "\u00e9t\u00e9"], ["c"], [], ["\u65e5", "b", "zz"], ["a", "a"]]


# Queries as lists or tuples of str are read straight from the objects, any
# other form the general way; both must give the same queries, also when a
# batch turns out not to be plain part way through.
@pytest.mark.parametrize("queries", [
    [tuple(q) for q in PLAIN_QUERIES],
    tuple(PLAIN_QUERIES),
    [[t.encode() for t in q] for q in PLAIN_QUERIES],
    [[bytearray(t.encode()) for t in q] for q in PLAIN_QUERIES],
    [[Token(t) for t in q] for q in PLAIN_QUERIES],
    TokenSequence(PLAIN_QUERIES),
    PLAIN_QUERIES[:-1] + [TokenSequence(PLAIN_QUERIES[-1])],
    PLAIN_QUERIES[:-1] + [["a", b"a"]],
], ids=["tuples", "outer tuple", "bytes", "bytearray", "str subclass", "other outer sequence",
        "other sequence last", "bytes last"])
def test_query_forms_give_the_same_answers(queries):
    m = fitted("BM25", QUERY_CORPUS)
    assert m.get_topk(queries, 4) == m.get_topk(PLAIN_QUERIES, 4)
    assert m.get_scores(queries) == m.get_scores(PLAIN_QUERIES)
    for got, expected in zip(m.search(queries, 4, threads=2), m.search(PLAIN_QUERIES, 4, threads=2)):
        assert got.tobytes() == expected.tobytes()


@pytest.mark.parametrize("queries", [
    [["a"], ["b", None]],
    [["a"], ["\ud800"]],
    [["a"], "ab"],
    [["a"], None],
    ["ab"],
], ids=["None token", "lone surrogate", "str query", "None query", "str queries"])
def test_unconvertible_queries_are_type_errors(queries):
    m = fitted("BM25", QUERY_CORPUS)
    for call in (lambda: m.get_topk(queries, 1), lambda: m.search(queries, 1, threads=2)):
        with pytest.raises(TypeError):
            call()


@pytest.mark.parametrize("name, call", [
    ("BM25", lambda m: m.get_topk([["a"]], -1)),
    ("BM25", lambda m: m.get_topk([["a"]], 2.0)),
    ("BM25", lambda m: m.get_topk([["a"]], "2")),
    ("BM25", lambda m: m.get_topk([["a"]], 2**64)),
    ("BM25", lambda m: m.get_topk([["a"]], m=1)),
    ("BM25", lambda m: m.get_topk([["a"]], 1, 1)),
    ("BM25", lambda m: m.set_model(CORPUS, k="1.5")),
    ("BM25", lambda m: m.set_model(CORPUS, 1.5, k=1.5)),
    ("BM25", lambda m: m.set_model(CORPUS, 1.5, 0.75, 1.0)),
    ("BM25", lambda m: m.set_model()),
    ("BM25", lambda m: m.set_model("ab")),
    ("BM25", lambda m: m.set_model([["a", "b"], "ab"])),
    ("BM25", lambda m: m.set_model([["a", 1]])),
    ("BM25", lambda m: m.init([["a"], None])),
    ("BM25", lambda m: m.get_scores([["a", None]])),
    ("BM25", lambda m: m.get_scores(["a"])),
    ("BM25", lambda m: m.get_topk_docs([["a"]], [["d0"], ["d1"], ["d2"]], 1)),
    ("BM25T", lambda m: m.set_model(CORPUS, max_iter=-1)),
    ("BM25T", lambda m: m.set_model(CORPUS, max_iter=2**32)),
    ("BM25T", lambda m: m.set_model(CORPUS, max_iter=5.0)),
    ("BM25T", lambda m: m.compute_optimal_k("a", 1.5, 0.0, 0.05, -1)),
    ("BM25T", lambda m: m.set_tf(1.5, 0.75, 0.05)),
    ("BM25F", lambda m: m.set_model(FIELDS, b=0.75)),
    ("BM25F", lambda m: m.set_tf(-1, 1.5, [0.75, 0.75], [3.0, 1.0])),
    ("BM25F", lambda m: m.get_topk_docs([["x"]], [{"t": 1}, {"t": 2}], 1)),
    ("BM25F", lambda m: m.get_topk_docs([["x"]], [[("t", "x")], [("t", "y")]], 1)),
])
def test_unconvertible_arguments_are_type_errors_and_change_nothing(name, call):
    m = fitted(name)
    before = snapshot(m)
    with pytest.raises(TypeError):
        call(m)
    assert snapshot(m) == before


@pytest.mark.parametrize("name, attr, value", [
    ("BM25T", "max_iter", 2**32),
    ("BM25T", "max_iter", -1),
    ("BM25T", "max_iter", 7.0),
    ("BM25", "k", "1.5"),
    ("BM25", "k", None),
    ("BM25", "doc_n", -1),
    ("BM25", "doc_n", 3.0),
    ("BM25", "dl", [3, -1]),
    ("BM25", "dl", "31"),
    ("BM25", "idf", [("a", 1.0)]),
    ("BM25", "df", {"a": "1.0"}),
    ("BM25", "tf", {"a": 1.0}),
    ("BM25", "freq", {"a": 1}),
    ("BM25", "freq", [{"a": 1.5}]),
    ("BM25F", "b", 0.75),
    ("BM25F", "field_dl", [[1.0]]),
    ("BM25F", "total_df", [("x", 2.0)]),
])
def test_unconvertible_assignments_are_type_errors_and_keep_the_field(name, attr, value):
    m = fitted(name)
    before = snapshot(m)
    with pytest.raises(TypeError):
        setattr(m, attr, value)
    assert snapshot(m) == before


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_unknown_attributes_do_not_exist(name):
    m = getattr(qr, name)()
    with pytest.raises(AttributeError):
        m.unknown = 1
    with pytest.raises(AttributeError):
        getattr(m, "unknown")
    if name != "BM25T":
        with pytest.raises(AttributeError):
            m.max_iter = 1


def test_assignments_convert_and_replace_whole_fields():
    m = fitted("BM25T")
    m.max_iter = 2**32 - 1
    assert m.max_iter == 2**32 - 1
    m.k = 3
    assert m.k == 3.0 and type(m.k) is float
    m.dl = (4, 5)
    assert m.dl == [4, 5]

    class Table(dict):
        pass
    m.idf = Table(q=1)
    assert m.idf == {"q": 1.0} and type(m.idf) is dict and type(m.idf["q"]) is float
    m.optk_set = {"z": 2.0}
    assert m.optk_set == {"z": 2.0}
    m.freq = [{b"a": 2}]
    assert m.freq == [{"a": 2}]


@pytest.mark.parametrize("name, attr, mutate", [
    ("BM25", "idf", lambda v: v.__setitem__("a", 100.0)),
    ("BM25", "idf", lambda v: v.clear()),
    ("BM25", "tf", lambda v: v["a"].__setitem__(0, 100.0)),
    ("BM25", "freq", lambda v: v[0].__setitem__("a", 100)),
    ("BM25", "dl", lambda v: v.append(9)),
    ("BM25T", "optk_set", lambda v: v.__setitem__("a", 100.0)),
    ("BM25F", "b", lambda v: v.__setitem__(0, 100.0)),
    ("BM25F", "field_freq", lambda v: v[0][0].__setitem__("x", 100)),
    ("BM25F", "field_dl", lambda v: v[1].append(7)),
])
def test_read_attributes_are_copies(name, attr, mutate):
    m = fitted(name)
    before = snapshot(m)
    mutate(getattr(m, attr))
    assert snapshot(m) == before


def test_topk_docs_returns_equal_copies():
    m = fitted("BM25F")
    docs = [{"title": "x", "body": "x z"}, {"title": "y", "body": "y y z", "extra": ""}]
    result = m.get_topk_docs([["y"], ["x"]], docs, 2)
    assert result == [[docs[1], docs[0]], [docs[0], docs[1]]]
    result[0][0]["title"] = "changed"
    assert docs[1]["title"] == "y"
    base = fitted("BM25")
    texts = ["first doc", "second doc", "third doc"]
    assert base.get_topk_docs([["c"]], texts, 1) == [["third doc"]]
