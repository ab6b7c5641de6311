/*
 * Derives the tables of a model after documents are added or deleted, and checks whether given
 * tables agree with each other. For a delete, RemovedDocuments validates the indices and fixes the
 * renumbering, and the lengths, counts, document frequencies and postings are all filtered through
 * it, so they agree on which documents survive and in what order. For an add, new documents take
 * the indices after the existing ones. The helpers return new tables and leave their inputs alone,
 * except append_documents, which extends freq in place.
 */
#include "model/Incremental.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace quillrank {

// Marks the removed slots first, then numbers the remaining ones in order. Removing 1 and 3 from
// five documents leaves 0, gone, 1, gone, 2 and a kept count of 3.
RemovedDocuments::RemovedDocuments(const std::vector<std::int64_t>& indices, std::uint64_t doc_n)
    : new_index_(doc_n, 0) {
    for (std::int64_t index : indices) {
        // No Python-style counting from the end: an index computed before an
        // earlier delete renumbered the documents would silently hit another one.
        if (index < 0 || static_cast<std::uint64_t>(index) >= doc_n) {
            throw std::out_of_range("document index " + std::to_string(index) + " is out of range: the model holds " +
                                    std::to_string(doc_n) + " documents");
        }
        // An earlier listing has already marked the slot, so the marks double as the duplicate
        // check.
        if (new_index_[index] == gone) {
            throw std::out_of_range("document index " + std::to_string(index) + " is listed twice");
        }
        new_index_[index] = gone;
    }
    // Survivors keep their relative order, so new indices rise with old ones;
    // postings_after_delete relies on this to keep its lists sorted.
    std::uint32_t next = 0;
    for (std::uint32_t& slot : new_index_) {
        if (slot != gone) {
            slot = next++;
        }
    }
    kept_count_ = next;
}

// Compares with the room left instead of the sum, which could overflow for a huge addition. The
// existing number must itself be at most 2^32 - 2, or the subtraction would wrap.
void check_document_limit(std::uint64_t existing, std::uint64_t added) {
    if (added > std::numeric_limits<std::uint32_t>::max() - 1 - existing) {
        throw std::length_error("the model would hold more documents than it can index (2^32 - 1)");
    }
}

// Sums in integers, so lengths 3 and 4 give 7 / 2 = 3.5 with no rounding along the way. An empty
// list gives NaN.
double average_length(const std::vector<std::uint64_t>& dl) {
    std::uint64_t total = 0;
    for (std::uint64_t length : dl) {
        total += length;
    }
    return static_cast<double>(total) / static_cast<double>(dl.size());
}

std::vector<std::uint64_t> concatenated(const std::vector<std::uint64_t>& dl,
                                        const std::vector<std::uint64_t>& added) {
    std::vector<std::uint64_t> joined;
    joined.reserve(dl.size() + added.size());
    joined.insert(joined.end(), dl.begin(), dl.end());
    joined.insert(joined.end(), added.begin(), added.end());
    return joined;
}

// The length of a surviving document lands at its new index, because both follow the old order.
std::vector<std::uint64_t> kept_lengths(const std::vector<std::uint64_t>& dl, const RemovedDocuments& removed) {
    std::vector<std::uint64_t> kept;
    kept.reserve(removed.kept_count());
    for (std::uint64_t document = 0; document < dl.size(); ++document) {
        if (!removed.removed(document)) {
            kept.push_back(dl[document]);
        }
    }
    return kept;
}

void append_documents(DocumentTerms& freq, const DocumentTerms& added) {
    freq.append(added);
}

DocumentTerms kept_documents(const DocumentTerms& freq, const RemovedDocuments& removed) {
    DocumentTerms kept;
    // The old entry count is an upper bound, since the entries of removed documents are skipped.
    kept.reserve(removed.kept_count(), freq.entry_count());
    for (std::size_t document = 0; document < freq.document_count(); ++document) {
        if (!removed.removed(document)) {
            freq.for_each_entry(document, [&](TermId term, std::uint64_t count) { kept.append_entry(term, count); });
            kept.end_document();
        }
    }
    return kept;
}

// Both tables count documents, and the added documents are distinct from the old ones, so the
// frequencies add without correction.
TermValues counts_added(const TermValues& df, const TermValues& added) {
    TermValues counts = df;
    added.for_each([&](TermId term, double count) { counts.add(term, count); });
    return counts;
}

// A document has one entry per distinct term, so counting entries in the removed documents counts
// the documents each term loses. A frequency of 5 with 2 lost becomes 3.
TermValues counts_without(const TermValues& df, const DocumentTerms& freq, const RemovedDocuments& removed) {
    std::vector<std::uint64_t> lost;
    for (std::size_t document = 0; document < freq.document_count(); ++document) {
        if (removed.removed(document)) {
            freq.for_each_entry(document, [&](TermId term, std::uint64_t) {
                if (term >= lost.size()) {
                    lost.resize(term + 1, 0);
                }
                ++lost[term];
            });
        }
    }
    // Whole counts held as doubles: the difference is exact.
    TermValues counts;
    df.for_each([&](TermId term, double count) {
        // The lost counts reach only as far as the highest term seen in a removed document; later
        // terms lose nothing.
        const double left = count - static_cast<double>(term < lost.size() ? lost[term] : 0);
        // A term whose last document was removed is left out entirely instead of being held with a
        // zero.
        if (left > 0) {
            counts.set(term, left);
        }
    });
    return counts;
}

