"""quillrank.Index: a model and its analyzer, fitted and queried from raw text."""
import itertools
import json
import os
import pathlib
from collections.abc import Iterable, Iterator, Mapping, Sequence
from typing import Any, Callable, Dict, List, Optional, Tuple, Type, Union, cast

import numpy as np
import numpy.typing as npt

from quillrank import _core
from quillrank._core import BM11, BM15, BM25, BM25F, BM25L, BM25T, TFIDF, Analyzer, Base, BM25Plus

MODEL_CLASSES = (TFIDF, BM25, BM11, BM15, BM25L, BM25Plus, BM25T, BM25F)

# What a saved index holds beside its model, in the model's own file; the
# number changes when a reader of the older layout would misread it.
_DESCRIPTION_VERSION = 1

Progress = Union[None, bool, Callable[[int], Any]]
Path = Union[str, "os.PathLike[str]"]
Subset = Union[npt.NDArray[np.integer[Any]], npt.NDArray[np.bool_], Sequence[int], None]


def _model_class(model: Union[str, Type[Base]]) -> Type[Base]:
    if isinstance(model, str):
        for candidate in MODEL_CLASSES:
            if candidate.__name__ == model:
                return candidate
        raise ValueError(f"no model class is named {model!r}; the classes are "
                         f"{', '.join(cls.__name__ for cls in MODEL_CLASSES)}")
    if isinstance(model, type) and issubclass(model, MODEL_CLASSES):
        return model
    raise TypeError(f"model must be one of the model classes or its name, not {model!r}")


def _batches(items: Iterable[Any], size: int) -> Iterator[List[Any]]:
    iterator = iter(items)
    while True:
        batch = list(itertools.islice(iterator, size))
        if not batch:
            return
        yield batch


# What a file is read in at a time: lines are split from a block of bytes,
# which is decoded whole, far faster than a line at a time.
_BLOCK_BYTES = 1 << 20


def _file_lines(path: pathlib.Path) -> Iterator[Tuple[int, str]]:
    """(number, text) of each line of a UTF-8 file; only "\n" ends a line
    (a carriage return or a Unicode line separator is text of it)."""
    with open(path, "rb") as file:
        number = 0
        pending = b""
        while True:
            block = file.read(_BLOCK_BYTES)
            if not block:
                break
            block = pending + block
            last = block.rfind(b"\n")
            if last < 0:
                pending = block
                continue
            pending = block[last + 1:]
            whole = block[:last]
            try:
                text = whole.decode("utf-8")
            except UnicodeDecodeError as error:
                bad = number + whole.count(b"\n", 0, error.start) + 1
                column = error.start - (whole.rfind(b"\n", 0, error.start) + 1)
                raise ValueError(f"{path}: line {bad} is not UTF-8: {error.reason} at byte {column}") from None
            for line in text.split("\n"):
                number += 1
                yield number, line
        if pending:
            raise ValueError(f"{path}: the file ends inside line {number + 1} (no newline after it)")


def _file_documents(path: pathlib.Path, json_lines: bool, fielded: bool) -> Iterator[Any]:
    """The documents of a file, one a line; names the line of a fault. A JSON
    object is a document's fields (BM25F) or holds its text under "text"."""
    if not json_lines:
        for _, line in _file_lines(path):
            yield line
        return
    for number, line in _file_lines(path):
        try:
            value = json.loads(line)
        except json.JSONDecodeError as error:
            raise ValueError(f"{path}: line {number} is not JSON: {error.msg} at column {error.colno}") from None
        except (RecursionError, ValueError) as error:
            # The decoder's own limits on valid JSON: nesting deeper than the
            # interpreter's recursion, integers longer than int() converts.
            raise ValueError(f"{path}: line {number} is JSON that cannot be read: {error}") from None
        if isinstance(value, dict) and not fielded:
            if "text" not in value:
                raise ValueError(f"{path}: line {number} is an object without \"text\"")
            value = value["text"]
        yield value


def _field_names(fields: Sequence[str]) -> Tuple[str, ...]:
    if isinstance(fields, str) or not all(isinstance(name, str) for name in fields):
        raise TypeError("fields must be a sequence of str")
    names = tuple(fields)
    if not names or len(set(names)) != len(names):
        raise ValueError("fields must name at least one field, each once")
    return names


def _not_a_field_document(document: Any, number: int) -> TypeError:
    return TypeError(f"document {number} is {type(document).__name__}: a BM25F document is a mapping of field "
                     "name to text or a sequence of texts, one per field")


