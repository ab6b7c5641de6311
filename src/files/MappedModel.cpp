/*
 * Answers a query's lookups in place, from the sections of a mapped file. The constructor takes
 * the sections in file order, keeps a pointer and a length for those a query needs, and compares
 * lengths so that later indexing can rely on them. `find` turns a token into a term by binary
 * search; `column` finds a term's column in the same way, has `check_column` examine it under a
 * mutex, and returns a view that points into the mapping. `load_into` instead hands the whole file
 * to `ModelCodec`.
 */
#include "files/MappedModel.h"

#include <algorithm>
#include <limits>
#include <string>

#include "files/ModelCodec.h"

namespace quillrank {

namespace {

using layout::tag;

void expect_elements(std::size_t count, const char* section, std::size_t expected) {
    if (count != expected) {
        throw FormatError(std::string("section '") + section + "' holds " + std::to_string(count) +
                          " elements where " + std::to_string(expected) + " belong");
    }
}

// Documents of one list: strictly ascending and below `limit`.
void expect_documents(const std::uint32_t* documents, std::size_t count, std::uint64_t limit, const char* section,
                      const std::string& which) {
    // Starts at the second entry, so an empty list or a list of one document passes without a
    // comparison.
    for (std::size_t i = 1; i < count; ++i) {
        if (!(documents[i - 1] < documents[i])) {
            throw FormatError(std::string("section '") + section + "' is not strictly ascending at entry " +
                              std::to_string(i) + " of " + which);
        }
    }
    // The list is ascending by now, so its last document is its largest and stands for the rest.
    // With limit 10, documents 1, 4, 9 pass and 1, 4, 10 are refused.
    if (count > 0 && documents[count - 1] >= limit) {
        throw FormatError(std::string("section '") + section + "': " + which + " lists document " +
                          std::to_string(documents[count - 1]) + " beyond its length " + std::to_string(limit));
    }
}

}  // namespace

// Sections are taken in the order the file lays them out, so those that no query reads still have
// to be stepped over. The `skipped_` variables serve for that, and a later take simply overwrites
// an earlier one.
MappedModel::MappedModel(std::shared_ptr<const MappedBytes> bytes, SectionReader& file) : MappedFile(std::move(bytes)) {
    Section<std::uint64_t> skipped_u64;
    Section<std::uint32_t> skipped_u32;
    Section<std::uint8_t> skipped_u8;
    Section<double> skipped_f64;
    skipped_u64.take(file, tag("DL  "));
    token_bytes_.take(file, tag("TOKB"));
    token_ends_.take(file, tag("TOKE"));
    by_token_.take(file, tag("TOKS"));
    skipped_u64.take(file, tag("FRQS"));
    skipped_u32.take(file, tag("FRQT"));
    skipped_u8.take(file, tag("FRQC"));
    skipped_u64.take(file, tag("FRQX"));
    Section<TermId> df_terms;
    df_terms.take(file, tag("DF T"));
    skipped_f64.take(file, tag("DF V"));
    expect_elements(skipped_f64.count, "DF V", df_terms.count);
    token_count_ = df_terms.count;
    idf_terms_.take(file, tag("IDFT"));
    idf_values_.take(file, tag("IDFV"));
    column_terms_.take(file, tag("TFCT"));
    fallbacks_.take(file, tag("TFCF"));
    lengths_.take(file, tag("TFCL"));
    exception_index_.take(file, tag("TFCE"));
    modes_.take(file, tag("TFCW"));
    starts_.take(file, tag("TFCS"));
    weight_starts_.take(file, tag("TFCP"));
    documents_.take(file, tag("TFPD"));
    weights_.take(file, tag("TFPW"));
    document_weights_.take(file, tag("TFDW"));
    list_starts_.take(file, tag("TFXS"));
    list_documents_.take(file, tag("TFXD"));
    list_weights_.take(file, tag("TFXW"));

    // These comparisons make a position that is valid in one section valid in its partners too,
    // which the lookups index without a further test.
    expect_elements(by_token_.count, "TOKS", token_ends_.count);
    expect_elements(idf_values_.count, "IDFV", idf_terms_.count);
    const std::size_t columns = column_terms_.count;
    expect_elements(fallbacks_.count, "TFCF", columns);
    expect_elements(lengths_.count, "TFCL", columns);
    expect_elements(exception_index_.count, "TFCE", columns);
    expect_elements(modes_.count, "TFCW", columns);
    // One start more than there are columns: column i runs from start i to start i + 1, so the
    // last column needs no special case.
    expect_elements(starts_.count, "TFCS", columns + 1);
    expect_elements(weight_starts_.count, "TFCP", columns + 1);
    expect_elements(list_weights_.count, "TFXW", list_documents_.count);
    // `check_column` takes the number of lists as this count minus one. On an empty section that
    // unsigned subtraction would wrap round and let a list number through.
    if (list_starts_.count == 0) {
        throw FormatError("section 'TFXS' is empty; it holds at least the start 0");
    }
}

// Ends are stored without a leading 0, so term 0 starts at byte 0 and a later term where its
// predecessor ends. With ends 3, 3, 7, term 1 is the empty token and term 2 is bytes 3 to 6.
std::string_view MappedModel::token(TermId term) const {
    if (term >= token_ends_.count) {
        throw FormatError("section 'TOKS' names term " + std::to_string(term) + " of a vocabulary of " +
                          std::to_string(token_ends_.count));
    }
    const std::uint64_t start = term == 0 ? 0 : token_ends_.values[term - 1];
    const std::uint64_t end = token_ends_.values[term];
    if (start > end || end > token_bytes_.count) {
        throw FormatError("section 'TOKE': token " + std::to_string(term) + " ends outside the token bytes");
    }
    return {reinterpret_cast<const char*>(token_bytes_.values) + start, end - start};
}

// Binary search over the terms in token order. Probes go through `token`, so a bad entry raises
// FormatError where the search meets it. The ascending order itself is assumed: in an index out of
// order, a token that is present may be reported absent.
std::optional<TermId> MappedModel::find(std::string_view wanted) const {
    std::size_t low = 0;
    std::size_t high = by_token_.count;
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        const int order = token(by_token_.values[middle]).compare(wanted);
        if (order == 0) {
            return by_token_.values[middle];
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
    const TermId* end = idf_terms_.values + idf_terms_.count;
    const TermId* found = std::lower_bound(idf_terms_.values, end, term);
    return found != end && *found == term ? idf_values_.values[found - idf_terms_.values] : absent;
}

// The view is assigned after `check_column` returns, so it stays untouched when the term has no
// column or the check throws. It points into the mapping and must not outlive it.
bool MappedModel::column(TermId term, ColumnView& column) const {
    const TermId* end = column_terms_.values + column_terms_.count;
    const TermId* found = std::lower_bound(column_terms_.values, end, term);
    if (found == end || *found != term) {
        return false;
    }
    const std::size_t index = found - column_terms_.values;
    check_column(index);
    const std::uint64_t first = starts_.values[index];
    // Own weights are indexed by posting, shared ones by document number. The pointer for the
    // other kind is null, which tells the reader of the view which applies.
    const bool own_weights = modes_.values[index] == layout::explicit_weights;
    column = {fallbacks_.values[index],
              lengths_.values[index],
              documents_.values + first,
              static_cast<std::size_t>(starts_.values[index + 1] - first),
              own_weights ? weights_.values + weight_starts_.values[index] : nullptr,
              own_weights ? nullptr : document_weights_.values,
              exceptions(index)};
    return true;
}

// Does no checking of its own: `check_column` must have accepted the column first, as it has when
// `column` calls this.
ExceptionsView MappedModel::exceptions(std::size_t column) const {
    const std::uint32_t list = exception_index_.values[column];
    if (list == WeightTable::no_exceptions) {
        return {};
    }
    const std::uint64_t first = list_starts_.values[list];
    return {list_documents_.values + first, list_weights_.values + first,
            static_cast<std::size_t>(list_starts_.values[list + 1] - first)};
}

// A column is remembered after its checks pass, so one that throws is examined again on the next
// query. The lock spans the whole check because `check_exceptions` also changes a shared set and
// takes no lock itself.
void MappedModel::check_column(std::size_t column) const {
    std::lock_guard<std::mutex> guard(checking_);
    if (checked_columns_.count(column) == 0) {
        check_postings(column);
        const std::uint32_t list = exception_index_.values[column];
        if (list != WeightTable::no_exceptions) {
            if (list >= list_starts_.count - 1) {
                throw FormatError("section 'TFCE': column " + std::to_string(column) + " names exception list " +
                                  std::to_string(list) + " of " + std::to_string(list_starts_.count - 1));
            }
            check_exceptions(list);
        }
        checked_columns_.insert(column);
    }
}

void MappedModel::check_postings(std::size_t column) const {
    const std::string which = "column " + std::to_string(column);
    const std::uint64_t length = lengths_.values[column];
    if (length > std::numeric_limits<std::uint32_t>::max()) {
        throw FormatError("section 'TFCL': " + which + " describes " + std::to_string(length) +
                          " documents, more than can be indexed");
    }
    const std::uint64_t first = starts_.values[column];
    const std::uint64_t end = starts_.values[column + 1];
    if (first > end || end > documents_.count) {
        throw FormatError("section 'TFCS': the postings of " + which + " lie outside section 'TFPD'");
    }
    // The subtraction cannot wrap, since `first` is at most `end` here. With starts 0, 2, 5,
    // column 1 has 3 postings.
    const std::size_t count = end - first;
    const std::uint32_t* documents = documents_.values + first;
    expect_documents(documents, count, length, "TFPD", which);
    const std::uint8_t mode = modes_.values[column];
    if (mode == layout::explicit_weights) {
        const std::uint64_t weights_first = weight_starts_.values[column];
        const std::uint64_t weights_end = weight_starts_.values[column + 1];
        if (weights_first > weights_end || weights_end > weights_.count || weights_end - weights_first != count) {
            throw FormatError("section 'TFCP': the weights of " + which +
                              " are not one per posting inside section 'TFPW'");
        }
    } else if (mode == layout::document_weights) {
        // Documents ascend, so a weight for the last one means a weight for those before it.
        if (count > 0 && documents[count - 1] >= document_weights_.count) {
            throw FormatError("section 'TFDW' holds no weight for document " + std::to_string(documents[count - 1]));
        }
    } else {
        throw FormatError("section 'TFCW': " + which + " has the unknown weight mode " + std::to_string(mode));
    }
}

void MappedModel::check_exceptions(std::uint32_t list) const {
    // Columns may name the same list, so lists are remembered apart from columns.
    if (checked_lists_.count(list) != 0) {
        return;
    }
    const std::uint64_t first = list_starts_.values[list];
    const std::uint64_t end = list_starts_.values[list + 1];
    if (first > end || end > list_documents_.count) {
        throw FormatError("section 'TFXS': exception list " + std::to_string(list) +
                          " lies outside section 'TFXD'");
    }
    // A 32-bit document never reaches this limit, which switches the upper bound off: a list is
    // not tied to one column's length.
    expect_documents(list_documents_.values + first, end - first, std::numeric_limits<std::uint64_t>::max(), "TFXD",
                     "exception list " + std::to_string(list));
    checked_lists_.insert(list);
}

void MappedFile::load_into(Base& model) const {
    ModelCodec::reload(model, bytes_->data(), bytes_->size());
}

}  // namespace quillrank
