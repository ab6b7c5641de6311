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
#include "files/MappedGapCodedModel.h"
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
using layout::tag_name;
using namespace section_checks;

constexpr std::uint32_t no_exceptions = WeightTable::no_exceptions;
using layout::document_weights;
using layout::explicit_weights;
// A count of 255 or more stands in its own escape entry.
constexpr std::uint8_t escaped_count = 255;


// ------------------------------------------------------------ vocabulary

void read_token_order(SectionReader& file, const Vocabulary& vocabulary) {
    const auto by_token = take_exactly<TermId>(file, tag("TOKS"), vocabulary.size());
    expect_terms(by_token, tag("TOKS"), vocabulary.size());
    // Strictly ascending tokens of distinct terms, as many as there are terms: every term once.
    for (std::size_t i = 1; i < by_token.size(); ++i) {
        if (!(vocabulary.token(by_token[i - 1]) < vocabulary.token(by_token[i]))) {
            throw FormatError("section 'TOKS' does not list the tokens in ascending order at entry " +
                              std::to_string(i));
        }
    }
}

void read_vocabulary(SectionReader& file, Vocabulary& vocabulary) {
    const auto bytes = file.take<std::uint8_t>(tag("TOKB"));
    const auto ends = file.take<std::uint64_t>(tag("TOKE"));
    std::uint64_t start = 0;
    for (std::size_t term = 0; term < ends.size(); ++term) {
        if (ends[term] < start || ends[term] > bytes.size()) {
            throw FormatError("section 'TOKE': token " + std::to_string(term) + " ends outside the token bytes");
        }
        const std::string_view token(reinterpret_cast<const char*>(bytes.data()) + start, ends[term] - start);
        if (vocabulary.intern(token) != term) {
            throw FormatError("section 'TOKB': token " + std::to_string(term) + " repeats an earlier token");
        }
        start = ends[term];
    }
    if (start != bytes.size()) {
        throw FormatError("section 'TOKB' holds bytes after its last token");
    }
    if (file.version() >= 2) {
        read_token_order(file, vocabulary);
    }
}

// ------------------------------------------------------------ term values

TermValues read_values(SectionReader& file, std::size_t vocabulary_size, const char (&terms_tag)[5],
                       const char (&values_tag)[5]) {
    const auto terms = file.take<TermId>(tag(terms_tag));
    const auto held = file.take<double>(tag(values_tag));
    expect_count(held, tag(values_tag), terms.size());
    expect_terms(terms, tag(terms_tag), vocabulary_size);
    expect_ascending(terms.data(), terms.data() + terms.size(), tag(terms_tag));
    TermValues values;
    for (std::size_t i = 0; i < terms.size(); ++i) {
        values.set(terms[i], held[i]);
    }
    return values;
}

// ------------------------------------------------------------ document terms

DocumentTerms read_document_terms(SectionReader& file, std::size_t vocabulary_size) {
    const auto starts = file.take<std::uint64_t>(tag("FRQS"));
    const auto terms = file.take<TermId>(tag("FRQT"));
    const auto counts = file.take<std::uint8_t>(tag("FRQC"));
    const auto escapes = file.take<std::uint64_t>(tag("FRQX"));
    expect_starts(starts, tag("FRQS"), terms.size());
    expect_count(counts, tag("FRQC"), terms.size());
    expect_terms(terms, tag("FRQT"), vocabulary_size);
    if (escapes.size() % 2 != 0) {
        throw FormatError("section 'FRQX' holds an odd number of elements");
    }
    // Which document last listed each term: a term listed twice in one
    // document would be two postings of one document.
    std::vector<std::uint64_t> listed_in(vocabulary_size, std::numeric_limits<std::uint64_t>::max());
    DocumentEntries freq;
    freq.reserve(starts.size() - 1, terms.size());
    std::size_t escape = 0;
    for (std::size_t document = 0; document + 1 < starts.size(); ++document) {
        for (std::uint64_t entry = starts[document]; entry < starts[document + 1]; ++entry) {
            if (listed_in[terms[entry]] == document) {
                throw FormatError("section 'FRQT': document " + std::to_string(document) + " lists term " +
                                  std::to_string(terms[entry]) + " twice");
            }
            listed_in[terms[entry]] = document;
            std::uint64_t count = counts[entry];
            if (count == escaped_count) {
                if (escape == escapes.size() || escapes[escape] != entry || escapes[escape + 1] < escaped_count) {
                    throw FormatError("section 'FRQX' lacks the escaped count of entry " + std::to_string(entry));
                }
                count = escapes[escape + 1];
                escape += 2;
            }
            freq.append_entry(terms[entry], count);
        }
        freq.end_document();
    }
    if (escape != escapes.size()) {
        throw FormatError("section 'FRQX' holds escapes of entries whose count is not escaped");
    }
    std::vector<DocumentEntries> blocks;
    blocks.push_back(std::move(freq));
    return DocumentTerms::from_documents(std::move(blocks));
}

