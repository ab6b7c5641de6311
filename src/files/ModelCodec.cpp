/*
 * Turns a model into a compact sectioned file and back, with one table row per model class
 * supplying the steps that differ between classes. Sections have no random access here: encode
 * lays them down in a fixed order, and read and map take them in that same order, so a change to
 * one order has to be made in all three. A full load verifies checksums and copies the tables out;
 * mapping takes the header values, hands the tables to a MappedModel and leaves them pending. A
 * mapped model is saved by writing its own bytes again, whereas other models are encoded afresh.
 */
#include "files/ModelCodec.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <type_traits>
#include <typeinfo>

#include "files/DurableFile.h"
#include "files/GapCodedGroups.h"
#include "files/GapCoding.h"
#include "files/MappedModel.h"
#include "files/SectionChecks.h"
#include "model/BM11.h"
#include "model/BM15.h"
#include "model/BM25.h"
#include "model/BM25F.h"
#include "model/BM25L.h"
#include "model/BM25Plus.h"
#include "model/BM25T.h"
#include "model/TfIdf.h"

namespace quillrank {

namespace {

using layout::tag;
using namespace section_checks;

// ------------------------------------------------------------ classes

// At least the bytes of the sections every class writes, so that the body
// of a file is not copied as it grows (a class's own sections may still
// make it grow). Only what is written takes memory pages.
std::size_t encoded_size_bound(const std::vector<std::uint64_t>& dl, const Vocabulary& vocabulary,
                               const DocumentTerms& freq, const WeightTable& tf) {
    constexpr std::size_t fixed_sections = 4096;
    const std::size_t terms = std::max<std::size_t>(vocabulary.size(), freq.lists().term_limit()) + 1;
    std::size_t exception_bytes = 0;
    // An exception list is counted as 8 bytes for the list plus 12 per document, 4 for the
    // document and 8 for its weight: a list of three documents adds 8 + 3 * 12 = 44.
    for (const DocumentWeights& list : tf.exception_lists()) {
        exception_bytes += 8 + list.documents.size() * (4 + 8);
    }
    // Per term: an end of its token, a start of its list, terms and values
    // of df and idf, and a column's records; per posting: a document and a
    // count in freq, a document and a weight of its own in tf; per
    // document: a length, a weight class and a weight.
    return fixed_sections + vocabulary.byte_count() + terms * (8 + 8 + 2 * (4 + 8) + 41) +
           freq.entry_count() * (max_document_bytes + max_varint_bytes) +
           tf.posting_count() * (max_document_bytes + 8) + dl.size() * (max_varint_bytes + 1 + 8) + exception_bytes;
}

// Joins the inner vectors and records where each one starts, with the total length as a last
// entry. {{5, 7}, {}, {2}} gives the flat {5, 7, 2} and starts {0, 2, 2, 3}: an empty inner vector
// shows as two equal starts. An empty input still gives starts {0}, from which read_bm25f rebuilds
// no fields.
std::vector<std::uint64_t> flatten(const std::vector<std::vector<std::uint64_t>>& nested,
                                   std::vector<std::uint64_t>& starts) {
    std::vector<std::uint64_t> flat;
    starts.assign(1, 0);
    for (const auto& inner : nested) {
        flat.insert(flat.end(), inner.begin(), inner.end());
        starts.push_back(flat.size());
    }
    return flat;
}

}  // namespace

namespace {

// Function templates such as this one let a row hold a plain function pointer that knows the
// concrete class, while the callers handle just a Base.
template <class Model>
std::unique_ptr<Base> make() {
    return std::make_unique<Model>();
}

// The parameters the header's PARM section holds: those of one double each,
// in the class's order. The others are sections of the class's own.
template <class Model>
std::vector<double*> parameters_of(Base& model) {
    std::vector<double*> doubles;
    for_each_parameter<Model>([&](const auto& parameter) {
        if constexpr (std::is_same_v<typename std::decay_t<decltype(parameter)>::Value, double>) {
            doubles.push_back(&(static_cast<Model&>(model).*(parameter.field)));
        }
    });
    // The pointers lead into the model passed in, so they are good only while it lives. Writing
    // and reading both get their order from here, which keeps each double in its place in 'PARM'.
    return doubles;
}

// Assigning through Base would move the Base part alone and leave the fields of the derived class
// behind. Both objects must really be a Model, since the casts are unchecked; reload compares
// their classes first.
template <class Model>
void assign(Base& to, Base&& from) {
    static_cast<Model&>(to) = std::move(static_cast<Model&>(from));
}

// These three fill the places of a class without sections of its own, so callers can call a row's
// functions without a null test. The reading ones take no section, which leaves the reader at the
// optional 'ANLZ'.
void write_nothing(SectionWriter&, const Base&, const gap_coded::TermOrder&) {}
void read_nothing(SectionReader&, Base&, std::size_t) {}
void map_nothing(SectionReader&, Base&, MappedModel&) {}

}  // namespace

// Builds the table entry of one class. A class either has sections of its own and passes all three
// functions, which must agree on the sections and their order, or passes none.
template <class Model>
ModelCodec::ModelClass ModelCodec::row(WriteOwn write_own, ReadOwn read_own, MapOwn map_own) {
    const auto& described = Model::description();
    return {typeid(Model),
            described.name,
            described.class_number,
            make<Model>,
            parameters_of<Model>,
            write_own ? write_own : write_nothing,
            read_own ? read_own : read_nothing,
            map_own ? map_own : map_nothing,
            assign<Model>};
}

// The table is built once, on first use, and its rows then keep their addresses. decode_into and
// reload rely on that when they compare classes by the address of a row. The order of the list
// below does not matter, because by_class_number sorts it.
const std::vector<ModelCodec::ModelClass>& ModelCodec::classes() {
    static const std::vector<ModelClass> rows = by_class_number({
        row<Base>(),
        row<TFIDF>(),
        row<BM25>(),
        row<BM11>(),
        row<BM15>(),
        row<BM25L>(),
        row<BM25Plus>(),
        row<BM25T>(write_bm25t, read_bm25t, map_bm25t),
        row<BM25F>(write_bm25f, read_bm25f, map_bm25f),
    });
    return rows;
}

// Makes a row's index equal to its class number, so that class_of_file can index the table with
// the number found in a file. Looking for each number from 0 to size - 1 finds gaps and repeats
// alike: with the numbers 0, 1, 1 or 0, 1, 3 there are three rows, and the search for 2 fails.
std::vector<ModelCodec::ModelClass> ModelCodec::by_class_number(const std::vector<ModelClass>& listed) {
    std::vector<ModelClass> rows;
    for (std::uint32_t number = 0; number < listed.size(); ++number) {
        const auto found = std::find_if(listed.begin(), listed.end(),
                                        [number](const ModelClass& row) { return row.number == number; });
        if (found == listed.end()) {
            throw std::logic_error("no model class has the number " + std::to_string(number) +
                                   ": the class numbers repeat or leave a gap");
        }
        rows.push_back(*found);
    }
    return rows;
}

// Matches the exact dynamic type. An object of a class derived from a listed one is therefore
// refused with a logic_error instead of being saved as its parent without its extra fields.
std::uint32_t ModelCodec::class_number(const Base& model) {
    const auto& rows = classes();
    for (std::uint32_t number = 0; number < rows.size(); ++number) {
        if (rows[number].type == typeid(model)) {
            return number;
        }
    }
    throw std::logic_error(std::string("no compact file format for the model class ") + typeid(model).name());
}

// The number comes from the file, so it is checked against the table before it is used as an
// index.
const ModelCodec::ModelClass& ModelCodec::class_of_file(const SectionReader& file) {
    const auto& rows = classes();
    if (file.class_id() >= rows.size()) {
        throw FormatError("the file holds a model of class number " + std::to_string(file.class_id()) +
                          ", which this quillrank does not know");
    }
    return rows[file.class_id()];
}

// A model fitted from raw text ends with a section of its own, which a model
// fitted from tokens does not have, so that its file is as it always was.
void ModelCodec::write_text_analysis(SectionWriter& file, const Base& model) {
    if (!model.text_analysis.empty()) {
        file.add(tag("ANLZ"), reinterpret_cast<const std::uint8_t*>(model.text_analysis.data()),
                 model.text_analysis.size());
    }
}

// The section is optional, so the reader looks at the next tag before taking anything. This has to
// run after the class's own sections, where write_text_analysis puts it. An empty section is
// refused because the writer leaves it out in that case.
void ModelCodec::read_text_analysis(SectionReader& file, Base& model) {
    if (!file.next_is(tag("ANLZ"))) {
        return;
    }
    const auto [bytes, size] = file.view<std::uint8_t>(tag("ANLZ"));
    if (size == 0) {
        throw FormatError("section 'ANLZ' is empty; a model without an analysis has no such section");
    }
    model.text_analysis.assign(reinterpret_cast<const char*>(bytes), size);
}

// Returns the sections without the file's head; the caller passes class_id to head() to get that
// part. The order of the calls below is the file's order, which read, MappedModel and the class's
// own functions follow.
SectionWriter ModelCodec::encode(const Base& model, std::uint32_t& class_id) {
    class_id = class_number(model);
    const ModelClass& row = classes()[class_id];
    SectionWriter file;
    // avgdl comes first and the class's own doubles after it, so a class with two such parameters
    // stores three values. Both readers demand exactly that number.
    std::vector<double> parameters{model.avgdl};
    // The const_cast is needed because the same row function hands out pointers for read to write
    // through; here the values are only copied.
    for (double* parameter : row.parameters(const_cast<Base&>(model))) {
        parameters.push_back(*parameter);
    }
    file.add(tag("PARM"), parameters);
    file.add(tag("DOCN"), &model.doc_n, 1);
    const gap_coded::TermOrder order = gap_coded::order_terms(model.vocabulary_);
    const std::size_t vocabulary_size = order.model_term.size();
    std::uint64_t form = gap_coded::form_of({model.weighting_, model.idf_formula_});
    const bool df_from_postings = gap_coded::df_follows_postings(model.df_, order, model.freq_);
    if (df_from_postings) {
        form |= gap_coded::df_from_postings;
    }
    // Without the first test, an empty vocabulary with no columns would satisfy 0 == 0 and set the
    // bit for a table that has no column at all.
    const bool column_per_term = vocabulary_size > 0 && model.tf_.column_count() == vocabulary_size;
    if (column_per_term) {
        form |= gap_coded::column_per_term;
    }
    file.add(tag("FORM"), &form, 1);
    file.reserve(encoded_size_bound(model.dl, model.vocabulary_, model.freq_, model.tf_));
    // Room is taken for the longest possible encoding of each length, and end_bytes then receives
    // the place where the numbers really ended.
    std::uint8_t* lengths = file.begin_bytes(tag("DL  "), model.dl.size() * max_varint_bytes);
    for (std::uint64_t length : model.dl) {
        lengths = put_varint(lengths, length);
    }
    file.end_bytes(lengths);
    gap_coded::write_vocabulary(file, model.vocabulary_, order);
    gap_coded::write_term_lists(file, model.freq_, order);
    // When df can be rebuilt from the postings, an empty table is written in its place. 'DF T' and
    // 'DF V' are thus still there to be taken, and the bit set in 'FORM' tells the reader how to
    // fill df.
    gap_coded::write_values(file, df_from_postings ? TermValues() : model.df_, order, "DF T", "DF V");
    gap_coded::write_values(file, model.idf_, order, "IDFT", "IDFV");
    gap_coded::write_weight_table(file, model.tf_, order, model.freq_, model.doc_n, column_per_term,
                                  model.weighting_ == TermWeighting::counts);
    row.write_own(file, model, order);
    write_text_analysis(file, model);
    return file;
}

// Checksums are verified before a value is taken. doc_n has to be set before read_tables, which
// passes it on to the weight table, and the class's own sections come after the tables because
// they need the vocabulary's size. The statistics are examined last, when the model is complete.
void ModelCodec::read(SectionReader& file, const ModelClass& row, Base& model) {
    file.verify_checksums();
    const std::vector<double*> parameters = row.parameters(model);
    const auto values = take_exactly<double>(file, tag("PARM"), parameters.size() + 1);
    model.avgdl = values[0];
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        *parameters[i] = values[i + 1];
    }
    model.doc_n = take_exactly<std::uint64_t>(file, tag("DOCN"), 1)[0];
    read_tables(file, model);
    row.read_own(file, model, model.vocabulary_.size());
    read_text_analysis(file, model);
    file.finish();
    model.trust_statistics_if_consistent();
}

