#include "files/ModelFile.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "files/DurableFile.h"
#include "storage/TermValues.h"

namespace py = pybind11;

namespace quillrank {

namespace {

// Runs `use(file)` on a file opened with `mode` and closes the file whether
// or not `use` succeeds, keeping the first error.
template <class Use>
void with_open_file(const py::str& path, const char* mode, Use&& use) {
    py::object file = py::module_::import("builtins").attr("open")(path, mode);
    try {
        use(file);
    } catch (...) {
        try {
            file.attr("close")();
        } catch (py::error_already_set&) {
            // The failure of `use` is the one worth reporting.
        }
        throw;
    }
    file.attr("close")();
}

// The whole dump is made before the file is touched, then written as a
// compact file is (write_file_atomically): a failed or killed save never
// destroys an earlier good file.
void write_pickle(const std::string& filepath, const py::dict& data) {
    // UnicodeDecodeError for a path that is not UTF-8, before anything is written.
    static_cast<void>(py::str(filepath));
    const py::bytes dump = py::module_::import("pickle").attr("dumps")(data);
    const std::string_view bytes = dump;
    const auto* start = reinterpret_cast<const std::uint8_t*>(bytes.data());
    write_file_atomically(filepath, ByteSpan{start, 0}, ByteSpan{start, bytes.size()});
}

void refuse_global(const py::object& module, const py::object& name) {
    py::object error = py::module_::import("pickle").attr("UnpicklingError");
    PyErr_SetObject(error.ptr(),
                    py::str("refusing to load global '{}.{}': these files hold plain data only")
                        .format(module, name)
                        .ptr());
    throw py::error_already_set();
}

// An unpickler whose every name lookup fails: without globals a pickle can
// build only builtin containers, strings and numbers, and can call nothing.
py::object restricted_unpickler(const py::module_& pickle) {
    py::module_ builtins = py::module_::import("builtins");
    py::dict members;
    members["find_class"] = builtins.attr("staticmethod")(py::cpp_function(&refuse_global));
    return builtins.attr("type")("RestrictedUnpickler", py::make_tuple(pickle.attr("Unpickler")), members);
}

py::object read_pickle(const std::string& filepath) {
    py::module_ pickle = py::module_::import("pickle");
    py::str path(filepath);
    py::object loaded;
    with_open_file(path, "rb", [&](py::object& file) { loaded = restricted_unpickler(pickle)(file).attr("load")(); });
    if (!py::isinstance<py::dict>(loaded)) {
        loaded = py::module_::import("builtins").attr("dict")(loaded);
    }
    return loaded;
}

}  // namespace

struct ModelWriter::Data {
    py::dict dict;
};

ModelWriter::ModelWriter() : data_(std::make_unique<Data>()) {}
ModelWriter::~ModelWriter() = default;

template <class T>
void ModelWriter::put(const char* key, const T& value) {
    data_->dict[key] = py::cast(value);
}

void ModelWriter::write(const std::string& filepath) {
    write_pickle(filepath, data_->dict);
}

struct ModelReader::Data {
    py::object dict;
};

ModelReader::ModelReader(const std::string& filepath) : data_(std::make_unique<Data>(Data{read_pickle(filepath)})) {}
ModelReader::~ModelReader() = default;

template <class T>
T ModelReader::get(const char* key) {
    return data_->dict[key].template cast<T>();
}

#define QUILLRANK_FILE_VALUE(T)                            \
    template void ModelWriter::put(const char*, const T&); \
    template T ModelReader::get<T>(const char*);
QUILLRANK_MODEL_FILE_VALUES(QUILLRANK_FILE_VALUE)
#undef QUILLRANK_FILE_VALUE

void save_corpus_file(const std::string& filepath, const std::vector<std::string>& corpus) {
    py::dict data;
    data["corpus"] = py::cast(corpus);
    write_pickle(filepath, data);
}

py::list load_corpus_file(const std::string& filepath) {
    py::object corpus = read_pickle(filepath)["corpus"];
    if (py::isinstance<py::list>(corpus)) {
        return py::reinterpret_borrow<py::list>(corpus);
    }
    return py::reinterpret_borrow<py::list>(py::module_::import("builtins").attr("list")(corpus));
}

}  // namespace quillrank