// ------------------------------------------------------------ weight table

WeightTable read_weight_table(SectionReader& file, std::size_t vocabulary_size) {
    const auto terms = file.take<TermId>(tag("TFCT"));
    const auto fallbacks = file.take<double>(tag("TFCF"));
    const auto lengths = file.take<std::uint64_t>(tag("TFCL"));
    const auto exception_index = file.take<std::uint32_t>(tag("TFCE"));
    const auto modes = file.take<std::uint8_t>(tag("TFCW"));
    const auto starts = file.take<std::uint64_t>(tag("TFCS"));
    const auto weight_starts =
        file.version() >= 2 ? file.take<std::uint64_t>(tag("TFCP")) : std::vector<std::uint64_t>();
    const auto documents = file.take<std::uint32_t>(tag("TFPD"));
    const auto weights = file.take<double>(tag("TFPW"));
    const auto by_document = file.take<double>(tag("TFDW"));
    const auto list_starts = file.take<std::uint64_t>(tag("TFXS"));
    const auto list_documents = file.take<std::uint32_t>(tag("TFXD"));
    const auto list_weights = file.take<double>(tag("TFXW"));

    const std::size_t columns = terms.size();
    expect_terms(terms, tag("TFCT"), vocabulary_size);
    expect_ascending(terms.data(), terms.data() + columns, tag("TFCT"));
    expect_count(fallbacks, tag("TFCF"), columns);
    expect_count(lengths, tag("TFCL"), columns);
    expect_count(exception_index, tag("TFCE"), columns);
    expect_count(modes, tag("TFCW"), columns);
    expect_count(starts, tag("TFCS"), columns + 1);
    expect_starts(starts, tag("TFCS"), documents.size());
    expect_starts(list_starts, tag("TFXS"), list_documents.size());
    if (file.version() >= 2) {
        expect_count(weight_starts, tag("TFCP"), columns + 1);
        expect_starts(weight_starts, tag("TFCP"), weights.size());
    }
    expect_count(list_weights, tag("TFXW"), list_documents.size());

    WeightTable::Builder built;
    add_exception_lists(built, list_starts, list_documents, list_weights, tag("TFXD"));
    const std::size_t list_count = list_starts.size() - 1;
    built.reserve_postings(documents.size(), weights.size());
    built.share_document_weights(by_document);
    std::size_t explicit_at = 0;
    for (std::size_t column = 0; column < columns; ++column) {
        // Built only for an error: a column is read per term.
        const auto which = [column] { return "column " + std::to_string(column); };
        if (lengths[column] > std::numeric_limits<std::uint32_t>::max()) {
            throw FormatError("section 'TFCL': " + which() + " describes " + std::to_string(lengths[column]) +
                              " documents, more than can be indexed");
        }
        if (exception_index[column] != no_exceptions && exception_index[column] >= list_count) {
            throw FormatError("section 'TFCE': " + which() + " names exception list " +
                              std::to_string(exception_index[column]) + " of " + std::to_string(list_count));
        }
        if (modes[column] != explicit_weights && modes[column] != document_weights) {
            throw FormatError("section 'TFCW': " + which() + " has the unknown weight mode " +
                              std::to_string(modes[column]));
        }
        const std::uint32_t* begin = documents.data() + starts[column];
        const std::uint32_t* end = documents.data() + starts[column + 1];
        expect_ascending(begin, end, tag("TFPD"));
        if (begin != end && end[-1] >= lengths[column]) {
            throw FormatError("section 'TFPD': " + which() + " lists document " + std::to_string(end[-1]) +
                              " beyond its length " + std::to_string(lengths[column]));
        }
        if (!weight_starts.empty()) {
            const std::uint64_t own = modes[column] == explicit_weights ? starts[column + 1] - starts[column] : 0;
            if (weight_starts[column] != explicit_at || weight_starts[column + 1] - weight_starts[column] != own) {
                throw FormatError("section 'TFCP': the weights of " + which() + " are not the " +
                                  std::to_string(own) + " after those of the columns before it");
            }
        }
        const bool shared = modes[column] == document_weights;
        built.begin_column(terms[column], fallbacks[column], lengths[column], exception_index[column], shared);
        for (const std::uint32_t* document = begin; document != end; ++document) {
            if (shared) {
                if (*document >= by_document.size()) {
                    throw FormatError("section 'TFDW' holds no weight for document " + std::to_string(*document));
                }
                built.add_document(*document);
            } else {
                if (explicit_at == weights.size()) {
                    throw FormatError("section 'TFPW' holds fewer weights than the columns need");
                }
                built.add_posting(*document, weights[explicit_at++]);
            }
        }
    }
    if (explicit_at != weights.size()) {
        throw FormatError("section 'TFPW' holds more weights than the columns need");
    }
    WeightTable tf;
    tf.replace_columns(std::move(built));
    return tf;
}

