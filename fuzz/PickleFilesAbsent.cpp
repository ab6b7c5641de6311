// The dictionary model files (save_model/load_model) are pickles written
// and read through the host interpreter, which the fuzzing executables do
// not embed. The model classes reach them only from those two calls, which
// no harness makes; this stands in for files/ModelFile.cpp so that the core
// links without Python, and fails loudly if anything does reach it.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "files/ModelFile.h"
#include "storage/TermValues.h"

namespace quillrank {

namespace {

[[noreturn]] void unreachable_without_python() {
    std::fputs("fuzzing build: a dictionary model file was reached, which needs the interpreter\n", stderr);
    std::abort();
}

}  // namespace

struct ModelWriter::Data {};
struct ModelReader::Data {};

ModelWriter::ModelWriter() { unreachable_without_python(); }
ModelWriter::~ModelWriter() = default;
template <class T>
void ModelWriter::put(const char*, const T&) {
    unreachable_without_python();
}
void ModelWriter::write(const std::string&) { unreachable_without_python(); }

ModelReader::ModelReader(const std::string&) { unreachable_without_python(); }
ModelReader::~ModelReader() = default;
template <class T>
T ModelReader::get(const char*) {
    unreachable_without_python();
}

#define QUILLRANK_FILE_VALUE(T)                            \
    template void ModelWriter::put(const char*, const T&); \
    template T ModelReader::get<T>(const char*);
QUILLRANK_MODEL_FILE_VALUES(QUILLRANK_FILE_VALUE)
#undef QUILLRANK_FILE_VALUE

}  // namespace quillrank
