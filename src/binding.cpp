// The module's entry point: converts values and registers the classes. All
// arithmetic lives in the model classes.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "analysis/AnalyzedCorpus.h"
#include "analysis_binding.h"
#include "files/Checksum.h"
#include "files/CompactLayout.h"
#include "files/DurableFile.h"
#include "files/ModelCodec.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/BM11.h"
#include "model/BM15.h"
#include "model/BM25.h"
#include "model/BM25F.h"
#include "model/BM25L.h"
#include "model/BM25Plus.h"
#include "model/BM25T.h"
#include "model/Base.h"
#include "model/TfIdf.h"
#include "storage/CorpusSource.h"
#include "support/MemoryBudget.h"

namespace py = pybind11;
using namespace quillrank;

namespace {

int accepts_anything(PyObject*) {
    return 1;
}

// The subset argument of a search: any object, read by to_subset below; a
// type of its own only to name what it accepts in signatures and stubs.
class SubsetArgument : public py::object {
public:
    PYBIND11_OBJECT_DEFAULT(SubsetArgument, object, accepts_anything)
};

// The dense `tf` table as Python reads it: a dict of lists of floats.
class DenseColumns : public py::dict {
public:
    using py::dict::dict;
};

// The bytes of one token: a str (as UTF-8) or a bytes-like object, the
// types a std::string argument accepts. Runs no Python code.
bool token_bytes(PyObject* token, std::string_view& bytes) {
    Py_ssize_t size = 0;
    const char* data = nullptr;
    if (PyUnicode_Check(token) && PyUnicode_IS_COMPACT_ASCII(token)) {
        // The common case, read in place: an ASCII str is its own UTF-8.
        data = static_cast<const char*>(PyUnicode_DATA(token));
        size = PyUnicode_GET_LENGTH(token);
    } else if (PyUnicode_Check(token)) {
        data = PyUnicode_AsUTF8AndSize(token, &size);
    } else if (PyBytes_Check(token)) {
        data = PyBytes_AsString(token);
        size = PyBytes_Size(token);
    } else if (PyByteArray_Check(token)) {
        data = PyByteArray_AsString(token);
        size = PyByteArray_Size(token);
    }
    if (data == nullptr) {
        PyErr_Clear();  // a str that does not encode (lone surrogates) is refused like any other type
        return false;
    }
    bytes = std::string_view(data, static_cast<std::size_t>(size));
    return true;
}

// A corpus argument as its caller gave it: its documents, each held as a
// list or tuple, whose tokens intern_corpus reads with the interpreter lock
// taken back for each run of documents. Other Python threads run between
// the runs, and one may change a list meanwhile: every document is read as
// it stands when its run is read, and no byte is read after the lock is let
// go (a run copies what it keeps).
class PythonCorpus : public CorpusSource {
public:
    // How many objects ahead of the one read the next is asked for.
    static constexpr Py_ssize_t prefetch_distance = 16;

    std::size_t document_count() const override { return documents.size(); }
    std::uint64_t expected_token_count() const override { return token_total; }

    void hold(const std::function<void()>& read) const override {
        py::gil_scoped_acquire held;
        read();
    }

    // Asked for document by document as a run is marked out: the list
    // objects lie scattered, so each is asked for a few documents ahead.
    std::uint64_t token_count(std::size_t document) const override {
        if (document + prefetch_distance < documents.size()) {
            __builtin_prefetch(documents[document + prefetch_distance].ptr());
        }
        return static_cast<std::uint64_t>(PySequence_Fast_GET_SIZE(documents[document].ptr()));
    }

    // A short ASCII str is read in place with plain loads, which needs no
    // lock as long as no Python code runs; the thread that holds the lock
    // reads the others (bytes-like objects, other str).
    void read_records(std::size_t document, TokenBytes* records,
                      const std::function<void(std::size_t)>& leave) const override {
        PyObject** items = PySequence_Fast_ITEMS(documents[document].ptr());
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(documents[document].ptr());
        // The token objects lie scattered in memory: each is asked for a
        // few tokens before it is read, so that the misses overlap, and so
        // are the first tokens of the next document and the list of items
        // of the one after, so that a document's start overlaps them too.
        for (Py_ssize_t index = 0; index < std::min(prefetch_distance, count); ++index) {
            __builtin_prefetch(items[index]);
        }
        if (document + 2 < documents.size()) {
            __builtin_prefetch(PySequence_Fast_ITEMS(documents[document + 2].ptr()));
        }
        if (document + 1 < documents.size()) {
            PyObject* next = documents[document + 1].ptr();
            PyObject** next_items = PySequence_Fast_ITEMS(next);
            for (Py_ssize_t index = 0; index < std::min(prefetch_distance, PySequence_Fast_GET_SIZE(next)); ++index) {
                __builtin_prefetch(next_items[index]);
            }
        }
        for (Py_ssize_t index = 0; index < count; ++index) {
            if (index + prefetch_distance < count) {
                __builtin_prefetch(items[index + prefetch_distance]);
            }
            PyObject* token = items[index];
            if (PyUnicode_CheckExact(token) && PyUnicode_IS_COMPACT_ASCII(token) &&
                static_cast<std::size_t>(PyUnicode_GET_LENGTH(token)) <= TokenBytes::held_inside) {
                records[index].set(static_cast<const char*>(PyUnicode_DATA(token)),
                                   static_cast<std::size_t>(PyUnicode_GET_LENGTH(token)));
            } else {
                leave(static_cast<std::size_t>(index));
            }
        }
    }