namespace {

std::uint64_t read_form(SectionReader& file) {
    const std::uint64_t form = take_exactly<std::uint64_t>(file, tag("FORM"), 1)[0];
    // A bit this code does not know may change what later sections mean, so the file is refused
    // instead of the bit being ignored. If the known bits were 0x0f, a form of 0x13 would be
    // refused and the message would name 16.
    if ((form & ~gap_coded::known_form_bits) != 0) {
        throw FormatError("section 'FORM' holds the unknown bits " + std::to_string(form & ~gap_coded::known_form_bits));
    }
    return form;
}

std::vector<std::uint64_t> read_lengths(SectionReader& file) {
    const auto [bytes, size] = file.view<std::uint8_t>(tag("DL  "));
    // Sized exactly: a number ends at each byte below 0x80, and a section
    // that ends inside one fails below.
    std::vector<std::uint64_t> lengths(varints_ending_in(bytes, bytes + size));
    // The count of numbers comes from the bytes alone: 05 AC 02 holds two, as 05 and 02 are below
    // 0x80 and AC is not.
    const std::uint8_t* at = bytes;
    for (std::uint64_t& length : lengths) {
        if (!get_varint(at, bytes + size, length)) {
            throw FormatError("section 'DL  ' ends inside a number or holds one beyond 64 bits");
        }
    }
    // Catches what the loop cannot see: 05 AC counts as one number, which decodes well and leaves
    // the AC over.
    if (at != bytes + size) {
        throw FormatError("section 'DL  ' ends inside a number or holds one beyond 64 bits");
    }
    return lengths;
}

// A freq table may hold empty documents, which take no bytes of their own:
// their number is bounded by the document lengths or the file's size.
std::uint64_t document_bound(const SectionReader& file, const Base& model) {
    return std::max<std::uint64_t>(model.dl.size(), file.size());
}

}  // namespace