// The result is the number of fields that hold each term: one present in two of three fields gets
// 2.
TermValues fields_containing(const std::vector<TermValues>& field_df) {
    TermValues containing;
    for (const TermValues& df : field_df) {
        df.for_each([&](TermId term, double) { containing.add(term, 1.0); });
    }
    return containing;
}

// The last term visited sets the limit, so this depends on for_each going through terms in
// ascending order. An empty table gives 0.
static TermId term_limit(const TermValues& df) {
    TermId limit = 0;
    df.for_each([&](TermId term, double) { limit = term + 1; });
    return limit;
}

static std::size_t held_postings(const WeightTable& tf, TermId term) {
    return tf.contains(term) ? tf.column(term).posting_count : 0;
}

// Takes the old postings from the weight table, so only the added documents need inverting. A term
// with postings 0 and 4 that occurs in added document 1, with first_added at 10, gets 0, 4, 11.
// The lists stay ascending as long as the held documents lie below first_added.
InvertedLists postings_after_add(const WeightTable& tf, const TermValues& df, const DocumentTerms& added,
                                 std::uint32_t first_added) {
    const InvertedLists added_lists(added, added.document_count(), df);
    const TermId limit = term_limit(df);
    std::vector<std::uint64_t> starts(limit + 1, 0);
    for (TermId term = 0; term < limit; ++term) {
        // Terms absent from df get an empty range. The sizes here must match what the loop below
        // writes, or neighbouring lists would overlap.
        const std::size_t count =
            df.contains(term) ? held_postings(tf, term) + (added_lists.end(term) - added_lists.begin(term)) : 0;
        starts[term + 1] = starts[term] + count;
    }
    std::vector<std::uint32_t> documents(starts.back());
    df.for_each([&](TermId term, double) {
        std::uint32_t* out = documents.data() + starts[term];
        if (tf.contains(term)) {
            const ColumnView column = tf.column(term);
            out = std::copy(column.documents, column.documents + column.posting_count, out);
        }
        for (const std::uint32_t* document = added_lists.begin(term); document != added_lists.end(term); ++document) {
            *out++ = first_added + *document;
        }
    });
    return InvertedLists(std::move(starts), std::move(documents));
}

// List sizes are known only after filtering, so postings are appended and each boundary is
// recorded afterwards. If document 1 is removed, postings 0, 1, 3 become 0, 2.
InvertedLists postings_after_delete(const WeightTable& tf, const TermValues& df, const RemovedDocuments& removed) {
    const TermId limit = term_limit(df);
    std::vector<std::uint64_t> starts(limit + 1, 0);
    std::vector<std::uint32_t> documents;
    documents.reserve(tf.posting_count());
    for (TermId term = 0; term < limit; ++term) {
        if (df.contains(term) && tf.contains(term)) {
            const ColumnView column = tf.column(term);
            for (std::size_t i = 0; i < column.posting_count; ++i) {
                if (!removed.removed(column.documents[i])) {
                    documents.push_back(removed.new_index(column.documents[i]));
                }
            }
        }
        // Set for skipped terms as well, which gives them an empty range.
        starts[term + 1] = documents.size();
    }
    return InvertedLists(std::move(starts), std::move(documents));
}

// Recomputes lengths and document frequencies from freq and compares them exactly with dl and df.
// The sizes are checked first because the loops index by document.
bool describes_corpus(std::uint64_t doc_n, const std::vector<std::uint64_t>& dl, const DocumentTerms& freq,
                      const TermValues& df) {
    if (dl.size() != doc_n || freq.document_count() != doc_n) {
        return false;
    }
    std::vector<std::uint64_t> holders;
    bool consistent = true;
    for (std::size_t document = 0; document < doc_n && consistent; ++document) {
        std::uint64_t length = 0;
        freq.for_each_entry(document, [&](TermId term, std::uint64_t count) {
            // Testing against the remaining length keeps the running sum at or below dl, so the
            // subtraction cannot wrap and huge counts cannot overflow the sum. With a length of 5
            // and 3 already counted, a count of 3 exceeds the remaining 2 and fails.
            if (count == 0 || count > dl[document] - length) {
                consistent = false;
                return;
            }
            length += count;
            if (term >= holders.size()) {
                holders.resize(term + 1, 0);
            }
            ++holders[term];
        });
        consistent = consistent && length == dl[document];
    }
    std::size_t held_terms = 0;
    for (TermId term = 0; term < holders.size() && consistent; ++term) {
        if (holders[term] > 0) {
            ++held_terms;
            consistent = df.contains(term) && df.at(term) == static_cast<double>(holders[term]);
        }
    }
    // The loop above checks only terms found in freq; equal totals rule out extra terms in df that
    // no document holds.
    return consistent && held_terms == df.count();
}

}  // namespace quillrank
