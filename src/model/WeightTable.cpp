/*
 * Stores a weight per term and document as ascending postings around a fallback per column. A
 * Builder gathers new columns, and replace_columns either takes over its arrays whole or merges
 * them with the kept columns into a fresh table. Only then does classify_shared_weights run,
 * because the classes lie parallel to the final order of the postings. Readers go through column,
 * whose view points into the table's own arrays, so a view must not outlive a change to the table.
 * from_map and to_map convert from and to dense vectors and preserve the bits of every weight.
 */
#include "model/WeightTable.h"

#include "model/DenseBudget.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <unordered_map>

namespace quillrank {

bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof(double)) == 0;
}

std::uint64_t weight_bits(double value) {
    std::uint64_t bits;
    // Copied bytewise, because reading a double through an integer pointer would break the
    // aliasing rules.
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

double ColumnView::weight(std::uint64_t document) const {
    const std::uint32_t* end = documents + posting_count;
    // The binary searches rely on ascending documents. Postings are searched first because they
    // override the exceptions. The number is compared in 64 bits, so a large one is not cut down
    // to match a small document.
    const std::uint32_t* found = std::lower_bound(documents, end, document);
    if (found != end && *found == document) {
        return posting_weight(found - documents);
    }
    const std::uint32_t* listed_end = exceptions.documents + exceptions.count;
    const std::uint32_t* exception = std::lower_bound(exceptions.documents, listed_end, document);
    if (exception != listed_end && *exception == document) {
        return exceptions.weights[exception - exceptions.documents];
    }
    return fallback;
}

std::uint32_t WeightTable::Builder::add_exceptions(DocumentWeights exceptions) {
    exception_lists_.push_back(std::move(exceptions));
    return static_cast<std::uint32_t>(exception_lists_.size() - 1);
}

void WeightTable::Builder::begin_column(TermId term, double fallback, std::uint64_t length,
                                        std::uint32_t exceptions, bool shared) {
    // A column records only where it starts; its end is the start of the column begun after it.
    // All its postings must therefore be added before the next begin_column.
    columns_.push_back({term, fallback, length, exceptions, documents_.size(), shared ? shared_weights : weights_.size()});
}

ColumnView WeightTable::column(TermId term) const {
    // There is no range check here: callers must pass a term within the table, which contains can
    // tell them.
    const Column& held = columns_[term];
    ExceptionsView exceptions;
    if (held.exceptions != no_exceptions) {
        const DocumentWeights& list = exception_lists_[held.exceptions];
        exceptions = {list.documents.data(), list.weights.data(), list.documents.size()};
    }
    const bool shared = shares_weights(term);
    const bool classed = shared && !weight_classes_.empty();
    return {held.fallback,
            held.length,
            documents_.data() + starts_[term],
            starts_[term + 1] - starts_[term],
            shared ? nullptr : weights_.data() + held.weights_start,
            shared ? document_weights_.data() : nullptr,
            exceptions,
            classed ? weight_classes_.data() + starts_[term] : nullptr,
            classed ? class_weights_.data() : nullptr};
}

// Documents of equal weight bits share a class, so a classed posting reads
// exactly the bits its document's weight holds. The classes go to the
// weights with the most postings, where most reads happen.
void WeightTable::classify_shared_weights() {
    weight_classes_.clear();
    class_weights_.clear();
    std::vector<TermId> shared_terms;
    for (TermId term = 0; term < present_.size(); ++term) {
        if (present_[term] && shares_weights(term)) {
            shared_terms.push_back(term);
        }
    }
    if (shared_terms.empty()) {
        return;
    }
    // Keyed by bits rather than by value: as doubles, 0.0 and -0.0 would fall together, and a NaN,
    // unequal to itself, would get a new entry at each document.
    std::unordered_map<std::uint64_t, std::uint32_t> distinct_of_bits;
    std::vector<std::uint32_t> distinct_of_document(document_weights_.size());
    std::vector<double> distinct_weights;
    for (std::size_t document = 0; document < document_weights_.size(); ++document) {
        const double weight = document_weights_[document];
        auto [found, inserted] =
            distinct_of_bits.emplace(weight_bits(weight), static_cast<std::uint32_t>(distinct_weights.size()));
        if (inserted) {
            distinct_weights.push_back(weight);
        }
        distinct_of_document[document] = found->second;
    }
    std::vector<std::uint64_t> postings_of(distinct_weights.size(), 0);
    for (TermId term : shared_terms) {
        for (std::uint64_t i = starts_[term]; i < starts_[term + 1]; ++i) {
            // Counts postings, not documents: a weight held by one document with 500 postings
            // ranks above one held by ten documents with 20 postings each.
            ++postings_of[distinct_of_document[documents_[i]]];
        }
    }
    std::vector<std::uint32_t> by_postings(distinct_weights.size());
    std::iota(by_postings.begin(), by_postings.end(), 0);
    // Classes run from 0 to 254, since 255 is escape_class. With 300 distinct weights, 255 get a
    // class and the other 45 are read from document_weights_.
    const std::size_t class_count = std::min<std::size_t>(by_postings.size(), ColumnView::escape_class);
    std::partial_sort(by_postings.begin(), by_postings.begin() + class_count, by_postings.end(),
                      [&](std::uint32_t a, std::uint32_t b) {
                          // Ties go to the weight met first by document number, so the same table
                          // always gets the same classes.
                          return postings_of[a] != postings_of[b] ? postings_of[a] > postings_of[b] : a < b;
                      });
    std::vector<std::uint8_t> class_of_distinct(distinct_weights.size(), ColumnView::escape_class);
    for (std::size_t weight_class = 0; weight_class < class_count; ++weight_class) {
        class_of_distinct[by_postings[weight_class]] = static_cast<std::uint8_t>(weight_class);
        class_weights_.push_back(distinct_weights[by_postings[weight_class]]);
    }
    std::vector<std::uint8_t> class_of_document(document_weights_.size());
    for (std::size_t document = 0; document < document_weights_.size(); ++document) {
        class_of_document[document] = class_of_distinct[distinct_of_document[document]];
    }
    // Sized for all postings so that starts_ indexes both arrays. Postings of columns with their
    // own weights stay at escape_class, and column hands out no classes for those.
    weight_classes_.assign(documents_.size(), ColumnView::escape_class);
    for (TermId term : shared_terms) {
        for (std::uint64_t i = starts_[term]; i < starts_[term + 1]; ++i) {
            weight_classes_[i] = class_of_document[documents_[i]];
        }
    }
}

// Whether the built columns can become the whole table as they are: the
// table is empty, every term comes once in ascending order (as a fit builds
// them), and the built postings hold little spare room.
bool WeightTable::can_adopt(const Builder& built) const {
    const std::size_t postings = built.documents_.size();
    const std::size_t weights = built.weights_.size();
    // Adoption would drop any columns already held, hence the empty table. Spare room may be at
    // most an eighth: 800 postings pass with a capacity of 900 but not 901, and fewer than 8
    // postings allow none.
    if (count_ != 0 || built.documents_.capacity() - postings > postings / 8 ||
        built.weights_.capacity() - weights > weights / 8) {
        return false;
    }
    for (std::size_t index = 1; index < built.columns_.size(); ++index) {
        // Strict ascent also rules out a repeated term, which adopt_columns could not resolve.
        if (built.columns_[index].term <= built.columns_[index - 1].term) {
            return false;
        }
    }
    return true;
}

// Takes over the built arrays instead of copying them: the postings are
// most of a model's memory, and a fit or an update builds all of them.
void WeightTable::adopt_columns(Builder&& built) {
    const TermId term_limit = built.columns_.empty() ? 0 : built.columns_.back().term + 1;
    columns_.assign(term_limit, Column());
    present_.assign(term_limit, false);
    starts_.assign(term_limit + 1, built.documents_.size());
    std::uint64_t next_start = built.documents_.size();
    auto pending = built.columns_.rbegin();
    // Walks backwards so that an absent term takes the start of the next present one and gets an
    // empty range. With 9 postings and terms 1 and 3 starting at 0 and 5, starts_ becomes 0, 0, 5,
    // 5, 9, which leaves terms 0 and 2 empty.
    for (TermId term = term_limit; term-- > 0;) {
        if (pending != built.columns_.rend() && pending->term == term) {
            columns_[term] = {pending->fallback, pending->length, pending->exceptions, pending->weights_start};
            present_[term] = true;
            next_start = pending->start;
            ++pending;
        }
        starts_[term] = next_start;
    }
    documents_ = std::move(built.documents_);
    // Taken whole, so the weights_start offsets recorded by the builder stay valid.
    weights_ = std::move(built.weights_);
    document_weights_ = std::move(built.document_weights_);
    exception_lists_ = std::move(built.exception_lists_);
    count_ = built.columns_.size();
}

void WeightTable::replace_columns(Builder&& built) {
    if (can_adopt(built)) {
        WeightTable adopted;
        adopted.adopt_columns(std::move(built));
        *this = std::move(adopted);
        classify_shared_weights();
        return;
    }
    // Rebuilt columns, by term id (a later column for the same term wins).
    std::vector<std::size_t> rebuilt;
    for (std::size_t index = 0; index < built.columns_.size(); ++index) {
        const TermId term = built.columns_[index].term;
        if (term >= rebuilt.size()) {
            // The column count, which is never a valid index, marks a term that is not rebuilt;
            // is_rebuilt tests for it.
            rebuilt.resize(term + 1, built.columns_.size());
        }
        rebuilt[term] = index;
    }
    const std::size_t term_limit = std::max(present_.size(), rebuilt.size());
    auto is_rebuilt = [&](TermId term) { return term < rebuilt.size() && rebuilt[term] < built.columns_.size(); };

    // Kept columns that share this table's document weights go on sharing
    // them, unless the built columns bring document weights of their own:
    // then the kept ones take theirs as weights of their own.
    const bool kept_keep_sharing = !built.shares_weights_;
    auto keeps_shared_weights = [&](const Column& column) {
        return column.weights_start == shared_weights && kept_keep_sharing;
    };

    WeightTable merged;
    merged.columns_.resize(term_limit);
    merged.present_.resize(term_limit, false);
    merged.starts_.assign(term_limit + 1, 0);
    merged.exception_lists_ = std::move(built.exception_lists_);
    // Document weights that stay are copied, not moved, so this table remains intact until the
    // merged one replaces it.
    merged.document_weights_ = built.shares_weights_ ? std::move(built.document_weights_) : document_weights_;
    std::vector<std::uint32_t> kept_list_index(exception_lists_.size(), no_exceptions);
    // Sized exactly: the postings are most of a model's memory.
    std::uint64_t posting_total = built.documents_.size();
    std::uint64_t weight_total = built.weights_.size();
    for (TermId term = 0; term < present_.size(); ++term) {
        if (present_[term] && !is_rebuilt(term)) {
            posting_total += starts_[term + 1] - starts_[term];
            weight_total += keeps_shared_weights(columns_[term]) ? 0 : starts_[term + 1] - starts_[term];
        }
    }
    merged.documents_.reserve(posting_total);
    merged.weights_.reserve(weight_total);

    for (TermId term = 0; term < term_limit; ++term) {
        merged.starts_[term] = merged.documents_.size();
        if (is_rebuilt(term)) {
            const std::size_t index = rebuilt[term];
            const auto& pending = built.columns_[index];
            // The end follows the order in which columns were begun, not the order of term ids, so
            // it comes from the next index in the builder.
            const std::uint64_t end =
                index + 1 < built.columns_.size() ? built.columns_[index + 1].start : built.documents_.size();
            Column column{pending.fallback, pending.length, pending.exceptions, shared_weights};
            if (pending.weights_start != shared_weights) {
                column.weights_start = merged.weights_.size();
                // Each posting with its own weight was added together with that weight, so both
                // ranges have equal length: postings 10 to 14 with weights_start 6 take weights 6
                // to 10, ends excluded.
                merged.weights_.insert(merged.weights_.end(), built.weights_.begin() + pending.weights_start,
                                       built.weights_.begin() + pending.weights_start + (end - pending.start));
            }
            merged.columns_[term] = column;
            merged.documents_.insert(merged.documents_.end(), built.documents_.begin() + pending.start,
                                     built.documents_.begin() + end);
        } else if (contains(term)) {
            Column kept = columns_[term];
            if (kept.exceptions != no_exceptions) {
                // A list is copied when the first kept column needs it, and later columns reuse
                // its new index. If the builder brought one list, the first one carried over gets
                // index 1 for every column that used it. Lists that no kept column uses are
                // dropped.
                std::uint32_t& moved = kept_list_index[kept.exceptions];
                if (moved == no_exceptions) {
                    merged.exception_lists_.push_back(exception_lists_[kept.exceptions]);
                    moved = static_cast<std::uint32_t>(merged.exception_lists_.size() - 1);
                }
                kept.exceptions = moved;
            }
            if (!keeps_shared_weights(kept)) {
                // The view reads this table's old arrays, so it serves both a column with its own
                // weights and one that must stop sharing, whose weights are written out posting by
                // posting.
                const ColumnView view = column(term);
                kept.weights_start = merged.weights_.size();
                for (std::size_t i = 0; i < view.posting_count; ++i) {
                    merged.weights_.push_back(view.posting_weight(i));
                }
            }
            merged.columns_[term] = kept;
            merged.documents_.insert(merged.documents_.end(), documents_.begin() + starts_[term],
                                     documents_.begin() + starts_[term + 1]);
        } else {
            // An absent term keeps a default column, and its start equals the next term's, so its
            // range is empty.
            continue;
        }
        merged.present_[term] = true;
        ++merged.count_;
    }
    // Closes the range of the last term, which is read as starts_[term + 1].
    merged.starts_[term_limit] = merged.documents_.size();
    *this = std::move(merged);
    // Merging moves postings to new positions and may bring other document weights, so the classes
    // are computed afresh.
    classify_shared_weights();
}

TermMap<std::vector<double>> WeightTable::to_map(const Vocabulary& vocabulary) const {
    // Summed as a double so that a huge total cannot wrap around; the check comes before any dense
    // vector is allocated.
    double entries = 0.0;
    for (const Column& column : columns_) {
        entries += static_cast<double>(column.length);
    }
    // A double here, then a float object and a list slot in Python.
    check_dense_fits("tf", entries, 8.0 + 32.0);
    TermMap<std::vector<double>> map;
    map.reserve(count_);
    for_each_column([&](TermId term, const ColumnView& column) {
        std::vector<double> dense(column.length, column.fallback);
        for (std::size_t i = 0; i < column.exceptions.count; ++i) {
            // A shared list may name documents beyond the length of this column, and those are
            // skipped. Postings get no such test, so their documents must lie below the length.
            if (column.exceptions.documents[i] < column.length) {
                dense[column.exceptions.documents[i]] = column.exceptions.weights[i];
            }
        }
        // Written after the exceptions so that postings win, the same precedence as in
        // ColumnView::weight.
        for (std::size_t i = 0; i < column.posting_count; ++i) {
            dense[column.documents[i]] = column.posting_weight(i);
        }
        map.emplace(vocabulary.token(term), std::move(dense));
    });
    return map;
}

// The most frequent bit pattern of a dense vector (majority vote, exact when
// one value holds more than half the entries, which is the common case of a
// sparse weight vector); every other entry becomes a posting.
static double majority_value(const std::vector<double>& dense) {
    double candidate = 0.0;
    std::size_t votes = 0;
    for (double value : dense) {
        // For 0, 0, 3, 0 the votes go 1, 2, 1, 2 and 0 wins, leaving one posting. For 1, 2, 3 no
        // majority exists and 3 is returned, which costs more postings but loses nothing, as
        // entries with other bits are all stored. An empty vector gives 0.0.
        if (votes == 0) {
            candidate = value;
            votes = 1;
        } else if (same_bits(value, candidate)) {
            ++votes;
        } else {
            --votes;
        }
    }
    return candidate;
}

WeightTable WeightTable::from_map(const TermMap<std::vector<double>>& map, Vocabulary& vocabulary) {
    if (std::any_of(map.begin(), map.end(), [](const auto& entry) {
            // Postings hold 32-bit document numbers. All vectors are checked before the first
            // intern, so a rejected map adds no tokens to the vocabulary.
            return entry.second.size() > std::numeric_limits<std::uint32_t>::max();
        })) {
        throw std::length_error("a tf vector holds more entries than documents can be indexed (2^32 - 1)");
    }
    Builder built;
    for (const auto& [token, dense] : map) {
        const double fallback = majority_value(dense);
        // The vocabulary may already know some tokens, so ids need not ascend here;
        // replace_columns then merges instead of adopting.
        built.begin_column(vocabulary.intern(token), fallback, dense.size(), no_exceptions);
        for (std::size_t document = 0; document < dense.size(); ++document) {
            if (!same_bits(dense[document], fallback)) {
                built.add_posting(static_cast<std::uint32_t>(document), dense[document]);
            }
        }
    }
    WeightTable table;
    table.replace_columns(std::move(built));
    return table;
}

}  // namespace quillrank