// Expects a model whose doc_n is already set. Each step leans on those before it: the vocabulary's
// size bounds the term tables, the lengths help to bound the documents of freq, df may be derived
// from freq, and the weight table is read against freq.
void ModelCodec::read_tables(SectionReader& file, Base& model) {
    const std::uint64_t form = read_form(file);
    const gap_coded::Settings settings = gap_coded::settings_of(form);
    model.weighting_ = settings.weighting;
    model.idf_formula_ = settings.idf_formula;
    model.dl = read_lengths(file);
    gap_coded::read_vocabulary(file, model.vocabulary_);
    // Compacted as a fit leaves it: a loaded model should not keep more than
    // the model it was saved from.
    model.vocabulary_.shrink_to_fit();
    const std::size_t vocabulary_size = model.vocabulary_.size();
    model.freq_ = gap_coded::read_term_lists(file, vocabulary_size, document_bound(file, model));
    model.df_ = gap_coded::read_values(file, vocabulary_size, "DF T", "DF V");
    // The two df sections have been taken even when df is derived, which keeps the reader in step.
    // Entries in them would contradict the bit, so they are an error and not a second source.
    if (form & gap_coded::df_from_postings) {
        if (model.df_.count() != 0) {
            throw FormatError("section 'DF T' holds terms, yet 'FORM' says that df follows the postings");
        }
        model.df_ = gap_coded::df_of_postings(model.freq_);
    }
    model.idf_ = gap_coded::read_values(file, vocabulary_size, "IDFT", "IDFV");
    model.tf_ = gap_coded::read_weight_table(file, model.freq_, vocabulary_size, model.doc_n,
                                             (form & gap_coded::column_per_term) != 0,
                                             settings.weighting == TermWeighting::counts);
}