def _fields_of(document: Any, number: int) -> Tuple[str, ...]:
    """The field names a first document gives: a mapping's keys, or field0, field1, ... for a sequence."""
    if isinstance(document, Mapping):
        return _field_names(list(document))
    if isinstance(document, Sequence) and not isinstance(document, (str, bytes)):
        return _field_names([f"field{position}" for position in range(len(document))])
    raise _not_a_field_document(document, number)


def _field_columns(batch: List[Any], first: int, names: Tuple[str, ...]) -> List[List[Any]]:
    """A batch of BM25F documents as one list of texts per field; a field a
    mapping leaves out is empty."""
    columns: List[List[Any]] = [[] for _ in names]
    for offset, document in enumerate(batch):
        if isinstance(document, Mapping):
            unknown = [key for key in document if key not in names]
            if unknown:
                raise ValueError(f"document {first + offset} has the field {unknown[0]!r}, which is not one "
                                 f"of {', '.join(map(repr, names))}")
            for column, name in zip(columns, names):
                column.append(document.get(name, ""))
        elif isinstance(document, Sequence) and not isinstance(document, (str, bytes)):
            if len(document) != len(names):
                raise ValueError(f"document {first + offset} has {len(document)} fields, not {len(names)}")
            for column, text in zip(columns, document):
                column.append(text)
        else:
            raise _not_a_field_document(document, first + offset)
    return columns


