#include "files/ModelCodec.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <typeinfo>

#include "files/DurableFile.h"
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

constexpr std::uint32_t no_exceptions = WeightTable::no_exceptions;
using layout::document_weights;
using layout::explicit_weights;
// A count of 255 or more stands in its own escape entry.
constexpr std::uint8_t escaped_count = 255;

std::uint64_t bits_of(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

template <class T>
void expect_count(const std::vector<T>& values, std::uint32_t section, std::size_t count) {
    if (values.size() != count) {
        throw FormatError("section " + tag_name(section) + " holds " + std::to_string(values.size()) +
                          " elements where " + std::to_string(count) + " belong");
    }
}

// Offsets of consecutive runs: start at 0, never decrease, end at `total`.
void expect_starts(const std::vector<std::uint64_t>& starts, std::uint32_t section, std::uint64_t total) {
    if (starts.empty() || starts.front() != 0 || starts.back() != total) {
        throw FormatError("section " + tag_name(section) + " does not run from 0 to " + std::to_string(total));
    }
    for (std::size_t i = 1; i < starts.size(); ++i) {
        if (starts[i] < starts[i - 1]) {
            throw FormatError("section " + tag_name(section) + " decreases at entry " + std::to_string(i));
        }
    }
}

template <class T>
void expect_ascending(const T* begin, const T* end, std::uint32_t section) {
    for (const T* at = begin; at + 1 < end; ++at) {
        if (!(at[0] < at[1])) {
            throw FormatError("section " + tag_name(section) + " is not strictly ascending at entry " +
                              std::to_string(at + 1 - begin));
        }
    }
}

void expect_terms(const std::vector<TermId>& terms, std::uint32_t section, std::size_t vocabulary_size) {
    for (TermId term : terms) {
        if (term >= vocabulary_size) {
            throw FormatError("section " + tag_name(section) + " names term " + std::to_string(term) +
                              " of a vocabulary of " + std::to_string(vocabulary_size));
        }
    }
}

template <class T>
std::vector<T> take_exactly(SectionReader& file, std::uint32_t section, std::size_t count) {
    auto values = file.take<T>(section);
    expect_count(values, section, count);
    return values;
}

// ------------------------------------------------------------ vocabulary

void write_vocabulary(SectionWriter& file, const Vocabulary& vocabulary) {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint64_t> ends;
    ends.reserve(vocabulary.size());
    for (TermId term = 0; term < vocabulary.size(); ++term) {
        const std::string_view token = vocabulary.token(term);
        bytes.insert(bytes.end(), token.begin(), token.end());
        ends.push_back(bytes.size());
    }
    // The terms by their tokens' bytes: a mapped file finds a token by
    // binary search instead of building a hash table of all of them.
    std::vector<TermId> by_token(vocabulary.size());
    std::iota(by_token.begin(), by_token.end(), TermId{0});
    std::sort(by_token.begin(), by_token.end(),
              [&](TermId a, TermId b) { return vocabulary.token(a) < vocabulary.token(b); });
    file.add(tag("TOKB"), bytes);
    file.add(tag("TOKE"), ends);
    file.add(tag("TOKS"), by_token);
}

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

void write_values(SectionWriter& file, const TermValues& values, const char (&terms_tag)[5],
                  const char (&values_tag)[5]) {
    std::vector<TermId> terms;
    std::vector<double> held;
    values.for_each([&](TermId term, double value) {
        terms.push_back(term);
        held.push_back(value);
    });
    file.add(tag(terms_tag), terms);
    file.add(tag(values_tag), held);
}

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

// Counts are one byte each; a count of 255 or more is 255 there and stands
// with its entry's index in the escape section.
void write_document_terms(SectionWriter& file, const DocumentTerms& terms_by_term) {
    const DocumentEntries freq = terms_by_term.by_document();
    std::vector<std::uint64_t> starts{0};
    std::vector<TermId> terms;
    std::vector<std::uint8_t> counts;
    std::vector<std::uint64_t> escapes;  // pairs: entry index, count
    starts.reserve(freq.document_count() + 1);
    terms.reserve(freq.entry_count());
    counts.reserve(freq.entry_count());
    for (std::size_t document = 0; document < freq.document_count(); ++document) {
        freq.for_each_entry(document, [&](TermId term, std::uint64_t count) {
            if (count >= escaped_count) {
                escapes.push_back(terms.size());
                escapes.push_back(count);
            }
            terms.push_back(term);
            counts.push_back(static_cast<std::uint8_t>(count >= escaped_count ? escaped_count : count));
        });
        starts.push_back(terms.size());
    }
    file.add(tag("FRQS"), starts);
    file.add(tag("FRQT"), terms);
    file.add(tag("FRQC"), counts);
    file.add(tag("FRQX"), escapes);
}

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

// A posting's weight is stored once per document when every posting of
// its column carries the weight that the document carries in all such
// columns (as after a fit, where it depends on the document's length
// alone); other columns store a weight per posting.
void write_weight_table(SectionWriter& file, const WeightTable& tf) {
    const auto& lists = tf.exception_lists();
    std::vector<TermId> terms;
    std::vector<double> fallbacks;
    std::vector<std::uint64_t> lengths;
    std::vector<std::uint32_t> exception_index;
    std::vector<std::uint8_t> modes;
    std::vector<std::uint64_t> starts{0};
    std::vector<std::uint64_t> weight_starts{0};
    std::vector<std::uint32_t> documents;
    std::vector<double> weights;
    std::vector<double> by_document;
    std::vector<bool> assigned;
    documents.reserve(tf.posting_count());
    tf.for_each_column([&](TermId term, const ColumnView& column) {
        terms.push_back(term);
        fallbacks.push_back(column.fallback);
        lengths.push_back(column.length);
        exception_index.push_back(tf.exceptions_of(term));
        bool derived = true;
        for (std::size_t i = 0; i < column.posting_count && derived; ++i) {
            const std::uint32_t document = column.documents[i];
            if (document >= by_document.size()) {
                by_document.resize(std::size_t{document} + 1, 0.0);
                assigned.resize(std::size_t{document} + 1, false);
            }
            if (!assigned[document]) {
                assigned[document] = true;
                by_document[document] = column.posting_weight(i);
            }
            derived = bits_of(by_document[document]) == bits_of(column.posting_weight(i));
        }
        modes.push_back(derived ? document_weights : explicit_weights);
        documents.insert(documents.end(), column.documents, column.documents + column.posting_count);
        if (!derived) {
            for (std::size_t i = 0; i < column.posting_count; ++i) {
                weights.push_back(column.posting_weight(i));
            }
        }
        starts.push_back(documents.size());
        weight_starts.push_back(weights.size());
    });
    std::vector<std::uint64_t> list_starts{0};
    std::vector<std::uint32_t> list_documents;
    std::vector<double> list_weights;
    for (const DocumentWeights& list : lists) {
        list_documents.insert(list_documents.end(), list.documents.begin(), list.documents.end());
        list_weights.insert(list_weights.end(), list.weights.begin(), list.weights.end());
        list_starts.push_back(list_documents.size());
    }
    file.add(tag("TFCT"), terms);
    file.add(tag("TFCF"), fallbacks);
    file.add(tag("TFCL"), lengths);
    file.add(tag("TFCE"), exception_index);
    file.add(tag("TFCW"), modes);
    file.add(tag("TFCS"), starts);
    file.add(tag("TFCP"), weight_starts);
    file.add(tag("TFPD"), documents);
    file.add(tag("TFPW"), weights);
    file.add(tag("TFDW"), by_document);
    file.add(tag("TFXS"), list_starts);
    file.add(tag("TFXD"), list_documents);
    file.add(tag("TFXW"), list_weights);
}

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
    const std::size_t list_count = list_starts.size() - 1;
    for (std::size_t list = 0; list < list_count; ++list) {
        const std::uint32_t* begin = list_documents.data() + list_starts[list];
        const std::uint32_t* end = list_documents.data() + list_starts[list + 1];
        expect_ascending(begin, end, tag("TFXD"));
        built.add_exceptions({std::vector<std::uint32_t>(begin, end),
                              std::vector<double>(list_weights.begin() + list_starts[list],
                                                  list_weights.begin() + list_starts[list + 1])});
    }
    built.reserve_postings(documents.size(), weights.size());
    built.share_document_weights(by_document);
    std::size_t explicit_at = 0;
    for (std::size_t column = 0; column < columns; ++column) {
        const std::string which = "column " + std::to_string(column);
        if (lengths[column] > std::numeric_limits<std::uint32_t>::max()) {
            throw FormatError("section 'TFCL': " + which + " describes " + std::to_string(lengths[column]) +
                              " documents, more than can be indexed");
        }
        if (exception_index[column] != no_exceptions && exception_index[column] >= list_count) {
            throw FormatError("section 'TFCE': " + which + " names exception list " +
                              std::to_string(exception_index[column]) + " of " + std::to_string(list_count));
        }
        if (modes[column] != explicit_weights && modes[column] != document_weights) {
            throw FormatError("section 'TFCW': " + which + " has the unknown weight mode " +
                              std::to_string(modes[column]));
        }
        const std::uint32_t* begin = documents.data() + starts[column];
        const std::uint32_t* end = documents.data() + starts[column + 1];
        expect_ascending(begin, end, tag("TFPD"));
        if (begin != end && end[-1] >= lengths[column]) {
            throw FormatError("section 'TFPD': " + which + " lists document " + std::to_string(end[-1]) +
                              " beyond its length " + std::to_string(lengths[column]));
        }
        if (!weight_starts.empty()) {
            const std::uint64_t own = modes[column] == explicit_weights ? starts[column + 1] - starts[column] : 0;
            if (weight_starts[column] != explicit_at || weight_starts[column + 1] - weight_starts[column] != own) {
                throw FormatError("section 'TFCP': the weights of " + which + " are not the " +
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

template <class Model, double Model::*... Fields>
std::vector<double*> parameters_of(Base& model) {
    return {&(static_cast<Model&>(model).*Fields)...};
}

template <class Model>
void assign(Base& to, const Base& from) {
    static_cast<Model&>(to) = static_cast<const Model&>(from);
}

void write_nothing(SectionWriter&, const Base&) {}
void read_nothing(SectionReader&, Base&, std::size_t) {}

}  // namespace

const std::vector<ModelCodec::ModelClass>& ModelCodec::classes() {
    // The position in this table is the class number in the header: rows
    // are only ever appended.
    static const std::vector<ModelClass> rows = {
        {typeid(Base), "Base", make<Base>, parameters_of<Base>, write_nothing, read_nothing, assign<Base>},
        {typeid(TFIDF), "TFIDF", make<TFIDF>, parameters_of<TFIDF>, write_nothing, read_nothing, assign<TFIDF>},
        {typeid(BM25), "BM25", make<BM25>, parameters_of<BM25, &BM25::k, &BM25::b>, write_nothing, read_nothing, assign<BM25>},
        {typeid(BM11), "BM11", make<BM11>, parameters_of<BM11, &BM11::k>, write_nothing, read_nothing, assign<BM11>},
        {typeid(BM15), "BM15", make<BM15>, parameters_of<BM15, &BM15::k>, write_nothing, read_nothing, assign<BM15>},
        {typeid(BM25L), "BM25L", make<BM25L>, parameters_of<BM25L, &BM25L::k, &BM25L::b, &BM25L::delta>,
         write_nothing, read_nothing, assign<BM25L>},
        {typeid(BM25Plus), "BM25Plus", make<BM25Plus>,
         parameters_of<BM25Plus, &BM25Plus::k, &BM25Plus::b, &BM25Plus::delta>, write_nothing, read_nothing, assign<BM25Plus>},
        {typeid(BM25T), "BM25T", make<BM25T>, parameters_of<BM25T, &BM25T::k, &BM25T::b, &BM25T::eps>,
         write_bm25t, read_bm25t, assign<BM25T>},
        {typeid(BM25F), "BM25F", make<BM25F>, parameters_of<BM25F, &BM25F::k>, write_bm25f, read_bm25f, assign<BM25F>},
    };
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
    file.add(tag("DL  "), model.dl);
    write_vocabulary(file, model.vocabulary_);
    write_document_terms(file, model.freq_);
    write_values(file, model.df_, "DF T", "DF V");
    write_values(file, model.idf_, "IDFT", "IDFV");
    write_weight_table(file, model.tf_);
    row.write_own(file, model);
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
    model.dl = file.take<std::uint64_t>(tag("DL  "));
    read_vocabulary(file, model.vocabulary_);
    const std::size_t vocabulary_size = model.vocabulary_.size();
    model.freq_ = read_document_terms(file, vocabulary_size);
    model.df_ = read_values(file, vocabulary_size, "DF T", "DF V");
    model.idf_ = read_values(file, vocabulary_size, "IDFT", "IDFV");
    model.tf_ = read_weight_table(file, vocabulary_size);
    row.read_own(file, model, vocabulary_size);
    file.finish();
    model.trust_statistics_if_consistent();
}

void ModelCodec::write_bm25t(SectionWriter& file, const Base& model) {
    const auto& bm25t = static_cast<const BM25T&>(model);
    const std::uint64_t max_iter = bm25t.max_iter;
    file.add(tag("MAXI"), &max_iter, 1);
    write_values(file, bm25t.optk_set_, "OPKT", "OPKV");
}

void ModelCodec::read_bm25t(SectionReader& file, Base& model, std::size_t vocabulary_size) {
    auto& bm25t = static_cast<BM25T&>(model);
    const std::uint64_t max_iter = take_exactly<std::uint64_t>(file, tag("MAXI"), 1)[0];
    if (max_iter > std::numeric_limits<std::uint32_t>::max()) {
        throw FormatError("section 'MAXI': max_iter " + std::to_string(max_iter) + " exceeds 32 bits");
    }
    bm25t.max_iter = static_cast<std::uint32_t>(max_iter);
    bm25t.optk_set_ = read_values(file, vocabulary_size, "OPKT", "OPKV");
}

void ModelCodec::write_bm25f(SectionWriter& file, const Base& model) {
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
        write_document_terms(file, field);
    }
    for (const TermValues& field : bm25f.field_df_) {
        write_values(file, field, "FDFT", "FDFV");
    }
    write_values(file, bm25f.total_df_, "TDFT", "TDFV");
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
    for (std::uint64_t field = 0; field < field_counts[0]; ++field) {
        bm25f.field_freq_.push_back(read_document_terms(file, vocabulary_size));
    }
    for (std::uint64_t field = 0; field < field_counts[1]; ++field) {
        bm25f.field_df_.push_back(read_values(file, vocabulary_size, "FDFT", "FDFV"));
    }
    bm25f.total_df_ = read_values(file, vocabulary_size, "TDFT", "TDFV");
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
    auto mapped = std::make_shared<MappedModel>(std::move(bytes), file);
    map_own(file, *model, *mapped);
    file.finish();
    model->adopt_mapping(std::move(mapped));
    return model;
}

void ModelCodec::map_own(SectionReader& file, Base& model, MappedModel& mapped) {
    if (auto* bm25t = dynamic_cast<BM25T*>(&model)) {
        Section<std::uint64_t> max_iter;
        max_iter.take(file, tag("MAXI"));
        if (max_iter.count != 1) {
            throw FormatError("section 'MAXI' holds " + std::to_string(max_iter.count) + " elements where 1 belong");
        }
        if (max_iter.values[0] > std::numeric_limits<std::uint32_t>::max()) {
            throw FormatError("section 'MAXI': max_iter " + std::to_string(max_iter.values[0]) + " exceeds 32 bits");
        }
        bm25t->max_iter = static_cast<std::uint32_t>(max_iter.values[0]);
        Section<TermId> terms;
        Section<double> values;
        terms.take(file, tag("OPKT"));
        values.take(file, tag("OPKV"));
    } else if (auto* bm25f = dynamic_cast<BM25F*>(&model)) {
        // Its parameters b and w (a value per field) are read; its field
        // tables wait for a full load, and a query needs only the number of
        // tokens, which total_df gives.
        Section<double> doubles;
        Section<std::uint64_t> integers;
        Section<TermId> terms;
        Section<std::uint8_t> bytes;
        doubles.take(file, tag("FB  "));
        bm25f->b.assign(doubles.values, doubles.values + doubles.count);
        doubles.take(file, tag("FW  "));
        bm25f->w.assign(doubles.values, doubles.values + doubles.count);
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
            integers.take(file, tag("FRQS"));
            terms.take(file, tag("FRQT"));
            bytes.take(file, tag("FRQC"));
            integers.take(file, tag("FRQX"));
        }
        for (std::uint64_t field = 0; field < field_counts.values[1]; ++field) {
            terms.take(file, tag("FDFT"));
            doubles.take(file, tag("FDFV"));
        }
        terms.take(file, tag("TDFT"));
        doubles.take(file, tag("TDFV"));
        if (doubles.count != terms.count) {
            throw FormatError("section 'TDFV' holds " + std::to_string(doubles.count) + " elements where " +
                              std::to_string(terms.count) + " belong");
        }
        mapped.count_tokens_of(terms.count);
    }
}

std::vector<std::uint8_t> model_bytes(const Base& model) {
    if (const auto* mapped = dynamic_cast<const MappedModel*>(model.mapped())) {
        // A mapped model is its file: the bytes, once verified.
        const MappedBytes& bytes = mapped->bytes();
        SectionReader(bytes.data(), bytes.size()).verify_checksums();
        return std::vector<std::uint8_t>(bytes.data(), bytes.data() + bytes.size());
    }
    std::uint32_t class_id = 0;
    const SectionWriter file = ModelCodec::encode(model, class_id);
    std::vector<std::uint8_t> bytes = file.head(class_id);
    bytes.insert(bytes.end(), file.body().begin(), file.body().end());
    return bytes;
}

void save_model_file(const Base& model, const std::string& path) {
    if (const auto* mapped = dynamic_cast<const MappedModel*>(model.mapped())) {
        const MappedBytes& bytes = mapped->bytes();
        SectionReader(bytes.data(), bytes.size()).verify_checksums();
        write_file_atomically(path, ByteSpan{bytes.data(), 0}, ByteSpan{bytes.data(), bytes.size()});
        return;
    }
    std::uint32_t class_id = 0;
    SectionWriter file = ModelCodec::encode(model, class_id);
    write_file_atomically(path, file.head(class_id), file.body());
}

std::unique_ptr<Base> load_model_file(const std::string& path, bool mapped) {
    if (mapped) {
        return ModelCodec::map(std::make_shared<const MappedBytes>(path));
    }
    const std::vector<std::uint8_t> bytes = read_whole_file(path);
    return ModelCodec::decode(bytes.data(), bytes.size());
}

}  // namespace quillrank