void ModelCodec::write_bm25t(SectionWriter& file, const Base& model, const gap_coded::TermOrder& order) {
    const auto& bm25t = static_cast<const BM25T&>(model);
    const std::uint64_t max_iter = bm25t.max_iter;
    file.add(tag("MAXI"), &max_iter, 1);
    gap_coded::write_values(file, bm25t.optk_set_, order, "OPKT", "OPKV");
}

void ModelCodec::read_bm25t(SectionReader& file, Base& model, std::size_t vocabulary_size) {
    auto& bm25t = static_cast<BM25T&>(model);
    const std::uint64_t max_iter = take_exactly<std::uint64_t>(file, tag("MAXI"), 1)[0];
    // max_iter is stored in 64 bits but kept in 32. Without this test 4294967296 would be cut to 0
    // by the cast below.
    if (max_iter > std::numeric_limits<std::uint32_t>::max()) {
        throw FormatError("section 'MAXI': max_iter " + std::to_string(max_iter) + " exceeds 32 bits");
    }
    bm25t.max_iter = static_cast<std::uint32_t>(max_iter);
    bm25t.optk_set_ = gap_coded::read_values(file, vocabulary_size, "OPKT", "OPKV");
}

void ModelCodec::write_bm25f(SectionWriter& file, const Base& model, const gap_coded::TermOrder& order) {
    const auto& bm25f = static_cast<const BM25F&>(model);
    file.add(tag("FB  "), bm25f.b);
    file.add(tag("FW  "), bm25f.w);
    file.add(tag("FAVG"), bm25f.field_avgdl);
    std::vector<std::uint64_t> starts;
    const std::vector<std::uint64_t> flat = flatten(bm25f.field_dl, starts);
    file.add(tag("FDLS"), starts);
    file.add(tag("FDL "), flat);
    // The two counts tell a reader how many groups of sections follow. They are stored apart
    // because the loops below run over two vectors, and the groups themselves carry no field
    // number: their position is the field.
    const std::uint64_t field_counts[] = {bm25f.field_freq_.size(), bm25f.field_df_.size()};
    file.add(tag("FCNT"), field_counts, 2);
    for (const DocumentTerms& field : bm25f.field_freq_) {
        gap_coded::write_term_lists(file, field, order);
    }
    for (const TermValues& field : bm25f.field_df_) {
        gap_coded::write_values(file, field, order, "FDFT", "FDFV");
    }
    gap_coded::write_values(file, bm25f.total_df_, order, "TDFT", "TDFV");
}

