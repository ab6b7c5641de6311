#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quillrank {

// Model and corpus files: one pickled dict per file, written and read through
// the host interpreter's pickle module. This is the only code below the
// binding that touches Python; the model classes see plain C++ values.
//
// Writing builds the whole dict and its dump first, then replaces the file as
// a compact file is replaced (write_file_atomically), so a failed or killed
// save never destroys an earlier good file.
// Reading unpickles with a reader that refuses every global name, so a file
// can never import or call anything; it yields only dicts, lists, tuples,
// strings, numbers and the like.
class ModelWriter {
public:
    ModelWriter();
    ~ModelWriter();
    ModelWriter(const ModelWriter&) = delete;
    ModelWriter& operator=(const ModelWriter&) = delete;

    // Converts `value` into its Python form and stores it under `key`, in call order.
    template <class T>
    void put(const char* key, const T& value);
    void write(const std::string& filepath);

private:
    struct Data;
    std::unique_ptr<Data> data_;
};

class ModelReader {
public:
    explicit ModelReader(const std::string& filepath);
    ~ModelReader();
    ModelReader(const ModelReader&) = delete;
    ModelReader& operator=(const ModelReader&) = delete;

    // The value under `key`, converted; KeyError if absent, RuntimeError if
    // it does not convert.
    template <class T>
    T get(const char* key);

private:
    struct Data;
    std::unique_ptr<Data> data_;
};

}  // namespace quillrank

// The value types put and get are instantiated for (a macro, so that a
// build without the interpreter instantiates the same ones).
#define QUILLRANK_MODEL_FILE_VALUES(VALUE) \
    VALUE(double) \
    VALUE(std::uint64_t) \
    VALUE(std::uint32_t) \
    VALUE(std::vector<double>) \
    VALUE(std::vector<std::uint64_t>) \
    VALUE(std::vector<std::vector<std::uint64_t>>) \
    VALUE(TermMap<double>) \
    VALUE(TermMap<std::vector<double>>) \
    VALUE(std::vector<TermMap<double>>) \
    VALUE(std::vector<TermMap<std::uint64_t>>) \
    VALUE(std::vector<std::vector<TermMap<std::uint64_t>>>)

namespace pybind11 {
class list;
}

namespace quillrank {

// A list of strings under the single key "corpus".
void save_corpus_file(const std::string& filepath, const std::vector<std::string>& corpus);
pybind11::list load_corpus_file(const std::string& filepath);

}  // namespace quillrank