    std::string_view token(std::size_t document, std::size_t index) const override {
        std::string_view bytes;
        if (!token_bytes(PySequence_Fast_ITEMS(documents[document].ptr())[index], bytes)) {
            // Found only now that the call reads it, and refused as an
            // argument that does not convert: this error makes pybind11
            // raise its TypeError naming the signatures it accepts.
            throw py::reference_cast_error();
        }
        return bytes;
    }

    // Drops the documents once their tokens are interned: the fit that
    // follows would otherwise hold a reference and a word per document
    // beside its own tables, on pages it touches only for that.
    void let_go() {
        py::gil_scoped_acquire held;
        std::vector<py::object>().swap(documents);
    }

    std::vector<py::object> documents;
    std::uint64_t token_total = 0;
};

// A Python list of `values`, each object owned from the moment it exists:
// running out of memory part way releases everything made so far and
// raises MemoryError (pybind11's own conversion reports it as a TypeError
// or RuntimeError).
template <class Value>
py::object owned_list(const std::vector<Value>& values) {
    py::object converted = py::reinterpret_steal<py::object>(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!converted) {
        throw py::error_already_set();
    }
    for (std::size_t index = 0; index < values.size(); ++index) {
        PyObject* value =
            py::detail::make_caster<Value>::cast(values[index], py::return_value_policy::copy, {}).ptr();
        if (value == nullptr) {
            throw py::error_already_set();
        }
        PyList_SET_ITEM(converted.ptr(), static_cast<Py_ssize_t>(index), value);
    }
    return converted;
}

}  // namespace

namespace pybind11::detail {

template <>
struct handle_type_name<DenseColumns> {
    static constexpr auto name = const_name("dict[str, list[float]]");
};

template <>
struct handle_type_name<SubsetArgument> {
    static constexpr auto name =
        const_name("numpy.typing.NDArray[numpy.integer[typing.Any]] | numpy.typing.NDArray[numpy.bool_] | "
                   "collections.abc.Sequence[int] | None");
};

// A corpus arrives as any sequence (not str or bytes) of such sequences of
// tokens, each a str (taken as UTF-8) or a bytes-like object, exactly as a
// list[list[str]] argument would. Converting it only holds its documents;
// the call reads their tokens.
template <>
struct type_caster<PythonCorpus> {
    PYBIND11_TYPE_CASTER(PythonCorpus, const_name("list[list[str]]"));

    bool load(handle source, bool) {
        if (!is_token_list(source)) {
            return false;
        }
        value.documents.clear();
        if (!hold_plain(source.ptr(), value.documents) && !hold_documents(source, value.documents)) {
            return false;
        }
        value.token_total = 0;
        for (std::size_t index = 0; index < value.documents.size(); ++index) {
            if (index + PythonCorpus::prefetch_distance < value.documents.size()) {
                __builtin_prefetch(value.documents[index + PythonCorpus::prefetch_distance].ptr());
            }
            value.token_total += static_cast<std::uint64_t>(PySequence_Fast_GET_SIZE(value.documents[index].ptr()));
        }
        return true;
    }

private:
    // A list or tuple of lists and tuples, the common shape, is taken as it
    // stands: its documents are held as they are. Fills `documents` when
    // the corpus has that shape.
    static bool hold_plain(PyObject* source, std::vector<object>& documents) {
        if (!PyList_CheckExact(source) && !PyTuple_CheckExact(source)) {
            return false;
        }
        PyObject** items = PySequence_Fast_ITEMS(source);
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(source);
        documents.reserve(static_cast<std::size_t>(count));
        // The documents lie scattered in memory: each is asked for a few
        // documents before it is read, so that the misses overlap.
        for (Py_ssize_t index = 0; index < count; ++index) {
            if (index + PythonCorpus::prefetch_distance < count) {
                __builtin_prefetch(items[index + PythonCorpus::prefetch_distance]);
            }
            PyObject* document = items[index];
            if (!PyList_CheckExact(document) && !PyTuple_CheckExact(document)) {
                documents.clear();
                return false;
            }
            documents.push_back(reinterpret_borrow<object>(document));
        }
        return true;
    }

    // Any other corpus: fills `documents` with every document as a plain
    // list or tuple. Reading a document that is not a plain list or tuple
    // runs its own Python code (__len__, __iter__), which may change or
    // free the caller's corpus, documents or tokens; such a document is read
    // into a tuple of our own here, and so are the plain lists before it, as
    // they stand when it is reached.
    static bool hold_documents(handle source, std::vector<object>& documents) {
        object outer = reinterpret_steal<object>(PySequence_Tuple(source.ptr()));
        if (!outer) {
            PyErr_Clear();
            return false;
        }
        const Py_ssize_t count = PyTuple_GET_SIZE(outer.ptr());
        documents.reserve(static_cast<std::size_t>(count));
        std::size_t settled = 0;  // documents before this one no code can change
        for (Py_ssize_t index = 0; index < count; ++index) {
            PyObject* document = PyTuple_GET_ITEM(outer.ptr(), index);
            if (PyList_CheckExact(document) || PyTuple_CheckExact(document)) {
                documents.push_back(reinterpret_borrow<object>(document));
                continue;
            }
            if (!is_token_list(document)) {
                return false;
            }
            for (; settled < documents.size(); ++settled) {
                if (PyList_CheckExact(documents[settled].ptr())) {
                    documents[settled] = reinterpret_steal<object>(PyList_AsTuple(documents[settled].ptr()));
                    if (!documents[settled]) {
                        PyErr_Clear();
                        return false;
                    }
                }
            }
            documents.push_back(reinterpret_steal<object>(PySequence_Tuple(document)));
            settled = documents.size();
            if (!documents.back()) {
                PyErr_Clear();
                return false;
            }
        }
        return true;
    }