class Index:
    """A ranking model with the analyzer that turns raw text into its tokens.

    ``model`` is one of the eight model classes or its name; ``parameters``
    are those of its ``set_model`` (default: the class's defaults);
    ``weighting`` and ``idf_formula`` are the settings of every model. The
    analyzer (default: ``Analyzer("english")``) analyses the documents and,
    the same way, every query; a saved or pickled index carries it. A BM25F
    index takes each document as a mapping of field name to text or as a
    sequence of texts, one per field, in the order of ``fields``.
    """

    def __init__(self, model: Union[str, Type[Base]] = "BM25", analyzer: Optional[Analyzer] = None, *,
                 weighting: str = "presence", idf_formula: str = "default",
                 fields: Optional[Sequence[str]] = None, **parameters: Any) -> None:
        model_class = _model_class(model)
        if analyzer is None:
            analyzer = Analyzer("english")
        if not isinstance(analyzer, Analyzer):
            raise TypeError(f"analyzer must be a quillrank.Analyzer, not {type(analyzer).__name__}")
        defaults = _core.parameters(model_class)
        unknown = sorted(set(parameters) - set(defaults))
        if unknown:
            raise TypeError(f"{model_class.__name__} has no parameter {', '.join(unknown)}; "
                            f"its parameters are {', '.join(defaults) or 'none'}")
        if fields is not None and not issubclass(model_class, BM25F):
            raise TypeError("fields are for BM25F only")
        self._declared_fields = None if fields is None else _field_names(fields)
        self._fields = self._declared_fields
        self._analyzer = analyzer
        self._parameters = {**defaults, **parameters}
        self._fitted = False
        # An empty model with every setting: its assignments check the values now.
        self._model = self._new_model(model_class, weighting, idf_formula)

    def _new_model(self, model_class: Type[Base], weighting: str, idf_formula: str) -> Base:
        model = model_class()
        model.weighting = weighting
        model.idf_formula = idf_formula
        if not self._is_fielded(model_class):
            for name, value in self._parameters.items():
                setattr(model, name, value)
        _core.set_text_analysis(model, self._description())
        return model

    @staticmethod
    def _is_fielded(model_class: type) -> bool:
        return issubclass(model_class, BM25F)

    def _description(self) -> str:
        described = {"version": _DESCRIPTION_VERSION, "analyzer": self._analyzer.to_dict()}
        if self._fields is not None:
            described["fields"] = list(self._fields)
        return json.dumps(described, sort_keys=True)

    # -- what it is --------------------------------------------------------

    @property
    def model(self) -> Base:
        """The underlying model, with the designed API (its tables, set_model, search on tokens)."""
        return self._model

    @property
    def analyzer(self) -> Analyzer:
        return self._analyzer

    @property
    def parameters(self) -> Dict[str, Any]:
        """The parameters of the model's fit."""
        return dict(self._parameters)

    @property
    def fields(self) -> Optional[Tuple[str, ...]]:
        """BM25F: the field names (None until a fit meets documents that name them)."""
        return self._fields

    def __len__(self) -> int:
        return int(self._model.doc_n)

    def __repr__(self) -> str:
        return f"Index({self._model!r}, {self._analyzer!r})"

    # -- fitting -----------------------------------------------------------

    def fit(self, documents: Union[Iterable[Any], "os.PathLike[str]"], *, threads: Optional[int] = None,
            batch_size: int = 10_000, progress: Progress = None, format: Optional[str] = None) -> "Index":
        """Fits the model to the documents, replacing what the index held.

        ``documents``: a list, or any iterable or generator, of texts (BM25F:
        of mappings or sequences of field texts), read ``batch_size`` at a
        time, so that only the fitted model grows with the corpus; or the
        ``pathlib.Path`` of a file of one document a line, plain text or,
        for a ``.jsonl``/``.ndjson`` file or ``format="jsonl"``, JSON (a
        string, or an object: the field texts of a BM25F document, else its
        ``"text"``). ``threads``: analysis threads (None: every core); the
        model is the same whatever the thread count and batch size.
        ``progress``: a callable given the number of documents read so far
        after each batch, or True for a tqdm bar. On any error the index is
        left as it was.
        """
        model = self._new_model(type(self._model), self._model.weighting, self._model.idf_formula)
        corpora, fields = self._read(documents, threads, batch_size, progress, format, self._declared_fields)
        if self._is_fielded(type(model)):
            parameters = self._parameters
            _core.fit_analyzed_fields(cast(BM25F, model), corpora, parameters["k"], parameters["b"], parameters["w"])
        else:
            _core.fit_analyzed(model, corpora[0])
        self._fields = fields
        _core.set_text_analysis(model, self._description())
        self._model = model
        self._fitted = True
        return self

    def add(self, documents: Union[Iterable[Any], "os.PathLike[str]"], *, threads: Optional[int] = None,
            batch_size: int = 10_000, progress: Progress = None, format: Optional[str] = None) -> "Index":
        """Appends documents (read as ``fit`` reads them), numbered after the
        others: the model then equals a fit on all documents, bit for bit.
        On any error the index is left as it was."""
        if not self._fitted:
            raise ValueError("add needs a fitted index: fit it first")
        fielded = self._is_fielded(type(self._model))
        if fielded and self._fields is None:
            # The fit met no document to name the fields, so its model has
            # none of them; a fit of these documents is the fit of them all.
            return self.fit(documents, threads=threads, batch_size=batch_size, progress=progress, format=format)
        corpora, _ = self._read(documents, threads, batch_size, progress, format, self._fields)
        if fielded:
            _core.add_analyzed_fields(cast(BM25F, self._model), corpora)
        else:
            _core.add_analyzed(self._model, corpora[0])
        return self

    def delete(self, indices: Union[Sequence[int], npt.NDArray[np.integer[Any]]]) -> "Index":
        """Removes documents by index; the others keep their order and close the gaps."""
        self._model.delete([int(index) for index in indices])
        return self

    def _read(self, documents: Any, threads: Optional[int], batch_size: int, progress: Progress,
              format: Optional[str], fields: Optional[Tuple[str, ...]]
              ) -> Tuple[List[_core.AnalyzedCorpus], Optional[Tuple[str, ...]]]:
        """The documents analysed into one corpus (BM25F: one per field), and
        the field names: `fields`, else those of the first document."""
        if isinstance(batch_size, bool) or not isinstance(batch_size, int) or batch_size < 1:
            raise ValueError(f"batch_size must be a positive int, not {batch_size!r}")
        fielded = self._is_fielded(type(self._model))
        items, total = self._documents_of(documents, format, fielded)
        corpora: List[_core.AnalyzedCorpus] = []
        labels = ["document "]
        report, finish = self._progress(progress, total)
        try:
            read = 0
            for batch in _batches(items, batch_size):
                columns = [batch]
                if fielded:
                    if fields is None:
                        fields = _fields_of(batch[0], read)
                    columns = _field_columns(batch, read, fields)
                    labels = [f"field {name!r} of document " for name in fields]
                if not corpora:
                    corpora = [_core.AnalyzedCorpus(self._analyzer) for _ in columns]
                for corpus, column, label in zip(corpora, columns, labels):
                    corpus.add(column, threads=threads, label=label)
                read += len(batch)
                report(read)
        finally:
            finish()
        if not corpora:
            count = len(fields) if fielded and fields is not None else 1
            corpora = [_core.AnalyzedCorpus(self._analyzer) for _ in range(count)]
        return corpora, fields

    @staticmethod
    def _documents_of(documents: Any, format: Optional[str], fielded: bool) -> Tuple[Iterable[Any], Optional[int]]:
        if format not in (None, "lines", "jsonl"):
            raise ValueError(f"format must be 'lines', 'jsonl' or None (from the file's suffix), not {format!r}")
        if isinstance(documents, (str, bytes)):
            raise TypeError("documents must be an iterable of texts or a pathlib.Path, not one "
                            f"{type(documents).__name__}: for a file, pass pathlib.Path(...)")
        if isinstance(documents, os.PathLike):
            path = pathlib.Path(documents)
            json_lines = format == "jsonl" or (format is None and path.suffix in (".jsonl", ".ndjson"))
            return _file_documents(path, json_lines, fielded), None
        if format is not None:
            raise ValueError("format is for a file's documents")
        if not isinstance(documents, Iterable):
            raise TypeError(f"documents must be an iterable of texts, not {type(documents).__name__}")
        return documents, (len(documents) if isinstance(documents, Sequence) else None)

    @staticmethod
    def _progress(progress: Progress, total: Optional[int]) -> Tuple[Callable[[int], Any], Callable[[], Any]]:
        if progress is None or progress is False:
            return (lambda read: None), (lambda: None)
        if progress is True:
            try:
                from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]
            except ImportError:
                raise ImportError("progress=True draws a tqdm bar: install tqdm, or pass a callable") from None
            bar = tqdm(total=total, unit="doc")

            def advance(read: int) -> None:
                bar.update(read - bar.n)

            return advance, bar.close
        if not callable(progress):
            raise TypeError("progress must be None, True (a tqdm bar) or a callable")
        return progress, (lambda: None)

    # -- queries -----------------------------------------------------------

    def tokenize(self, texts: Sequence[str], *, threads: Optional[int] = None) -> List[List[str]]:
        """The tokens of each text, as this index analyses documents and queries."""
        return self._analyzer.tokenize(texts, threads=threads)

    def search(self, queries: Union[str, Sequence[str]], k: int = 10, *, threads: Optional[int] = None,
               subset: Subset = None) -> Tuple[npt.NDArray[np.float64], npt.NDArray[np.int64]]:
        """The k best scores and document indices per query, as the model's
        ``search`` gives them: 2-dimensional arrays for a list of queries,
        1-dimensional for one query given as a str."""
        single = isinstance(queries, str)
        texts = [queries] if isinstance(queries, str) else list(queries)
        tokens = self._analyzer.tokenize(texts, threads=threads)
        scores, documents = self._model.search(tokens, k, threads=threads, subset=subset)
        if single:
            return scores[0], documents[0]
        return scores, documents

    # -- files and pickling ------------------------------------------------

    def save(self, path: Path) -> None:
        """Saves the model in the compact format, with the analyzer in the same file."""
        self._model.save(path)

    @classmethod
    def load(cls, path: Path, *, mmap: bool = False) -> "Index":
        """An index saved by ``save``; with mmap=True, scored from the mapped file in place."""
        return cls._of_model(_core.load(path, mmap=mmap), str(path))

    @classmethod
    def _of_model(cls, model: Base, source: str) -> "Index":
        raw = _core.text_analysis(model)
        if not raw:
            raise ValueError(f"{source} holds a model fitted from tokens, with no analyzer: "
                             "load it with quillrank.load")
        try:
            described = json.loads(raw.decode("utf-8"))
            version = described["version"]
            if version != _DESCRIPTION_VERSION:
                raise ValueError(f"{source} holds an index description of version {version}; this quillrank "
                                 f"reads version {_DESCRIPTION_VERSION}")
            analyzer = Analyzer.from_dict(described["analyzer"])
            fields = described.get("fields")
        except (KeyError, TypeError, UnicodeDecodeError, json.JSONDecodeError) as error:
            raise _core.FormatError(f"{source}: the index description is damaged ({error})") from None
        index = cls.__new__(cls)
        index._analyzer = analyzer
        index._fields = None if fields is None else tuple(fields)
        index._declared_fields = index._fields
        index._parameters = {name: getattr(model, name) for name in _core.parameters(type(model))}
        index._model = model
        index._fitted = True
        return index

    def __reduce__(self) -> Tuple[Callable[..., "Index"], Tuple[Base]]:
        return _unpickle_index, (self._model,)


def _unpickle_index(model: Base) -> Index:
    return Index._of_model(model, "a pickled index")