// ------------------------------------------------------------ classes

// At least the bytes of the sections every class writes, so that the body
// of a file is not copied as it grows (a class's own sections may still
// make it grow). Only what is written takes memory pages.
std::size_t encoded_size_bound(const std::vector<std::uint64_t>& dl, const Vocabulary& vocabulary,
                               const DocumentTerms& freq, const WeightTable& tf) {
    constexpr std::size_t fixed_sections = 4096;
    const std::size_t terms = std::max<std::size_t>(vocabulary.size(), freq.lists().term_limit()) + 1;
    std::size_t exception_bytes = 0;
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
    return doubles;
}

template <class Model>
void assign(Base& to, const Base& from) {
    static_cast<Model&>(to) = static_cast<const Model&>(from);
}

void write_nothing(SectionWriter&, const Base&, const gap_coded::TermOrder&) {}
void read_nothing(SectionReader&, Base&, std::size_t) {}
void map_nothing(SectionReader&, Base&, MappedFile&) {}

}  // namespace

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

std::uint32_t ModelCodec::class_number(const Base& model) {
    const auto& rows = classes();
    for (std::uint32_t number = 0; number < rows.size(); ++number) {
        if (rows[number].type == typeid(model)) {
            return number;
        }
    }
    throw std::logic_error(std::string("no compact file format for the model class ") + typeid(model).name());
}

const ModelCodec::ModelClass& ModelCodec::class_of_file(const SectionReader& file) {
    const auto& rows = classes();
    if (file.class_id() >= rows.size()) {
        throw FormatError("the file holds a model of class number " + std::to_string(file.class_id()) +
                          ", which this quillrank does not know");
    }
    return rows[file.class_id()];
}