    static bool is_token_list(handle candidate) {
        return isinstance<sequence>(candidate) && !isinstance<str>(candidate) && !isinstance<bytes>(candidate);
    }
};

// Queries come with every call, and a call that answers one short query
// converts it while holding the interpreter lock, which a second Python
// thread then waits for. A list or tuple of lists or tuples of tokens, the
// common shape, is read here straight from the objects; the next query's
// tokens are asked for before they are read, so that the cache misses on
// token objects overlap. Any other shape takes pybind11's general path,
// which accepts the same tokens and gives the same queries.
template <>
struct type_caster<Queries> : list_caster<Queries, Document> {
    bool load(handle source, bool convert) {
        if (load_plain(source.ptr())) {
            return true;
        }
        return list_caster<Queries, Document>::load(source, convert);
    }

private:
    // Only reads list, tuple, str and bytes-like objects and runs no Python
    // code, so nothing can change them while they are read.
    bool load_plain(PyObject* source) {
        if (!is_plain_sequence(source)) {
            return false;
        }
        PyObject** queries = PySequence_Fast_ITEMS(source);
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(source);
        value.clear();
        value.reserve(static_cast<std::size_t>(count));
        if (count > 0) {
            prefetch_tokens(queries[0]);
        }
        for (Py_ssize_t index = 0; index < count; ++index) {
            if (index + 2 < count) {
                __builtin_prefetch(queries[index + 2]);
            }
            if (index + 1 < count) {
                prefetch_tokens(queries[index + 1]);
            }
            if (!read_query(queries[index], value.emplace_back())) {
                return false;
            }
        }
        return true;
    }

    static bool is_plain_sequence(PyObject* candidate) {
        return PyList_CheckExact(candidate) || PyTuple_CheckExact(candidate);
    }

    static void prefetch_tokens(PyObject* query) {
        if (!is_plain_sequence(query)) {
            return;
        }
        PyObject** tokens = PySequence_Fast_ITEMS(query);
        for (Py_ssize_t index = 0; index < PySequence_Fast_GET_SIZE(query); ++index) {
            __builtin_prefetch(tokens[index]);
        }
    }

    static bool read_query(PyObject* query, Document& tokens) {
        if (!is_plain_sequence(query)) {
            return false;
        }
        PyObject** items = PySequence_Fast_ITEMS(query);
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(query);
        tokens.reserve(static_cast<std::size_t>(count));
        for (Py_ssize_t index = 0; index < count; ++index) {
            std::string_view bytes;
            if (!token_bytes(items[index], bytes)) {
                return false;
            }
            tokens.emplace_back(bytes);
        }
        return true;
    }
};

// Results of lists of lists (scores, rankings, picked documents) convert
// as owned_list does: out of memory part way is a MemoryError.
template <class Value>
struct type_caster<std::vector<std::vector<Value>>>
    : list_caster<std::vector<std::vector<Value>>, std::vector<Value>> {
    static handle cast(const std::vector<std::vector<Value>>& rows, return_value_policy, handle) {
        object converted = reinterpret_steal<object>(PyList_New(static_cast<Py_ssize_t>(rows.size())));
        if (!converted) {
            throw error_already_set();
        }
        for (std::size_t index = 0; index < rows.size(); ++index) {
            PyList_SET_ITEM(converted.ptr(), static_cast<Py_ssize_t>(index), owned_list(rows[index]).release().ptr());
        }
        return converted.release();
    }
};

// A field model's document is a dict of str to str that comes back in the
// key order the caller gave it.
template <>
struct type_caster<FieldDocument> {
    PYBIND11_TYPE_CASTER(FieldDocument, const_name("dict[str, str]"));

    bool load(handle source, bool convert) {
        if (!isinstance<dict>(source)) {
            return false;
        }
        value.entries.clear();
        for (auto item : reinterpret_borrow<dict>(source)) {
            make_caster<std::string> key;
            make_caster<std::string> text;
            if (!key.load(item.first, convert) || !text.load(item.second, convert)) {
                return false;
            }
            value.entries.emplace_back(cast_op<std::string&&>(std::move(key)), cast_op<std::string&&>(std::move(text)));
        }
        return true;
    }

    static handle cast(const FieldDocument& document, return_value_policy policy, handle parent) {
        dict converted;
        for (const auto& [key, text] : document.entries) {
            converted[reinterpret_steal<object>(make_caster<std::string>::cast(key, policy, parent))] =
                reinterpret_steal<object>(make_caster<std::string>::cast(text, policy, parent));
        }
        return converted.release();
    }
};

}  // namespace pybind11::detail