// Needs the model's dl to be read already, since document_bound uses it for the field tables.
void ModelCodec::read_bm25f(SectionReader& file, Base& model, std::size_t vocabulary_size) {
    auto& bm25f = static_cast<BM25F&>(model);
    bm25f.b = file.take<double>(tag("FB  "));
    bm25f.w = file.take<double>(tag("FW  "));
    bm25f.field_avgdl = file.take<double>(tag("FAVG"));
    const auto starts = file.take<std::uint64_t>(tag("FDLS"));
    const auto flat = file.take<std::uint64_t>(tag("FDL "));
    // Has to come before the loop, which uses the starts as offsets into flat without a test of
    // its own. With starts {0, 2, 2, 3} the loop makes three fields, of two, no and one lengths.
    expect_starts(starts, tag("FDLS"), flat.size());
    for (std::size_t field = 0; field + 1 < starts.size(); ++field) {
        bm25f.field_dl.emplace_back(flat.begin() + starts[field], flat.begin() + starts[field + 1]);
    }
    // Every field's tables take at least one section of the file, so the
    // counts cannot exceed the sections left; reading stops at the first
    // that is missing.
    const auto field_counts = take_exactly<std::uint64_t>(file, tag("FCNT"), 2);
    for (std::uint64_t field = 0; field < field_counts[0]; ++field) {
        bm25f.field_freq_.push_back(gap_coded::read_term_lists(file, vocabulary_size, document_bound(file, model)));
    }
    for (std::uint64_t field = 0; field < field_counts[1]; ++field) {
        bm25f.field_df_.push_back(gap_coded::read_values(file, vocabulary_size, "FDFT", "FDFV"));
    }
    bm25f.total_df_ = gap_coded::read_values(file, vocabulary_size, "TDFT", "TDFV");
}

// The file itself names the class to create, so the caller needs no knowledge of it. The tables
// are copied out of data.
std::unique_ptr<Base> ModelCodec::decode(const std::uint8_t* data, std::size_t size) {
    SectionReader file(data, size);
    const ModelClass& row = class_of_file(file);
    std::unique_ptr<Base> model = row.make();
    read(file, row, *model);
    return model;
}

// For a caller that already has the object: the class must match before a section is read, because
// the row's functions cast the model unchecked.
void ModelCodec::decode_into(Base& model, const std::uint8_t* data, std::size_t size) {
    SectionReader file(data, size);
    const ModelClass& row = class_of_file(file);
    const ModelClass& expected = classes()[class_number(model)];
    if (&row != &expected) {
        throw FormatError(std::string("the bytes hold a ") + row.name + " model, not a " + expected.name);
    }
    read(file, row, model);
}