SectionWriter ModelCodec::encode(const Base& model, std::uint32_t& class_id) {
    class_id = class_number(model);
    const ModelClass& row = classes()[class_id];
    SectionWriter file;
    std::vector<double> parameters{model.avgdl};
    for (double* parameter : row.parameters(const_cast<Base&>(model))) {
        parameters.push_back(*parameter);
    }
    file.add(tag("PARM"), parameters);
    file.add(tag("DOCN"), &model.doc_n, 1);
    const gap_coded::TermOrder order = gap_coded::order_terms(model.vocabulary_);
    const std::size_t vocabulary_size = order.model_term.size();
    std::uint64_t form = 0;
    const bool df_from_postings = gap_coded::df_follows_postings(model.df_, order, model.freq_);
    if (df_from_postings) {
        form |= gap_coded::df_from_postings;
    }
    const bool column_per_term = vocabulary_size > 0 && model.tf_.column_count() == vocabulary_size;
    if (column_per_term) {
        form |= gap_coded::column_per_term;
    }
    file.add(tag("FORM"), &form, 1);
    file.reserve(encoded_size_bound(model.dl, model.vocabulary_, model.freq_, model.tf_));
    std::uint8_t* lengths = file.begin_bytes(tag("DL  "), model.dl.size() * max_varint_bytes);
    for (std::uint64_t length : model.dl) {
        lengths = put_varint(lengths, length);
    }
    file.end_bytes(lengths);
    gap_coded::write_vocabulary(file, model.vocabulary_, order);
    gap_coded::write_term_lists(file, model.freq_, order);
    gap_coded::write_values(file, df_from_postings ? TermValues() : model.df_, order, "DF T", "DF V");
    gap_coded::write_values(file, model.idf_, order, "IDFT", "IDFV");
    gap_coded::write_weight_table(file, model.tf_, order, model.freq_, model.doc_n, column_per_term);
    row.write_own(file, model, order);
    return file;
}

void ModelCodec::read(SectionReader& file, const ModelClass& row, Base& model) {
    file.verify_checksums();
    const std::vector<double*> parameters = row.parameters(model);
    const auto values = take_exactly<double>(file, tag("PARM"), parameters.size() + 1);
    model.avgdl = values[0];
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        *parameters[i] = values[i + 1];
    }
    model.doc_n = take_exactly<std::uint64_t>(file, tag("DOCN"), 1)[0];
    if (file.version() >= 3) {
        read_gap_coded_tables(file, model);
    } else {
        read_tables(file, model);
    }
    row.read_own(file, model, model.vocabulary_.size());
    file.finish();
    model.trust_statistics_if_consistent();
}

void ModelCodec::read_tables(SectionReader& file, Base& model) {
    model.dl = file.take<std::uint64_t>(tag("DL  "));
    read_vocabulary(file, model.vocabulary_);
    const std::size_t vocabulary_size = model.vocabulary_.size();
    model.freq_ = read_document_terms(file, vocabulary_size);
    model.df_ = read_values(file, vocabulary_size, "DF T", "DF V");
    model.idf_ = read_values(file, vocabulary_size, "IDFT", "IDFV");
    model.tf_ = read_weight_table(file, vocabulary_size);
}