namespace {

// Locking (docs/threads.md). Each call that reads a model holds its read
// lock, each call that changes it its write lock. A model lock is only ever
// waited for with the interpreter lock released, while a holder of a model
// lock may take the interpreter lock (the file operations do): one order,
// so no deadlock. Scoring runs entirely without the interpreter lock.

// A const operation, run without the interpreter lock under the read lock.
template <class Model, class Result, class... Args>
auto reading(Result (Model::*operation)(Args...) const) {
    return [operation](const Model& model, Args... args) -> Result {
        py::gil_scoped_release released;
        const auto guard = model.reading();
        return (model.*operation)(std::forward<Args>(args)...);
    };
}

// How a change receives each parameter from Python: as pybind11 converts
// it, except a corpus, which arrives as the caller's documents and is read
// (interned) by the call itself.
template <class Parameter>
struct Received {
    using type = Parameter;
    using ready_type = Parameter&&;
    static Parameter&& ready(Parameter&& value) { return std::forward<Parameter>(value); }
};

template <>
struct Received<const Corpus&> {
    using type = PythonCorpus&;
    using ready_type = Corpus;
    static Corpus ready(PythonCorpus& source) {
        Corpus corpus = intern_corpus(source);
        source.let_go();
        return corpus;
    }
};

template <>
struct Received<const FieldCorpus&> {
    using type = std::vector<PythonCorpus>&;
    using ready_type = FieldCorpus;
    static FieldCorpus ready(std::vector<PythonCorpus>& fields) {
        FieldCorpus corpus;
        corpus.reserve(fields.size());
        for (PythonCorpus& field : fields) {
            corpus.push_back(Received<const Corpus&>::ready(field));
        }
        return corpus;
    }
};

// A change, run without the interpreter lock under the write lock. Its
// corpora are read first, and without the write lock: they are not the
// model's, and queries of the model go on meanwhile.
template <class Model, class Result, class... Args>
auto writing(Result (Model::*operation)(Args...)) {
    return [operation](Model& model, typename Received<Args>::type... args) -> Result {
        py::gil_scoped_release released;
        std::tuple<typename Received<Args>::ready_type...> ready(
            Received<Args>::ready(std::forward<typename Received<Args>::type>(args))...);
        const auto guard = model.writing();
        return std::apply(
            [&](auto&&... values) -> Result {
                return (model.*operation)(std::forward<decltype(values)>(values)...);
            },
            std::move(ready));
    };
}

// A const operation that reads tables no query reads: a mapped model
// loads its file first.
template <class Model, class Result, class... Args>
auto reading_tables(Result (Model::*operation)(Args...) const) {
    return [operation](Model& model, Args... args) -> Result {
        py::gil_scoped_release released;
        const auto guard = model.reading_tables();
        return (model.*operation)(std::forward<Args>(args)...);
    };
}

template <class Model>
auto read_lock(const Model& model) {
    py::gil_scoped_release released;
    return model.reading();
}

template <class Model>
auto write_lock(Model& model) {
    py::gil_scoped_release released;
    return model.writing();
}

// save_model: reads the model, and needs the interpreter to write the file.
template <class Model>
auto saving(void (Model::*operation)(const std::string&)) {
    return [operation](Model& model, const std::string& filepath) {
        const auto guard = [&] {
            py::gil_scoped_release released;
            return model.reading_tables();
        }();
        (model.*operation)(filepath);
    };
}

// load_model: changes the model, and needs the interpreter to read the file.
template <class Model>
auto loading(void (Model::*operation)(const std::string&)) {
    return [operation](Model& model, const std::string& filepath) {
        const auto guard = write_lock(model);
        (model.*operation)(filepath);
    };
}

// A plain field as a read-write attribute under the model's lock.
template <class Model, class T>
auto field_getter(T Model::*field) {
    return [field](const Model& model) -> T {
        py::gil_scoped_release released;
        const auto guard = model.reading();
        return model.*field;
    };
}

// A table held in a plain field, which a mapped model loads first.
template <class Model, class T>
auto table_getter(T Model::*field) {
    return [field](Model& model) -> T {
        py::gil_scoped_release released;
        const auto guard = model.reading_tables();
        return model.*field;
    };
}

template <class Model, class T>
auto field_setter(T Model::*field) {
    return [field](Model& model, const T& value) {
        py::gil_scoped_release released;
        const auto guard = model.writing();
        model.*field = value;
    };
}

// A table held in a plain field: assigning it by hand leaves statistics
// that add and delete cannot trust.
template <class Model, class T>
auto table_setter(T Model::*field) {
    return [field](Model& model, const T& value) {
        py::gil_scoped_release released;
        const auto guard = model.writing();
        model.*field = value;
        model.forget_fit();
    };
}

// The documents a search ranks: None for all, else anything numpy reads as
// a one-dimensional array of indices or of one bool per document.
Subset to_subset(const py::object& subset) {
    Subset chosen;
    if (subset.is_none()) {
        return chosen;
    }
    const py::array array = py::module_::import("numpy").attr("asarray")(subset);
    if (array.ndim() != 1) {
        throw py::value_error("subset must be one-dimensional, not of " + std::to_string(array.ndim()) +
                              " dimensions");
    }
    const char kind = array.dtype().kind();
    if (kind == 'b') {
        chosen.kind = Subset::Kind::mask;
        const auto flags = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(array);
        chosen.mask.assign(flags.data(), flags.data() + flags.size());
        return chosen;
    }
    chosen.kind = Subset::Kind::indices;
    if (array.size() == 0) {
        return chosen;
    }
    if (kind == 'i') {
        const auto indices = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(array);
        chosen.indices.reserve(static_cast<std::size_t>(indices.size()));
        for (py::ssize_t i = 0; i < indices.size(); ++i) {
            if (indices.data()[i] < 0) {
                throw py::index_error("subset index " + std::to_string(indices.data()[i]) + " is out of range");
            }
            chosen.indices.push_back(static_cast<std::uint64_t>(indices.data()[i]));
        }
        return chosen;
    }
    if (kind == 'u') {
        const auto indices = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>::ensure(array);
        chosen.indices.assign(indices.data(), indices.data() + indices.size());
        for (std::uint64_t index : chosen.indices) {
            // results carry int64 indices
            if (index > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                throw py::index_error("subset index " + std::to_string(index) + " is out of range");
            }
        }
        return chosen;
    }
    throw py::type_error("subset must hold document indices or one bool per document, not " +
                         py::str(array.dtype()).cast<std::string>());
}

// The dense `tf` table as a dict of lists, each object owned from the
// moment it exists (owned_list): running out of memory part way (a column
// of many documents) releases everything made so far and raises MemoryError.
DenseColumns to_dense_columns(const TermMap<std::vector<double>>& table) {
    DenseColumns converted;
    for (const auto& [token, column] : table) {
        const py::object key =
            py::reinterpret_steal<py::object>(py::detail::make_caster<std::string>::cast(token, {}, {}));
        const py::object values = owned_list(column);
        if (PyDict_SetItem(converted.ptr(), key.ptr(), values.ptr()) != 0) {
            throw py::error_already_set();
        }
    }
    return converted;
}

// A matrix handed to numpy without a copy: the array owns the buffer.
template <class T>
py::array_t<T> to_array(Matrix<T>&& matrix) {
    T* values = matrix.values.get();
    py::capsule owner(values, [](void* held) { delete[] static_cast<T*>(held); });
    matrix.values.release();
    return py::array_t<T>({static_cast<py::ssize_t>(matrix.rows), static_cast<py::ssize_t>(matrix.columns)}, values,
                          owner);
}

using Parameters = std::vector<std::pair<const char*, py::object>>;

// "BM25(k=1.5, b=0.75, doc_n=3, tokens=3)": the class a Python subclass gives
// itself, the parameters as Python spells them, and the fitted size.
// Called under the model's read lock.
std::string describe(py::handle self, const Parameters& parameters) {
    const Base& model = self.cast<const Base&>();
    std::string text = py::str(py::type::handle_of(self).attr("__name__")).cast<std::string>() + "(";
    for (const auto& [name, value] : parameters) {
        text += std::string(name) + "=" + py::repr(value).cast<std::string>() + ", ";
    }
    return text + "doc_n=" + std::to_string(model.doc_n) + ", tokens=" + std::to_string(model.token_count()) + ")";
}

// Pickling, copy and deepcopy go through the compact bytes. The instance
// dictionary of a Python subclass travels beside them.
template <class Model, class Class>
void add_pickling(Class& cls) {
    cls.def(py::pickle(
        [](py::handle self) {
            const Base& model = self.cast<const Base&>();
            py::bytes bytes;
            {
                const auto guard = read_lock(model);
                // Written into the bytes object itself: a file's worth of
                // memory is not copied a second time.
                write_model_bytes(model, [&bytes](std::size_t size) {
                    PyObject* made = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
                    if (made == nullptr) {
                        throw py::error_already_set();
                    }
                    bytes = py::reinterpret_steal<py::bytes>(made);
                    return reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(made));
                });
            }
            py::object state = py::none();
            if (py::hasattr(self, "__dict__")) {
                state = self.attr("__dict__");
            }
            return py::make_tuple(bytes, state);
        },
        [](const py::tuple& state) {
            if (state.size() != 2 || !py::isinstance<py::bytes>(state[0])) {
                throw FormatError("a pickled model is a pair of its compact bytes and its instance dictionary");
            }
            const std::string_view bytes = state[0].cast<std::string_view>();
            Model model;
            ModelCodec::decode_into(model, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            py::dict attributes = state[1].is_none() ? py::dict() : state[1].cast<py::dict>();
            return std::make_pair(std::move(model), attributes);
        }));
}

// What quillrank._core.parameters and per_field_defaults answer for a
// registered class.
struct ParameterListing {
    PyObject* type;
    py::dict (*defaults)();
    py::dict (*per_field)();
};

std::vector<ParameterListing>& parameter_listings() {
    static std::vector<ParameterListing> listings;
    return listings;
}

template <class Model>
py::dict parameter_defaults() {
    py::dict listed;
    for_each_parameter<Model>(
        [&](const auto& parameter) { listed[parameter.name] = py::cast(parameter.default_value); });
    return listed;
}

template <class Model>
py::dict per_field_defaults() {
    py::dict listed;
    for_each_parameter<Model>([&](const auto& parameter) {
        if constexpr (std::decay_t<decltype(parameter)>::per_field) {
            listed[parameter.name] = parameter.further;
        }
    });
    return listed;
}

template <class Model, class Class>
void list_parameters(const Class& cls) {
    parameter_listings().push_back({cls.ptr(), parameter_defaults<Model>, per_field_defaults<Model>});
}

// The listing of the class itself or of the nearest class it derives from.
const ParameterListing& listing_of(const py::type& model_class) {
    for (py::handle base : model_class.attr("__mro__")) {
        for (const ParameterListing& listing : parameter_listings()) {
            if (listing.type == base.ptr()) {
                return listing;
            }
        }
    }
    throw py::type_error(py::repr(model_class).cast<std::string>() + " is not a quillrank model class");
}

// A function of a model class that answers with one part of its listing.
auto listed(py::dict (*ParameterListing::*part)()) {
    return [part](const py::type& model_class) { return (listing_of(model_class).*part)(); };
}

void register_files(py::module_& module) {
    py::register_exception<FormatError>(module, "FormatError", PyExc_ValueError);
    // pybind11 reports a Python object it could not allocate (a list, a
    // dict of a table a save writes) as a RuntimeError over the MemoryError
    // Python set: out of memory is raised as what it is.
    py::register_exception_translator([](std::exception_ptr raised) {
        try {
            if (raised) {
                std::rethrow_exception(raised);
            }
        } catch (const std::runtime_error&) {
            if (PyErr_Occurred() == nullptr || !PyErr_ExceptionMatches(PyExc_MemoryError)) {
                throw;
            }
        }
    });
    py::register_exception_translator([](std::exception_ptr raised) {
        try {
            if (raised) {
                std::rethrow_exception(raised);
            }
        } catch (const FileError& error) {
            // OSError picks the subclass (FileNotFoundError, ...) from errno.
            PyErr_SetObject(PyExc_OSError, py::make_tuple(error.error_number(), error.what(), error.path()).ptr());
        }
    });
    module.def(
        "load",
        [](const std::filesystem::path& path, bool mapped) {
            py::gil_scoped_release released;
            return load_model_file(path.string(), mapped);
        },
        py::arg("path"), py::kw_only(), py::arg("mmap") = false,
        "Load a model saved in the compact format; with mmap=True, map the file and score from it in place");
    module.def(
        "_crc32c_by_tables", [](const py::bytes& data) {
            const std::string_view bytes(data);
            return crc32c_by_tables(bytes.data(), bytes.size());
        },
        py::arg("data"), "CRC-32C by lookup tables, as where the CPU has no CRC-32C instruction; for the tests.");
    // For the tests only: the core's function, not one of the package's.
    module.attr("_crc32c_by_tables").attr("__module__") = "quillrank._core";
}

// A setting of every model, read and assigned by name: an unknown name
// raises ValueError before the model is touched.
template <class Choice>
void def_choice(py::class_<Base>& cls, const char* name, Choice (Base::*get)() const,
                void (Base::*set)(Choice), const char* (*name_of)(Choice), Choice (*named)(std::string_view)) {
    cls.def_property(
        name,
        [get, name_of](const Base& model) {
            py::gil_scoped_release released;
            const auto guard = model.reading();
            return std::string(name_of((model.*get)()));
        },
        [set, named](Base& model, const std::string& value) {
            const Choice choice = named(value);
            py::gil_scoped_release released;
            const auto guard = model.writing();
            (model.*set)(choice);
        });
}

void register_base(py::module_& module) {
    py::class_<Base> cls(module, Base::description().name);
    list_parameters<Base>(cls);
    cls
        .def(py::init<>())
        .def("init", writing(&Base::init), py::arg("corpus"), "Initialize the corpus")
        .def("set_idf", writing(&Base::set_idf), "Calculate the IDF values")
        .def("get_scores", reading(&Base::get_scores), py::arg("queries"), "Get scores for queries")
        .def("get_topk", reading(&Base::get_topk), py::arg("queries"), py::arg("n") = 5,
             "Get top-k scores and indices")
        .def("get_topk_docs", reading(&Base::get_topk_docs), py::arg("queries"), py::arg("docs"), py::arg("n") = 5,
             "Get top-k documents")
        // Corpus files hold nothing of the model: the methods only hand the path on.
        .def(
            "save_corpus",
            [](const Base&, const std::string& filepath, const std::vector<std::string>& corpus) {
                save_corpus_file(filepath, corpus);
            },
            py::arg("filepath"), py::arg("corpus"), "Save a corpus")
        .def(
            "load_corpus", [](const Base&, const std::string& filepath) { return load_corpus_file(filepath); },
            py::arg("filepath"), "Save a corpus")
        .def("set_tf", writing(&Base::set_tf), py::arg("k"), py::arg("b"), "Set term frequency values")
        .def("set_model", writing(&Base::set_model), py::arg("corpus"), py::arg("k"), py::arg("b"), "Set a model")
        .def("save_model", saving(&Base::save_model), py::arg("filepath"), "Save a model")
        .def("load_model", loading(&Base::load_model), py::arg("filepath"), "Load a model")
        .def(
            "save",
            [](const Base& model, const std::filesystem::path& path) {
                const auto guard = read_lock(model);
                save_model_file(model, path.string());
            },
            py::arg("path"), "Save the model in the compact format")
        .def(
            "search",
            [](const Base& model, const Queries& queries, std::uint64_t k, std::optional<std::uint64_t> threads,
               const SubsetArgument& subset) {
                const Subset chosen = to_subset(subset);
                SearchResult result = [&] {
                    py::gil_scoped_release released;
                    const auto guard = model.reading();
                    return model.search(queries, k, threads, chosen);
                }();
                return std::make_pair(to_array(std::move(result.scores)), to_array(std::move(result.documents)));
            },
            py::arg("queries"), py::arg("k") = 10, py::kw_only(), py::arg("threads") = py::none(),
            py::arg("subset") = py::none(),
            "Get the k best scores and document indices per query as numpy arrays, optionally among a subset")
        .def(
            "score",
            [](const Base& model, const Queries& queries, std::optional<std::uint64_t> threads) {
                Matrix<double> scores = [&] {
                    py::gil_scoped_release released;
                    const auto guard = model.reading();
                    return model.score(queries, threads);
                }();
                return to_array(std::move(scores));
            },
            py::arg("queries"), py::kw_only(), py::arg("threads") = py::none(),
            "Get scores for queries as a numpy array")
        .def("add", writing(&Base::add), py::arg("corpus"), "Add documents to a fitted model")
        .def("delete", writing(&Base::delete_documents), py::arg("indices"), "Delete documents from a fitted model")
        .def("__repr__",
             [](py::handle self) {
                 const auto guard = read_lock(self.cast<const Base&>());
                 return describe(self, {});
             })
        .def_property("doc_n", field_getter(&Base::doc_n), table_setter(&Base::doc_n))
        .def_property("avgdl", field_getter(&Base::avgdl), table_setter(&Base::avgdl))
        .def_property("dl", table_getter(&Base::dl), table_setter(&Base::dl))
        .def_property("df", reading_tables(&Base::df_table), writing(&Base::set_df_table))
        .def_property("idf", reading_tables(&Base::idf_table), writing(&Base::set_idf_table))
        .def_property(
            "tf", [](Base& model) { return to_dense_columns(reading_tables(&Base::tf_table)(model)); },
            writing(&Base::set_tf_table))
        .def_property("freq", reading_tables(&Base::freq_table), writing(&Base::set_freq_table));
    def_choice(cls, "weighting", &Base::weighting, &Base::set_weighting, weighting_name, weighting_named);
    def_choice(cls, "idf_formula", &Base::idf_formula, &Base::set_idf_formula, idf_formula_name, idf_formula_named);
    add_pickling<Base>(cls);
}

// A model class as its description gives it, up to its set_tf: the class,
// pickling and the constructor.
template <class Model>
py::class_<Model, Base> model_class(py::module_& module) {
    py::class_<Model, Base> cls(module, Model::description().name);
    list_parameters<Model>(cls);
    add_pickling<Model>(cls);
    cls.def(py::init<>());
    return cls;
}

// set_tf takes the parameters in order, without defaults, after any
// `leading` arguments of its own.
template <class Model, class... Leading>
void def_set_tf(py::class_<Model, Base>& cls, Leading... leading) {
    std::apply(
        [&](const auto&... parameter) {
            cls.def("set_tf", writing<Model>(&Model::set_tf), leading..., py::arg(parameter.name)...,
                    "Set term frequency values");
        },
        Model::description().parameters);
}

// set_model takes the corpus, then the parameters with their defaults;
// save_model and load_model follow it.
template <class Model>
void def_fitting(py::class_<Model, Base>& cls) {
    const auto& described = Model::description();
    const std::string title = described.title;
    std::apply(
        [&](const auto&... parameter) {
            cls.def("set_model", writing<Model>(&Model::set_model), py::arg("corpus"),
                    py::arg_v(parameter.name, parameter.default_value)..., ("Set a " + title + " model").c_str());
        },
        described.parameters);
    // Named with the class, so that a member of Described<Model> binds to the registered class.
    cls.def("save_model", saving<Model>(&Model::save_model), py::arg("filepath"),
            ("Save a " + title + " model").c_str())
        .def("load_model", loading<Model>(&Model::load_model), py::arg("filepath"),
             ("Load a " + title + " model").c_str());
}

// __repr__ with the parameters, then a read-write attribute per parameter.
template <class Model>
void def_parameters(py::class_<Model, Base>& cls) {
    cls.def("__repr__", [](py::handle self) {
        const Model& model = self.cast<const Model&>();
        const auto guard = read_lock(model);
        Parameters listed;
        for_each_parameter<Model>(
            [&](const auto& parameter) { listed.emplace_back(parameter.name, py::cast(model.*(parameter.field))); });
        return describe(self, listed);
    });
    for_each_parameter<Model>([&](const auto& parameter) {
        cls.def_property(parameter.name, field_getter(parameter.field), field_setter(parameter.field));
    });
}

// A class with nothing beyond its description.
template <class Model>
void register_model(py::module_& module) {
    auto cls = model_class<Model>(module);
    def_set_tf(cls);
    def_fitting(cls);
    def_parameters(cls);
}

void register_tfidf(py::module_& module) {
    auto cls = model_class<TFIDF>(module);
    def_set_tf(cls);
    cls.def("set_idf", writing(&TFIDF::set_idf), "Calculate the IDF values");
    def_fitting(cls);
    def_parameters(cls);
}

void register_bm25t(py::module_& module) {
    auto cls = model_class<BM25T>(module);
    def_set_tf(cls);
    cls.def("compute_optimal_k", reading_tables(&BM25T::compute_optimal_k), py::arg("word"), py::arg("k"),
            py::arg("sum_log_c"), py::arg("eps"), py::arg("max_iter"), "Compute the optimal k");
    def_fitting(cls);
    def_parameters(cls);
    cls.def_property("optk_set", reading_tables(&BM25T::optk_set_table), writing(&BM25T::set_optk_set_table));
}

void register_bm25f(py::module_& module) {
    auto cls = model_class<BM25F>(module);
    def_set_tf(cls, py::arg("field_n"));
    cls.def("set_idf", writing(&BM25F::set_idf), "Calculate the IDF values");
    def_fitting(cls);
    cls.def("get_topk_docs", reading(&BM25F::get_topk_docs), py::arg("queries"), py::arg("docs"), py::arg("n") = 5,
            "Get top-k documents")
        .def("add", writing(py::overload_cast<const FieldCorpus&>(&BM25F::add)), py::arg("corpus"),
             "Add documents to a fitted model");
    def_parameters(cls);
    cls.def_property("field_avgdl", table_getter(&BM25F::field_avgdl), table_setter(&BM25F::field_avgdl))
        .def_property("field_dl", table_getter(&BM25F::field_dl), table_setter(&BM25F::field_dl))
        .def_property("total_df", reading_tables(&BM25F::total_df_table), writing(&BM25F::set_total_df_table))
        .def_property("field_freq", reading_tables(&BM25F::field_freq_table), writing(&BM25F::set_field_freq_table));
}

FieldCorpus take_fields(const std::vector<AnalyzedCorpus*>& fields) {
    FieldCorpus taken;
    taken.reserve(fields.size());
    for (AnalyzedCorpus* field : fields) {
        taken.push_back(field->take());
    }
    return taken;
}

// The internal interface of quillrank.distributed (docs/distributed.md):
// what the classes' descriptions say, and the steps of a fit for a model
// that holds one shard of a corpus. Functions of the compiled module, so
// that the public classes carry nothing of it.
void register_shard_steps(py::module_& module) {
    module
        .def("parameters", listed(&ParameterListing::defaults), py::arg("model_class"),
             "The parameters of the class's set_model after the corpus, in order, with their defaults")
        .def("per_field_defaults", listed(&ParameterListing::per_field), py::arg("model_class"),
             "For each parameter with one value per field, the value with which a fit pads a shorter list")
        .def("count_fields", writing(&BM25F::count_fields), py::arg("model"), py::arg("corpus"),
             "The statistics of a field corpus without the weighting: doc_n, field_dl, field_avgdl, field_df, "
             "total_df and field_freq")
        .def("field_df", reading_tables(&BM25F::field_df_table), py::arg("model"),
             "Per field, the number of documents whose field holds each token")
        .def("set_field_df", writing(&BM25F::set_field_df_table), py::arg("model"), py::arg("field_df"),
             "Replaces field_df")
        .def("set_idf_for", writing(&Base::set_idf_for), py::arg("model"), py::arg("doc_n"),
             "The class's IDF from the counts the model holds (df, or total_df) with doc_n documents; the "
             "model's own doc_n is left as it is")
        .def("weigh_tf", writing(&Base::weigh_tf), py::arg("model"),
             "The class's tf from the model's statistics and the parameters it stores")
        .def("continue_sum_log_c", reading_tables(&BM25T::continue_sum_log_c), py::arg("model"), py::arg("b"),
             py::arg("running"),
             "The running sums of sum_log_c of the terms of the model's documents, continued over them in "
             "document order (0.0 for a term not in running)")
        .def("weigh_tf_with_sum_log_c", writing(&BM25T::weigh_tf_with_sum_log_c), py::arg("model"),
             py::arg("sum_log_c"),
             "weigh_tf with each term's sum_log_c given (0.0 for a term not in it) instead of summed over the "
             "model's own documents");
}

// A step of a model of one field on an analysed corpus, which it uses up;
// a BM25F model has fields and takes `fields_step` instead.
auto single_field_step(void (Base::*step)(const Corpus&), const char* fields_step) {
    return [step, fields_step](Base& model, AnalyzedCorpus& corpus) {
        if (dynamic_cast<BM25F*>(&model) != nullptr) {
            throw py::type_error(std::string("a BM25F model has fields: ") + fields_step);
        }
        py::gil_scoped_release released;
        const Corpus taken = corpus.take();
        const auto guard = model.writing();
        (model.*step)(taken);
    };
}

// The steps of the text front door (quillrank.Index): a model fitted and
// updated from corpora analysed in the core, and the analysis its files
// carry. Each corpus is used up by the call.
void register_text_steps(py::module_& module) {
    module
        .def("fit_analyzed", single_field_step(&Base::fit, "fit_analyzed_fields"), py::arg("model"),
             py::arg("corpus"),
            "Fits the model by the parameters it stores, as set_model does after storing them")
        .def(
            "fit_analyzed_fields",
            [](BM25F& model, std::vector<AnalyzedCorpus*> fields, double k, std::vector<double> b,
               std::vector<double> w) {
                py::gil_scoped_release released;
                const FieldCorpus taken = take_fields(fields);
                const auto guard = model.writing();
                model.set_model(taken, k, std::move(b), std::move(w));
            },
            py::arg("model"), py::arg("fields"), py::arg("k"), py::arg("b"), py::arg("w"), "BM25F.set_model")
        .def("add_analyzed", single_field_step(&Base::add, "add_analyzed_fields"), py::arg("model"),
             py::arg("corpus"), "Base.add")
        .def(
            "add_analyzed_fields",
            [](BM25F& model, std::vector<AnalyzedCorpus*> fields) {
                py::gil_scoped_release released;
                const FieldCorpus taken = take_fields(fields);
                const auto guard = model.writing();
                model.add(taken);
            },
            py::arg("model"), py::arg("fields"), "BM25F.add")
        .def(
            "text_analysis",
            [](const Base& model) {
                const auto guard = read_lock(model);
                return py::bytes(model.text_analysis);
            },
            py::arg("model"), "The description of the analysis the model's files carry (empty: none)")
        .def(
            "set_text_analysis",
            [](Base& model, const std::string& description) {
                const auto guard = write_lock(model);
                model.text_analysis = description;
            },
            py::arg("model"), py::arg("description"), "Replaces it");
}

}  // namespace

// The classes belong to the package, not to its compiled core: registered
// while the module answers to "quillrank", they carry that __module__ (so
// pickle and the signatures in docstrings name quillrank.BM25, not
// quillrank._core.BM25).
PYBIND11_MODULE(_core, module) {
    // What a value handed to Python costs beyond its C++ form, as results
    // that might not fit in memory count it: a float or int object (24 or 28
    // bytes) with its list slot; a str key and a number object with their
    // dict entry.
    set_copy_costs({32, 100});
    py::object core_name = module.attr("__name__");
    module.attr("__name__") = "quillrank";
    register_base(module);
    register_tfidf(module);
    register_model<BM25>(module);
    register_model<BM11>(module);
    register_model<BM15>(module);
    register_model<BM25L>(module);
    register_model<BM25Plus>(module);
    register_bm25t(module);
    register_bm25f(module);
    register_files(module);
    register_analysis(module);
    module.attr("__name__") = core_name;
    register_shard_steps(module);
    register_analyzed_corpus(module);
    register_text_steps(module);
}
