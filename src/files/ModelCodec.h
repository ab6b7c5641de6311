#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "files/CompactLayout.h"
#include "files/DurableFile.h"
#include "files/GapCodedGroups.h"
#include "files/MappedModel.h"
#include "model/Base.h"

namespace quillrank {

// The compact model format: every table a model holds, as it is held (term
// ids, postings, shared exception lists), so that a model read back is
// bit for bit the one written. Layout and version rules: docs/file-format.md.
class ModelCodec {
public:
    // The sections of `model`, ready to be laid out; `class_id` receives
    // the number of the model's class.
    static SectionWriter encode(const Base& model, std::uint32_t& class_id);
    // A new model of the class the bytes name, every section verified.
    static std::unique_ptr<Base> decode(const std::uint8_t* data, std::size_t size);
    // Fills `model`, a new object, from bytes that must hold its own class.
    static void decode_into(Base& model, const std::uint8_t* data, std::size_t size);
    // Replaces every table and parameter of `model` by those the bytes
    // hold (of the model's class), or leaves it as it was on failure.
    static void reload(Base& model, const std::uint8_t* data, std::size_t size);
    // A model that scores from the mapped file.
    static std::unique_ptr<Base> map(std::shared_ptr<const MappedBytes> bytes);

private:
    using WriteOwn = void (*)(SectionWriter&, const Base&, const gap_coded::TermOrder&);
    using ReadOwn = void (*)(SectionReader&, Base&, std::size_t vocabulary_size);
    // What a mapped model needs of the class's own sections.
    using MapOwn = void (*)(SectionReader&, Base&, MappedModel&);
    // A model class in files: its number and name come from its
    // description, its own sections (after the tf group) from the functions.
    struct ModelClass {
        const std::type_info& type;
        const char* name;
        std::uint32_t number;
        std::unique_ptr<Base> (*make)();
        std::vector<double*> (*parameters)(Base&);  // the class's doubles, in file order
        WriteOwn write_own;
        ReadOwn read_own;
        MapOwn map_own;
        void (*assign)(Base& to, Base&& from);
    };
    template <class Model>
    static ModelClass row(WriteOwn write_own = nullptr, ReadOwn read_own = nullptr, MapOwn map_own = nullptr);
    // The rows by class number; a repeated or missing number is a fault of the descriptions.
    static std::vector<ModelClass> by_class_number(const std::vector<ModelClass>& listed);
    static const std::vector<ModelClass>& classes();
    static std::uint32_t class_number(const Base& model);
    static const ModelClass& class_of_file(const SectionReader& file);
    // Verifies the checksums, then fills `model` section by section.
    static void read(SectionReader& file, const ModelClass& row, Base& model);
    // The common tables after doc_n.
    static void read_tables(SectionReader& file, Base& model);
    static void write_bm25t(SectionWriter& file, const Base& model, const gap_coded::TermOrder& order);
    static void read_bm25t(SectionReader& file, Base& model, std::size_t vocabulary_size);
    static void write_bm25f(SectionWriter& file, const Base& model, const gap_coded::TermOrder& order);
    static void read_bm25f(SectionReader& file, Base& model, std::size_t vocabulary_size);
    // The optional last section: the model's text_analysis.
    static void write_text_analysis(SectionWriter& file, const Base& model);
    static void read_text_analysis(SectionReader& file, Base& model);
    static void map_bm25t(SectionReader& file, Base& model, MappedModel& mapped);
    static void map_bm25f(SectionReader& file, Base& model, MappedModel& mapped);
};

// The compact form of a model as one byte string (pickling, copies),
// written into the memory that `allocate` returns for the string's size:
// a caller that wants it in an object of its own gets it copied once.
void write_model_bytes(const Base& model, const std::function<std::uint8_t*(std::size_t)>& allocate);
// Writes the compact form atomically and durably over `path`.
void save_model_file(const Base& model, const std::string& path);
// Reads and verifies a whole compact file, or maps it (see MappedModel).
std::unique_ptr<Base> load_model_file(const std::string& path, bool mapped = false);

}  // namespace quillrank