// Decodes into a separate object first, so an exception from a damaged file or a wrong class
// leaves the model as it was. The price is that old and new tables exist together until the
// assignment.
void ModelCodec::reload(Base& model, const std::uint8_t* data, std::size_t size) {
    const std::unique_ptr<Base> loaded = decode(data, size);
    const ModelClass& row = classes()[class_number(model)];
    if (&classes()[class_number(*loaded)] != &row) {
        throw FormatError(std::string("the file holds a ") + classes()[class_number(*loaded)].name +
                          " model, not a " + row.name);
    }
    // Moved, not copied: the model never holds its tables twice.
    row.assign(model, std::move(*loaded));
}

// Opens a model without reading its tables: the parameters and doc_n are copied at once, and the
// sections from 'FORM' to the weight table are walked by the MappedModel. Checksums are not
// verified here, since that would read the whole file; saving or writing the bytes does it.
std::unique_ptr<Base> ModelCodec::map(std::shared_ptr<const MappedBytes> bytes) {
    SectionReader file(bytes->data(), bytes->size());
    const ModelClass& row = class_of_file(file);
    std::unique_ptr<Base> model = row.make();
    const std::vector<double*> parameters = row.parameters(*model);
    Section<double> values;
    values.take(file, tag("PARM"));
    if (values.count != parameters.size() + 1) {
        throw FormatError("section 'PARM' holds " + std::to_string(values.count) + " elements where " +
                          std::to_string(parameters.size() + 1) + " belong");
    }
    model->avgdl = values.values[0];
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        *parameters[i] = values.values[i + 1];
    }
    Section<std::uint64_t> doc_n;
    doc_n.take(file, tag("DOCN"));
    if (doc_n.count != 1) {
        throw FormatError("section 'DOCN' holds " + std::to_string(doc_n.count) + " elements where 1 belong");
    }
    model->doc_n = doc_n.values[0];
    // The reader and the sections hold bare pointers into the mapping. Moving the shared pointer
    // into the MappedModel keeps those bytes alive for as long as the tables are pending.
    const auto mapped = std::make_shared<MappedModel>(std::move(bytes), file, model->doc_n);
    model->weighting_ = mapped->settings().weighting;
    model->idf_formula_ = mapped->settings().idf_formula;
    row.map_own(file, *model, *mapped);
    read_text_analysis(file, *model);
    file.finish();
    // Comes last, so the model receives its pending tables only once the remaining sections have
    // been walked. An exception before this point discards the model and the mapping together.
    model->await_tables(std::move(mapped));
    return model;
}

void ModelCodec::map_bm25t(SectionReader& file, Base& model, MappedModel&) {
    auto& bm25t = static_cast<BM25T&>(model);
    Section<std::uint64_t> max_iter;
    max_iter.take(file, tag("MAXI"));
    if (max_iter.count != 1) {
        throw FormatError("section 'MAXI' holds " + std::to_string(max_iter.count) + " elements where 1 belong");
    }
    if (max_iter.values[0] > std::numeric_limits<std::uint32_t>::max()) {
        throw FormatError("section 'MAXI': max_iter " + std::to_string(max_iter.values[0]) + " exceeds 32 bits");
    }
    bm25t.max_iter = static_cast<std::uint32_t>(max_iter.values[0]);
    // These two are taken to bring the reader past them, to where 'ANLZ' or the end is expected.
    // optk_set_ is not filled here.
    Section<TermId> terms;
    Section<double> values;
    terms.take(file, tag("OPKT"));
    values.take(file, tag("OPKV"));
}

