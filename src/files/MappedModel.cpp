/*
 * Answers queries from the bytes of a compact model file, reading most numbers in place and
 * expanding only what needs it. The constructor takes the sections and checks that their sizes
 * agree; what a list holds is checked when it is first used, so a broken list surfaces as a
 * FormatError from a query. A query turns a token into a term id with find, then asks idf_or and
 * column by that id. column goes through decoded, which decodes a column on first request under a
 * mutex and keeps the result. The count rows and the set of checked exception lists are filled in
 * during that decoding, and so under the same mutex.
 */
#include "files/MappedModel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <unordered_map>

#include "files/GapCodedGroups.h"
#include "files/GapCoding.h"
#include "files/ModelCodec.h"
#include "files/SectionChecks.h"

namespace quillrank {

namespace {

using layout::tag;
using namespace section_checks;
using gap_coded::counted_weights;
using gap_coded::own_documents;
using gap_coded::own_weights;

// A per-column section that a writer leaves out when it says nothing.
template <class Values>
void expect_none_or(const Values& values, std::uint32_t section, std::size_t expected) {
    // An empty section passes whatever was expected, so code that indexes such a section must test
    // for a count of 0 first, as decode does for the lengths and kinds.
    if (values.size() != 0) {
        expect_count(values, section, expected);
    }
}

// The run [starts[index], starts[index + 1]) inside a section of `size`
// elements; `which` names the run in an error.
template <class Which>
void expect_run(const Offsets& starts, std::size_t index, std::size_t size, const char* starts_section,
                const char* section, Which which) {
    // Start not after end and end not after size together bound the start too. The caller makes
    // sure that entry index + 1 exists. `which` is called only on failure, so a good run costs no
    // string building.
    if (starts[index] > starts[index + 1] || starts[index + 1] > size) {
        throw FormatError(std::string("section '") + starts_section + "': " + which() + " lies outside section '" +
                          section + "'");
    }
}

}  // namespace

// Only sizes, the form bits and the class weights are looked at here, so opening does not walk the
// posting lists.
MappedModel::MappedModel(std::shared_ptr<const MappedBytes> bytes, SectionReader& file,
                                         std::uint64_t doc_n)
    : bytes_(std::move(bytes)), doc_n_(doc_n) {
    Section<std::uint64_t> form;
    form.take(file, tag("FORM"));
    expect_count(form, tag("FORM"), 1);
    // An unknown bit could change how the other sections are to be read, so it is refused. The
    // known bits add up to 1 + 2 + 4 + 24 = 31; a form of 33 fails and the error names 32.
    if ((form.values[0] & ~gap_coded::known_form_bits) != 0) {
        throw FormatError("section 'FORM' holds the unknown bits " +
                          std::to_string(form.values[0] & ~gap_coded::known_form_bits));
    }
    column_per_term_ = (form.values[0] & gap_coded::column_per_term) != 0;
    settings_ = gap_coded::settings_of(form.values[0]);
    Section<std::uint8_t> skipped_u8;
    skipped_u8.take(file, tag("DL  "));
    token_bytes_.take(file, tag("TOKB"));
    token_ends_ = file.offsets(tag("TOKE"));
    // There is one end per token and no leading start, so the number of ends is the vocabulary
    // size that later sections are measured against.
    const std::size_t vocabulary_size = token_ends_.count;
    Section<std::uint64_t> freq_documents;
    freq_documents.take(file, tag("FRQN"));
    expect_count(freq_documents, tag("FRQN"), 1);
    freq_documents_ = freq_documents.values[0];
    freq_starts_ = file.offsets(tag("FRQS"));
    // One start more than there are terms: the run of term t ends where that of t + 1 starts, and
    // the last term needs an end as well.
    expect_count(freq_starts_, tag("FRQS"), vocabulary_size + 1);
    freq_lists_.take(file, tag("FRQD"));
    freq_counts_.take(file, tag("FRQC"));
    Section<TermId> df_terms;
    Section<double> df_values;
    df_terms.take(file, tag("DF T"));
    df_values.take(file, tag("DF V"));
    // df comes in three shapes: left out because it follows the postings, values alone with one
    // per vocabulary term, or values paired with term ids. Only the number of terms is kept from
    // it, as token_count_.
    if (form.values[0] & gap_coded::df_from_postings) {
        if (df_terms.count + df_values.count != 0) {
            throw FormatError("section 'DF T' holds terms, yet 'FORM' says that df follows the postings");
        }
        token_count_ = vocabulary_size;
    } else if (df_terms.count == 0 && df_values.count != 0) {
        expect_count(df_values, tag("DF V"), vocabulary_size);
        token_count_ = vocabulary_size;
    } else {
        expect_count(df_values, tag("DF V"), df_terms.count);
        token_count_ = df_terms.count;
    }
    idf_terms_.take(file, tag("IDFT"));
    idf_values_.take(file, tag("IDFV"));
    // Values without term ids must cover the whole vocabulary; otherwise each value pairs with a
    // term id. Two empty sections pass, and idf_or then answers `absent` for every term.
    expect_count(idf_values_, tag("IDFV"),
                 idf_terms_.count == 0 && idf_values_.count != 0 ? vocabulary_size : idf_terms_.count);
    column_terms_.take(file, tag("TFCT"));
    // With a column for every term the term id is the column index, so a list of column terms
    // would be redundant and is refused.
    if (column_per_term_) {
        expect_count(column_terms_, tag("TFCT"), 0);
    }
    column_count_ = column_per_term_ ? vocabulary_size : column_terms_.count;
    fallbacks_.take(file, tag("TFCF"));
    lengths_.take(file, tag("TFCL"));
    exception_index_.take(file, tag("TFCE"));
    kinds_.take(file, tag("TFCK"));
    own_starts_ = file.offsets(tag("TFOS"));
    own_documents_.take(file, tag("TFOD"));
    weight_starts_ = file.offsets(tag("TFCP"));
    weights_.take(file, tag("TFPW"));
    weight_classes_.take(file, tag("TFDC"));
    document_weights_.take(file, tag("TFDW"));
    list_starts_.take(file, tag("TFXS"));
    list_documents_.take(file, tag("TFXD"));
    list_weights_.take(file, tag("TFXW"));
    // The count sections are taken only for a model that weighs counts. decode relies on
    // count_weights_ being empty to refuse a counted column elsewhere.
    if (settings_.weighting == TermWeighting::counts) {
        count_starts_ = file.offsets(tag("TFKS"));
        count_document_weights_.take(file, tag("TFKB"));
        count_counts_.take(file, tag("TFKN"));
        count_weights_.take(file, tag("TFKW"));
        expect_count(count_counts_, tag("TFKN"), count_document_weights_.count);
        expect_count(count_weights_, tag("TFKW"), count_document_weights_.count);
        expect_none_or(count_starts_, tag("TFKS"), vocabulary_size + 1);
    }

    // A single fallback stands for all columns; otherwise there is one per column. decode makes
    // the same distinction by the count.
    if (fallbacks_.count != 1) {
        expect_count(fallbacks_, tag("TFCF"), column_count_);
    }
    expect_none_or(lengths_, tag("TFCL"), column_count_);
    expect_none_or(exception_index_, tag("TFCE"), column_count_);
    expect_none_or(kinds_, tag("TFCK"), column_count_);
    expect_none_or(own_starts_, tag("TFOS"), column_count_ + 1);
    // Without starts no column could locate its documents, so stored documents would belong to
    // nobody. The weights below follow the same rule.
    if (own_starts_.count == 0) {
        expect_count(own_documents_, tag("TFOD"), 0);
    }
    expect_none_or(weight_starts_, tag("TFCP"), column_count_ + 1);
    if (weight_starts_.count == 0) {
        expect_count(weights_, tag("TFPW"), 0);
    }
    expect_count(list_weights_, tag("TFXW"), list_documents_.count);
    // The number of exception lists is this count minus one. With a count of 0 the unsigned
    // subtraction in exceptions would wrap to a huge number, and its bound would let every list
    // index through.
    if (list_starts_.count == 0) {
        throw FormatError("section 'TFXS' is empty; it holds at least the start 0");
    }
    // Copies as many weights as both sides have, so that a class byte can index the array
    // directly. When the file has no weight classes the weights are per document, and these copies
    // are not consulted.
    std::copy_n(document_weights_.values, std::min(document_weights_.count, class_weights_.size()),
                class_weights_.begin());
    for (std::size_t weight_class = 0; weight_class < class_flags_.size(); ++weight_class) {
        const double weight = class_weights_[weight_class];
        // NaN, infinities and negative weights count as unbounded, which makes check_class_weights
        // withhold the block maxima. Negative zero is not below 0.0 and stays bounded.
        const bool unbounded = !std::isfinite(weight) || weight < 0.0;
        class_flags_[weight_class] = (weight_class < document_weights_.count ? 0 : class_unweighted) |
                                     (unbounded ? class_unbounded : 0);
    }
}

// The returned view points into the mapped bytes, so it must not outlive them. `term` must be
// below the vocabulary size; only the offsets are checked here. With ends 3 and 7, token 0 is
// bytes [0, 3) and token 1 is [3, 7).
std::string_view MappedModel::token(TermId term) const {
    const std::uint64_t start = term == 0 ? 0 : token_ends_[term - 1];
    const std::uint64_t end = token_ends_[term];
    if (start > end || end > token_bytes_.count) {
        throw FormatError("section 'TOKE': token " + std::to_string(term) + " ends outside the token bytes");
    }
    return {reinterpret_cast<const char*>(token_bytes_.values) + start, end - start};
}

std::optional<TermId> MappedModel::find(std::string_view wanted) const {
    // Term ids follow the tokens' byte order.
    std::size_t low = 0;
    std::size_t high = token_ends_.count;
    // The wanted token, if present, lies in [low, high). Among "a", "c", "e", a search for "d"
    // probes "c" and sets low to 2, probes "e" and sets high to 2, and ends with nothing found. An
    // empty vocabulary skips the loop.
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        const int order = token(static_cast<TermId>(middle)).compare(wanted);
        if (order == 0) {
            return static_cast<TermId>(middle);
        }
        if (order < 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return std::nullopt;
}

double MappedModel::idf_or(TermId term, double absent) const {
    // Without term ids the values are indexed by term id; with them, the value sits at the
    // position of the term in the ascending id list.
    if (idf_terms_.count == 0) {
        return term < idf_values_.count ? idf_values_.values[term] : absent;
    }
    const TermId* end = idf_terms_.values + idf_terms_.count;
    const TermId* found = std::lower_bound(idf_terms_.values, end, term);
    return found != end && *found == term ? idf_values_.values[found - idf_terms_.values] : absent;
}

// Returns false, leaving `column` untouched, when the term has no column. The view borrows from
// the kept decode and from the mapped sections, so it must not be used after this model is gone.
bool MappedModel::column(TermId term, ColumnView& column) const {
    std::size_t index = term;
    if (column_per_term_) {
        if (term >= column_count_) {
            return false;
        }
    } else {
        const TermId* end = column_terms_.values + column_terms_.count;
        const TermId* found = std::lower_bound(column_terms_.values, end, term);
        if (found == end || *found != term) {
            return false;
        }
        index = found - column_terms_.values;
    }
    const DecodedColumn& held = decoded(index, term);
    column = {held.fallback,     held.length,           held.documents.get(), held.count,
              held.weights,      held.document_weights, held.exceptions};
    // A classed column has no document_weights pointer of its own: a posting's weight is found by
    // document, then class byte, then class weight.
    if (held.classed) {
        column.document_classes = weight_classes_.values;
        column.class_weights = class_weights_.data();
    }
    column.block_largest = held.block_largest.get();
    // The codes are non-empty only after decode_counted_weights has run with postings, and that
    // call built count_rows_ first, so the dereference has something to point to.
    if (!held.count_codes.empty()) {
        const CountRows& rows = *count_rows_;
        column.counted = {held.count_codes.data(),      rows.row_of_document.data(),
                          rows.weights.data(),          held.listed_positions.data(),
                          held.listed_weights.data(),   held.listed_positions.size(),
                          0};
    }
    return true;
}

const MappedModel::DecodedColumn& MappedModel::decoded(std::size_t column, TermId term) const {
    // The lock is held for the whole decode, so two threads asking for the same column do the work
    // once, and threads asking for different columns wait for each other. The reference returned
    // stays in use after the lock is released.
    std::lock_guard<std::mutex> guard(decoding_);
    auto& held = columns_[column];
    if (!held) {
        // When decode throws, the entry stays null, so the next request decodes again and reports
        // the same error instead of finding a half-filled column.
        std::unique_ptr<DecodedColumn> fresh = decode(column, term);
        held = std::move(fresh);
    }
    return *held;
}

std::unique_ptr<MappedModel::DecodedColumn> MappedModel::decode(std::size_t column, TermId term) const {
    auto which = [column] { return "column " + std::to_string(column); };
    auto decoded = std::make_unique<DecodedColumn>();
    decoded->fallback = fallbacks_.count == 1 ? fallbacks_.values[0] : fallbacks_.values[column];
    decoded->length = lengths_.count == 0 ? doc_n_ : lengths_.values[column];
    // Document numbers are held in 32 bits, so a longer column could not be addressed.
    if (decoded->length > std::numeric_limits<std::uint32_t>::max()) {
        throw FormatError("section 'TFCL': " + which() + " describes " + std::to_string(decoded->length) +
                          " documents, more than can be indexed");
    }
    const std::uint8_t kind = kinds_.count == 0 ? 0 : kinds_.values[column];
    // Kinds 0 to 3 combine own weights and own documents freely. Kind 4, counted, must stand alone
    // and needs a count table: 5, which is 4 with own weights, is refused.
    if ((kind & ~(own_weights | own_documents | counted_weights)) != 0 ||
        ((kind & counted_weights) && (kind != counted_weights || count_weights_.count == 0))) {
        throw FormatError("section 'TFCK': " + which() + " has the unknown kind " + std::to_string(kind));
    }
    // The order matters: decode_weights needs the documents and their number, and it also checks
    // that the weight table reaches the last document, which decode_counted_weights relies on when
    // it looks up weights by document.
    decode_documents(column, term, kind, *decoded);
    decode_weights(column, kind, *decoded);
    if (kind & counted_weights) {
        decode_counted_weights(term, *decoded);
    }
    decoded->exceptions = exceptions(column);
    return decoded;
}

void MappedModel::decode_documents(std::size_t column, TermId term, std::uint8_t kind,
                                   DecodedColumn& decoded) const {
    auto which = [column] { return "column " + std::to_string(column); };
    // A column with documents of its own finds them by column index; any other shares the freq
    // list of its term, found by term id. The two indexes differ when only some terms have
    // columns.
    if (kind & own_documents) {
        if (own_starts_.count == 0) {
            throw FormatError("section 'TFOS' is empty, yet " + which() + " has documents of its own");
        }
        expect_run(own_starts_, column, own_documents_.count, "TFOS", "TFOD", which);
        // An own list is decoded with the column's length as its limit, so no separate length
        // check follows, unlike for the shared list below.
        decode_gaps(own_documents_.values + own_starts_[column], own_documents_.values + own_starts_[column + 1],
                    decoded.length, tag("TFOD"), "column", column, decoded);
        return;
    }
    expect_run(freq_starts_, term, freq_lists_.count, "FRQS", "FRQD", [term] { return "term " + std::to_string(term); });
    // The document count comes from the file and may exceed what get_documents accepts, so it is
    // capped at 2^32.
    const std::uint64_t limit = std::min<std::uint64_t>(freq_documents_, std::uint64_t{1} << 32);
    decode_gaps(freq_lists_.values + freq_starts_[term], freq_lists_.values + freq_starts_[term + 1], limit, tag("FRQD"),
                "term", term, decoded);
    // The shared list was decoded against freq's document count, not this column's length.
    // Documents ascend, so the last one decides: with length 5, a list ending in document 5 is
    // refused.
    if (decoded.count != 0 && decoded.documents[decoded.count - 1] >= decoded.length) {
        throw FormatError("section 'FRQD': " + which() + " lists document " +
                          std::to_string(decoded.documents[decoded.count - 1]) + " beyond its length " +
                          std::to_string(decoded.length));
    }
}

// Bytes 02 00 81 01 give document 2, then 3 for the gap of 0, then 133 for the two-byte gap of
// 129. Four bytes made room for four documents, and the array shrinks to three.
void MappedModel::decode_gaps(const std::uint8_t* first, const std::uint8_t* end, std::uint64_t limit,
                              std::uint32_t section, const char* list_kind, std::size_t list,
                              DecodedColumn& decoded) const {
    // A document takes at least a byte: the documents go into room for one
    // per byte, shrunk in place afterwards to the documents found, rather
    // than into an array sized by a first pass over the bytes that counts
    // them (a pass that also paid for reading them from memory).
    const std::size_t room = std::max<std::ptrdiff_t>(end - first, 1);
    decoded.documents.reset(static_cast<std::uint32_t*>(std::malloc(room * sizeof(std::uint32_t))));
    if (decoded.documents == nullptr) {
        throw std::bad_alloc();
    }
    std::uint32_t* written = decoded.documents.get();
    const GapResult result = get_documents(first, end, limit, written, written + room);
    if (result != GapResult::done) {
        // Named only here: a query decodes many columns and refuses few.
        throw_gap_error(result, section, list_kind + (" " + std::to_string(list)), limit);
    }
    decoded.count = written - decoded.documents.get();
    if (decoded.count < room) {
        // A failed shrink leaves the larger room, still valid.
        const std::size_t bytes = std::max<std::size_t>(decoded.count, 1) * sizeof(std::uint32_t);
        // A successful realloc has already disposed of the old block, so the owner must let go of
        // its pointer without freeing it before it takes the new one.
        if (void* shrunk = std::realloc(decoded.documents.get(), bytes)) {
            decoded.documents.release();
            decoded.documents.reset(static_cast<std::uint32_t*>(shrunk));
        }
    }
}

void MappedModel::decode_weights(std::size_t column, std::uint8_t kind, DecodedColumn& decoded) const {
    const std::size_t count = decoded.count;
    if (kind & own_weights) {
        // The tests run in this order for a reason: starts must exist before they are indexed, and
        // be ascending before they are subtracted, or the unsigned difference could wrap. Starts
        // 10 and 13 suit a column of three postings and no other.
        if (weight_starts_.count == 0 || weight_starts_[column] > weight_starts_[column + 1] ||
            weight_starts_[column + 1] > weights_.count || weight_starts_[column + 1] - weight_starts_[column] != count) {
            throw FormatError("section 'TFCP': the weights of column " + std::to_string(column) +
                              " are not one per posting");
        }
        // The mapping outlives the model: queries read the weights in place.
        decoded.weights = weights_.values + weight_starts_[column];
        return;
    }
    // Documents ascend: the last one bounds them all.
    const std::uint64_t last = count == 0 ? 0 : decoded.documents[count - 1];
    // Documents index the class bytes when there are any, else the weights directly, so the size
    // that bounds them differs. An empty column needs no table at all.
    const std::uint64_t table_size = weight_classes_.count == 0 ? document_weights_.count : weight_classes_.count;
    if (count != 0 && last >= table_size) {
        throw FormatError(weight_classes_.count == 0
                              ? "section 'TFDW' holds no weight for document " + std::to_string(last)
                              : "section 'TFDC' holds no weight class for document " + std::to_string(last));
    }
    if (weight_classes_.count != 0) {
        check_class_weights(decoded);
    } else {
        decoded.document_weights = document_weights_.values;
    }
}

// The caller guarantees that `document` is within the table in use: decode_weights has checked it
// for a column's postings, and count_rows stays below the table's size.
double MappedModel::document_weight(std::uint32_t document) const {
    if (weight_classes_.count == 0) {
        return document_weights_.values[document];
    }
    const std::uint8_t weight_class = weight_classes_.values[document];
    if ((class_flags_[weight_class] & class_unweighted) != 0) {
        throw FormatError("section 'TFDW' holds no weight for document " + std::to_string(document));
    }
    return class_weights_[weight_class];
}

// The count table as rows by document weight, dense in the count from
// CountedWeights::first_code, so that a posting's weight is read in place
// of a search; built by the first counted column decoded.
const MappedModel::CountRows& MappedModel::count_rows() const {
    // Takes no lock itself: it is reached through decoded, which already holds it.
    if (count_rows_) {
        return *count_rows_;
    }
    auto rows = std::make_unique<CountRows>();
    std::unordered_map<std::uint64_t, std::uint32_t> row_of_bits;
    std::vector<std::uint8_t> widest;
    // This first pass only finds the largest coded count of each distinct weight, which fixes the
    // row widths; a second pass fills the cells. Rows are told apart by the bits of the weight, so
    // 0.0 and -0.0 get separate rows.
    for (std::size_t entry = 0; entry < count_weights_.count; ++entry) {
        const std::uint64_t count = count_counts_.values[entry];
        if (CountedWeights::codes_count(count)) {
            const auto [found, inserted] = row_of_bits.emplace(weight_bits(count_document_weights_.values[entry]),
                                                                static_cast<std::uint32_t>(widest.size()));
            if (inserted) {
                widest.push_back(0);
            }
            widest[found->second] = std::max(widest[found->second], static_cast<std::uint8_t>(count));
        }
    }
    std::uint64_t next_start = 0;
    for (std::uint8_t code : widest) {
        // Rows lie end to end. With a first code of 2, say, and largest counts of 4 and 3, the
        // rows take 3 and 2 cells and start at 0 and 3, for 5 cells in all.
        rows->row_starts.push_back(next_start);
        next_start += code - CountedWeights::first_code + 1;
    }
    // Row starts are stored in 32 bits with no_row reserved as a marker, so a start that reached
    // it would be cut or mistaken for a missing row. The check comes before the cells are
    // allocated.
    if (next_start >= CountRows::no_row) {
        throw FormatError("section 'TFKN': more counts than a mapped model can index");
    }
    rows->weights.assign(next_start, 0.0);
    // A code of 0 marks a cell with no entry in the count table, so its 0.0 is not taken for a
    // weight.
    rows->codes.assign(next_start, 0);
    for (std::size_t entry = 0; entry < count_weights_.count; ++entry) {
        const std::uint64_t count = count_counts_.values[entry];
        if (CountedWeights::codes_count(count)) {
            const std::uint32_t row = row_of_bits.at(weight_bits(count_document_weights_.values[entry]));
            const std::uint64_t at = rows->row_starts[row] + (count - CountedWeights::first_code);
            rows->weights[at] = count_weights_.values[entry];
            rows->codes[at] = static_cast<std::uint8_t>(count);
        }
    }
    const std::uint64_t documents = weight_classes_.count == 0 ? document_weights_.count : weight_classes_.count;
    rows->row_of_document.assign(documents, CountRows::no_row);
    for (std::uint32_t document = 0; document < documents; ++document) {
        // document_weight throws for a class without a weight. Such a document is passed over
        // here, since it may not appear in any counted column; it just keeps no_row.
        const bool weighted = weight_classes_.count == 0 ||
                              (class_flags_[weight_classes_.values[document]] & class_unweighted) == 0;
        if (weighted) {
            const auto found = row_of_bits.find(weight_bits(document_weight(document)));
            if (found != row_of_bits.end()) {
                // The start of the row is stored rather than its number, so that a lookup is one
                // addition.
                rows->row_of_document[document] = static_cast<std::uint32_t>(rows->row_starts[found->second]);
            }
        }
    }
    // Stored only once complete: an exception above leaves count_rows_ empty, to be built again on
    // the next call.
    count_rows_ = std::move(rows);
    return *count_rows_;
}

// The postings of a count other than 1 weigh what the count table holds for
// their document's weight and count: a code byte each names the count, as
// in a fitted model's columns, and a count beyond the codes is listed with
// its weight.
void MappedModel::decode_counted_weights(TermId term, DecodedColumn& decoded) const {
    const auto which = [term] { return "term " + std::to_string(term); };
    if (count_starts_.count == 0) {
        throw FormatError("section 'TFKS' is empty, yet " + which() + " has a counted column");
    }
    // A counted column always uses its term's freq list, so the counts are found by term and run
    // parallel to the decoded documents.
    expect_run(count_starts_, term, freq_counts_.count, "TFKS", "FRQC", which);
    const gap_coded::CountTable table(count_document_weights_.values, count_counts_.values, count_weights_.values,
                                      count_weights_.count);
    const CountRows& rows = count_rows();
    // Every posting starts out as weighing by its document alone, which is what a count of 1
    // means; the loop overwrites only the others.
    decoded.count_codes.assign(decoded.count, CountedWeights::shared);
    const std::uint8_t* at = freq_counts_.values + count_starts_[term];
    const std::uint8_t* end = freq_counts_.values + count_starts_[term + 1];
    for (std::size_t i = 0; i < decoded.count; ++i) {
        std::uint64_t count;
        // One number is read per posting, including counts of 1, to keep counts and documents in
        // step.
        if (!get_varint(at, end, count)) {
            throw FormatError("section 'TFKS': the counts of " + which() + " are fewer than its postings");
        }
        if (count == 1) {
            continue;
        }
        const std::uint32_t document = decoded.documents[i];
        const std::uint32_t row = rows.row_of_document[document];
        const std::uint64_t at = std::uint64_t{row} + (count - CountedWeights::first_code);
        // The sum above may point past this row into the next one, where the stored code is
        // smaller than the count and fails the last test. With rows starting at 0 and 3 and a
        // first code of 2, count 6 in the first row lands on cell 4, whose code can only be 3 or
        // 0.
        if (CountedWeights::codes_count(count) && row != CountRows::no_row && at < rows.codes.size() &&
            rows.codes[at] == count) {
            decoded.count_codes[i] = static_cast<std::uint8_t>(count);
        } else {
            // The table search throws a FormatError when no entry exists for this weight and
            // count. Positions are appended in ascending order, parallel to their weights.
            decoded.listed_weights.push_back(table.weight(document_weight(document), count, document));
            decoded.listed_positions.push_back(i);
            decoded.count_codes[i] = CountedWeights::listed;
        }
    }
    if (at != end) {
        throw FormatError("section 'TFKS': the counts of " + which() + " are more than its postings");
    }
    // The block maxima were taken from the weights by document, which postings with other counts
    // do not have, so they would be wrong as bounds.
    decoded.block_largest.reset();
}

void MappedModel::check_class_weights(DecodedColumn& decoded) const {
    // Queries read a posting's weight through its document's class in
    // place, so nothing is written per posting here: the pass only learns
    // whether the file has a bounded weight for every class met, and the
    // largest weight of each block, which the first query's bounds would
    // otherwise read every posting again for.
    constexpr std::size_t block = ColumnView::bound_block;
    constexpr std::size_t chains = 4;
    const std::size_t count = decoded.count;
    const std::uint32_t* documents = decoded.documents.get();
    const std::uint8_t* classes = weight_classes_.values;
    // Rounds up, so a last partial block has its own entry: with blocks of 128, say, 130 postings
    // make 2. An empty column makes none.
    const std::size_t blocks = (count + block - 1) / block;
    std::unique_ptr<double[]> block_largest(new double[blocks]);
    std::uint8_t flags_seen = 0;
    for (std::size_t start = 0; start < count; start += block) {
        const std::size_t end = std::min(start + block, count);
        // Separate running maxima, so that the comparisons overlap; each
        // starts at +0.0, so an all-zero block's largest is +0.0.
        double largest[chains] = {0.0, 0.0, 0.0, 0.0};
        std::size_t i = start;
        for (; i + chains <= end; i += chains) {
            for (std::size_t chain = 0; chain < chains; ++chain) {
                const std::uint8_t weight_class = classes[documents[i + chain]];
                // Flags are gathered without branching and judged after the pass. They are needed
                // beside the maxima because NaN loses the comparison in std::max and would leave
                // no trace there.
                flags_seen |= class_flags_[weight_class];
                largest[chain] = std::max(largest[chain], class_weights_[weight_class]);
            }
        }
        for (; i < end; ++i) {
            const std::uint8_t weight_class = classes[documents[i]];
            flags_seen |= class_flags_[weight_class];
            largest[0] = std::max(largest[0], class_weights_[weight_class]);
        }
        block_largest[start / block] = std::max(std::max(largest[0], largest[1]), std::max(largest[2], largest[3]));
    }
    if ((flags_seen & class_unweighted) != 0) {
        // Looks for the first offending document only once one is known to exist. The test matches
        // how the constructor sets class_unweighted, so the search cannot run off the end.
        const std::uint32_t* unweighted = std::find_if(documents, documents + count, [this](std::uint32_t document) {
            return weight_classes_.values[document] >= document_weights_.count;
        });
        throw FormatError("section 'TFDW' holds no weight for document " + std::to_string(*unweighted));
    }
    decoded.classed = true;
    // With an unbounded weight among the classes met, no maxima are handed out and the column's
    // block_largest stays null.
    if ((flags_seen & class_unbounded) == 0) {
        decoded.block_largest = std::move(block_largest);
    }
}

ExceptionsView MappedModel::exceptions(std::size_t column) const {
    // A file without the index has no exceptions in any column, the same as a column that carries
    // the marker.
    const std::uint32_t list = exception_index_.count == 0 ? WeightTable::no_exceptions : exception_index_.values[column];
    if (list == WeightTable::no_exceptions) {
        return {};
    }
    // Starts 0, 4, 9 describe two lists, so list 2 is refused. Passing this test also means that
    // start list + 1 exists.
    if (list >= list_starts_.count - 1) {
        throw FormatError("section 'TFCE': column " + std::to_string(column) + " names exception list " +
                          std::to_string(list) + " of " + std::to_string(list_starts_.count - 1));
    }
    const std::uint64_t first = list_starts_.values[list];
    const std::uint64_t end = list_starts_.values[list + 1];
    if (first > end || end > list_documents_.count) {
        throw FormatError("section 'TFXS': exception list " + std::to_string(list) + " lies outside section 'TFXD'");
    }
    // Columns may name the same list, so its order is checked once and remembered. A list that
    // fails is not remembered and is refused again on the next request.
    if (checked_lists_.count(list) == 0) {
        const std::uint32_t* documents = list_documents_.values + first;
        for (std::uint64_t i = 1; i < end - first; ++i) {
            if (!(documents[i - 1] < documents[i])) {
                throw FormatError("section 'TFXD' is not strictly ascending at entry " + std::to_string(i) +
                                  " of exception list " + std::to_string(list));
            }
        }
        checked_lists_.insert(list);
    }
    return {list_documents_.values + first, list_weights_.values + first, static_cast<std::size_t>(end - first)};
}

// Rebuilds the model from the whole file's bytes through ModelCodec; the columns decoded here play
// no part.
void MappedModel::load_into(Base& model) const {
    ModelCodec::reload(model, bytes_->data(), bytes_->size());
}

}  // namespace quillrank