namespace {

std::uint64_t read_form(SectionReader& file) {
    const std::uint64_t form = take_exactly<std::uint64_t>(file, tag("FORM"), 1)[0];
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
    const std::uint8_t* at = bytes;
    for (std::uint64_t& length : lengths) {
        if (!get_varint(at, bytes + size, length)) {
            throw FormatError("section 'DL  ' ends inside a number or holds one beyond 64 bits");
        }
    }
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

void ModelCodec::read_gap_coded_tables(SectionReader& file, Base& model) {
    const std::uint64_t form = read_form(file);
    model.dl = read_lengths(file);
    gap_coded::read_vocabulary(file, model.vocabulary_);
    // Compacted as a fit leaves it: a loaded model should not keep more than
    // the model it was saved from.
    model.vocabulary_.shrink_to_fit();
    const std::size_t vocabulary_size = model.vocabulary_.size();
    model.freq_ = gap_coded::read_term_lists(file, vocabulary_size, document_bound(file, model));
    model.df_ = gap_coded::read_values(file, vocabulary_size, "DF T", "DF V");
    if (form & gap_coded::df_from_postings) {
        if (model.df_.count() != 0) {
            throw FormatError("section 'DF T' holds terms, yet 'FORM' says that df follows the postings");
        }
        model.df_ = gap_coded::df_of_postings(model.freq_);
    }
    model.idf_ = gap_coded::read_values(file, vocabulary_size, "IDFT", "IDFV");
    model.tf_ = gap_coded::read_weight_table(file, model.freq_, vocabulary_size, model.doc_n,
                                             (form & gap_coded::column_per_term) != 0);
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
    if (max_iter > std::numeric_limits<std::uint32_t>::max()) {
        throw FormatError("section 'MAXI': max_iter " + std::to_string(max_iter) + " exceeds 32 bits");
    }
    bm25t.max_iter = static_cast<std::uint32_t>(max_iter);
    bm25t.optk_set_ = file.version() >= 3 ? gap_coded::read_values(file, vocabulary_size, "OPKT", "OPKV")
                                          : read_values(file, vocabulary_size, "OPKT", "OPKV");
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

void ModelCodec::read_bm25f(SectionReader& file, Base& model, std::size_t vocabulary_size) {
    auto& bm25f = static_cast<BM25F&>(model);
    bm25f.b = file.take<double>(tag("FB  "));
    bm25f.w = file.take<double>(tag("FW  "));
    bm25f.field_avgdl = file.take<double>(tag("FAVG"));
    const auto starts = file.take<std::uint64_t>(tag("FDLS"));
    const auto flat = file.take<std::uint64_t>(tag("FDL "));
    expect_starts(starts, tag("FDLS"), flat.size());
    for (std::size_t field = 0; field + 1 < starts.size(); ++field) {
        bm25f.field_dl.emplace_back(flat.begin() + starts[field], flat.begin() + starts[field + 1]);
    }
    // Every field's tables take at least one section of the file, so the
    // counts cannot exceed the sections left; reading stops at the first
    // that is missing.
    const auto field_counts = take_exactly<std::uint64_t>(file, tag("FCNT"), 2);
    const bool gap_coded = file.version() >= 3;
    for (std::uint64_t field = 0; field < field_counts[0]; ++field) {
        bm25f.field_freq_.push_back(gap_coded ? gap_coded::read_term_lists(file, vocabulary_size, document_bound(file, model))
                                              : read_document_terms(file, vocabulary_size));
    }
    auto values = gap_coded ? gap_coded::read_values : read_values;
    for (std::uint64_t field = 0; field < field_counts[1]; ++field) {
        bm25f.field_df_.push_back(values(file, vocabulary_size, "FDFT", "FDFV"));
    }
    bm25f.total_df_ = values(file, vocabulary_size, "TDFT", "TDFV");
}

std::unique_ptr<Base> ModelCodec::decode(const std::uint8_t* data, std::size_t size) {
    SectionReader file(data, size);
    const ModelClass& row = class_of_file(file);
    std::unique_ptr<Base> model = row.make();
    read(file, row, *model);
    return model;
}

void ModelCodec::decode_into(Base& model, const std::uint8_t* data, std::size_t size) {
    SectionReader file(data, size);
    const ModelClass& row = class_of_file(file);
    const ModelClass& expected = classes()[class_number(model)];
    if (&row != &expected) {
        throw FormatError(std::string("the bytes hold a ") + row.name + " model, not a " + expected.name);
    }
    read(file, row, model);
}

void ModelCodec::reload(Base& model, const std::uint8_t* data, std::size_t size) {
    const std::unique_ptr<Base> loaded = decode(data, size);
    const ModelClass& row = classes()[class_number(model)];
    if (&classes()[class_number(*loaded)] != &row) {
        throw FormatError(std::string("the file holds a ") + classes()[class_number(*loaded)].name +
                          " model, not a " + row.name);
    }
    row.assign(model, *loaded);
}

std::unique_ptr<Base> ModelCodec::map(std::shared_ptr<const MappedBytes> bytes) {
    SectionReader file(bytes->data(), bytes->size());
    const ModelClass& row = class_of_file(file);
    if (file.version() < 2) {
        return decode(bytes->data(), bytes->size());
    }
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
    std::shared_ptr<MappedFile> mapped;
    if (file.version() >= 3) {
        mapped = std::make_shared<MappedGapCodedModel>(std::move(bytes), file, model->doc_n);
    } else {
        mapped = std::make_shared<MappedModel>(std::move(bytes), file);
    }
    row.map_own(file, *model, *mapped);
    file.finish();
    model->adopt_mapping(std::move(mapped));
    return model;
}

void ModelCodec::map_bm25t(SectionReader& file, Base& model, MappedFile&) {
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
    Section<TermId> terms;
    Section<double> values;
    terms.take(file, tag("OPKT"));
    values.take(file, tag("OPKV"));
}

void ModelCodec::map_bm25f(SectionReader& file, Base& model, MappedFile& mapped) {
    auto& bm25f = static_cast<BM25F&>(model);
    // Its parameters b and w (a value per field) are read; its field
    // tables wait for a full load, and a query needs only the number of
    // tokens, which total_df gives.
    Section<double> doubles;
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
    const bool gap_coded = file.version() >= 3;
    for (std::uint64_t field = 0; field < field_counts.values[0]; ++field) {
        if (gap_coded) {
            integers.take(file, tag("FRQN"));
            file.offsets(tag("FRQS"));
            bytes.take(file, tag("FRQD"));
            bytes.take(file, tag("FRQC"));
        } else {
            integers.take(file, tag("FRQS"));
            terms.take(file, tag("FRQT"));
            bytes.take(file, tag("FRQC"));
            integers.take(file, tag("FRQX"));
        }
    }
    for (std::uint64_t field = 0; field < field_counts.values[1]; ++field) {
        terms.take(file, tag("FDFT"));
        doubles.take(file, tag("FDFV"));
    }
    terms.take(file, tag("TDFT"));
    doubles.take(file, tag("TDFV"));
    // Version 3 leaves the terms out when every term has a value.
    const std::size_t counted = gap_coded && terms.count == 0 && doubles.count != 0 ? mapped.term_limit()
                                                                                  : terms.count;
    if (doubles.count != counted) {
        throw FormatError("section 'TDFV' holds " + std::to_string(doubles.count) + " elements where " +
                          std::to_string(counted) + " belong");
    }
    mapped.count_tokens_of(counted);
}

void write_model_bytes(const Base& model, const std::function<std::uint8_t*(std::size_t)>& allocate) {
    if (const auto* mapped = dynamic_cast<const MappedFile*>(model.mapped())) {
        // A mapped model is its file: the bytes, once verified.
        const MappedBytes& bytes = mapped->bytes();
        SectionReader(bytes.data(), bytes.size()).verify_checksums();
        std::uint8_t* out = allocate(bytes.size());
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
    if (const auto* mapped = dynamic_cast<const MappedFile*>(model.mapped())) {
        const MappedBytes& bytes = mapped->bytes();
        SectionReader(bytes.data(), bytes.size()).verify_checksums();
        write_file_atomically(path, ByteSpan{bytes.data(), 0}, ByteSpan{bytes.data(), bytes.size()});
        return;
    }
    std::uint32_t class_id = 0;
    SectionWriter file = ModelCodec::encode(model, class_id);
    const std::vector<std::uint8_t> head = file.head(class_id);
    write_file_atomically(path, ByteSpan{head.data(), head.size()}, ByteSpan{file.body(), file.body_size()});
}

std::unique_ptr<Base> load_model_file(const std::string& path, bool mapped) {
    if (mapped) {
        return ModelCodec::map(std::make_shared<const MappedBytes>(path));
    }
    const std::vector<std::uint8_t> bytes = read_whole_file(path);
    return ModelCodec::decode(bytes.data(), bytes.size());
}

}  // namespace quillrank