void ModelCodec::map_bm25f(SectionReader& file, Base& model, MappedModel& mapped) {
    auto& bm25f = static_cast<BM25F&>(model);
    // Its parameters b and w (a value per field) are read; its field
    // tables wait for a full load, and a query needs only the number of
    // tokens, which total_df gives.
    Section<double> doubles;
    // One variable per element type is enough, because each take overwrites the last; what is
    // kept, b and w, is copied out before the next take.
    Section<std::uint64_t> integers;
    Section<TermId> terms;
    Section<std::uint8_t> bytes;
    doubles.take(file, tag("FB  "));
    bm25f.b.assign(doubles.values, doubles.values + doubles.count);
    doubles.take(file, tag("FW  "));
    bm25f.w.assign(doubles.values, doubles.values + doubles.count);
    doubles.take(file, tag("FAVG"));
    integers.take(file, tag("FDLS"));
    integers.take(file, tag("FDL "));
    Section<std::uint64_t> field_counts;
    field_counts.take(file, tag("FCNT"));
    if (field_counts.count != 2) {
        throw FormatError("section 'FCNT' holds " + std::to_string(field_counts.count) +
                          " elements where 2 belong");
    }
    // Each field takes sections of its own: a count beyond the file
    // stops at the first section missing.
    for (std::uint64_t field = 0; field < field_counts.values[0]; ++field) {
        // These four sections are the term lists of one field, which read_bm25f reads through
        // read_term_lists. The loop must take as many as that function does, or the tags that
        // follow would not match.
        integers.take(file, tag("FRQN"));
        file.offsets(tag("FRQS"));
        bytes.take(file, tag("FRQD"));
        bytes.take(file, tag("FRQC"));
    }
    for (std::uint64_t field = 0; field < field_counts.values[1]; ++field) {
        terms.take(file, tag("FDFT"));
        doubles.take(file, tag("FDFV"));
    }
    terms.take(file, tag("TDFT"));
    doubles.take(file, tag("TDFV"));
    // The terms are left out when every term has a value.
    const std::size_t counted = terms.count == 0 && doubles.count != 0 ? mapped.term_limit() : terms.count;
    if (doubles.count != counted) {
        throw FormatError("section 'TDFV' holds " + std::to_string(doubles.count) + " elements where " +
                          std::to_string(counted) + " belong");
    }
    mapped.count_tokens_of(counted);
}

// The allocator is called once, with the final size, and only after the verification or the
// encoding has succeeded, so a failure there leaves the caller with no buffer to undo.
void write_model_bytes(const Base& model, const std::function<std::uint8_t*(std::size_t)>& allocate) {
    // The cast gives null when no tables are pending, and the model is then encoded from its own
    // tables.
    if (const auto* mapped = dynamic_cast<const MappedModel*>(model.pending_tables())) {
        // A mapped model is its file: the bytes, once verified.
        const MappedBytes& bytes = mapped->bytes();
        SectionReader(bytes.data(), bytes.size()).verify_checksums();
        std::uint8_t* out = allocate(bytes.size());
        // A pointer handed to memcpy must be valid even for a length of 0, so an empty copy is
        // skipped.
        if (bytes.size() > 0) {
            std::memcpy(out, bytes.data(), bytes.size());
        }
        return;
    }
    std::uint32_t class_id = 0;
    const SectionWriter file = ModelCodec::encode(model, class_id);
    const std::vector<std::uint8_t> head = file.head(class_id);
    std::uint8_t* out = allocate(head.size() + file.body_size());
    std::memcpy(out, head.data(), head.size());
    if (file.body_size() > 0) {
        std::memcpy(out + head.size(), file.body(), file.body_size());
    }
}

void save_model_file(const Base& model, const std::string& path) {
    if (const auto* mapped = dynamic_cast<const MappedModel*>(model.pending_tables())) {
        const MappedBytes& bytes = mapped->bytes();
        SectionReader(bytes.data(), bytes.size()).verify_checksums();
        // The mapped bytes already begin with the file's head, so the head argument is an empty
        // span and the whole file goes in as the body.
        write_file_atomically(path, ByteSpan{bytes.data(), 0}, ByteSpan{bytes.data(), bytes.size()});
        return;
    }
    std::uint32_t class_id = 0;
    SectionWriter file = ModelCodec::encode(model, class_id);
    const std::vector<std::uint8_t> head = file.head(class_id);
    // Head and body are handed over as two spans, which spares joining them in a second buffer as
    // large as the file.
    write_file_atomically(path, ByteSpan{head.data(), head.size()}, ByteSpan{file.body(), file.body_size()});
}

std::unique_ptr<Base> load_model_file(const std::string& path, bool mapped) {
    if (mapped) {
        return ModelCodec::map(std::make_shared<const MappedBytes>(path));
    }
    // This buffer is gone when the function returns, so a decoded model must keep no pointer into
    // it. A mapped model does keep such pointers, and owns its mapping for that reason.
    const std::vector<std::uint8_t> bytes = read_whole_file(path);
    return ModelCodec::decode(bytes.data(), bytes.size());
}

}  // namespace quillrank
