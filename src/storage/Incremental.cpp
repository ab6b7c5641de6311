#include "storage/Incremental.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace quillrank {

// Works in two passes over one array: the first marks removed slots, the second numbers the rest
// in order. With doc_n 5 and indices {3, 1} the array ends as {0, gone, 1, gone, 2} and
// kept_count_ is 3.
RemovedDocuments::RemovedDocuments(const std::vector<std::int64_t>& indices, std::uint64_t doc_n)
    : new_index_(doc_n, 0) {
    for (std::int64_t index : indices) {
        // No Python-style counting from the end: an index computed before an
        // earlier delete renumbered the documents would silently hit another one.
        if (index < 0 || static_cast<std::uint64_t>(index) >= doc_n) {
            throw std::out_of_range("document index " + std::to_string(index) + " is out of range: the model holds " +
                                    std::to_string(doc_n) + " documents");
        }
        // Slots start at 0, which differs from the mark, so finding the mark means this index came
        // earlier in the list.
        if (new_index_[index] == gone) {
            throw std::out_of_range("document index " + std::to_string(index) + " is listed twice");
        }
        new_index_[index] = gone;
    }
    std::uint32_t next = 0;
    for (std::uint32_t& slot : new_index_) {
        if (slot != gone) {
            slot = next++;
        }
    }
    kept_count_ = next;
}

void check_document_limit(std::uint64_t existing, std::uint64_t added) {
    // Subtracting from the limit, not adding the two counts, keeps a huge `added` from wrapping;
    // `existing` must itself be within the limit.
    if (added > std::numeric_limits<std::uint32_t>::max() - 1 - existing) {
        throw std::length_error("the model would hold more documents than it can index (2^32 - 1)");
    }
}

// Needs at least one document: for an empty dl the division is 0.0 / 0.0, a NaN.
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

std::vector<std::uint64_t> kept_lengths(const std::vector<std::uint64_t>& dl, const RemovedDocuments& removed) {
    std::vector<std::uint64_t> kept;
    kept.reserve(removed.kept_count());
    for (std::uint64_t document = 0; document < dl.size(); ++document) {
        // Walking in old order puts each kept length at its document's new index.
        if (!removed.removed(document)) {
            kept.push_back(dl[document]);
        }
    }
    return kept;
}

DocumentTerms kept_documents(const DocumentTerms& freq, const RemovedDocuments& removed) {
    return freq.renumbered(removed.new_indices(), removed.kept_count());
}

TermValues counts_added(const TermValues& df, const TermValues& added) {
    TermValues counts = df;
    added.for_each([&](TermId term, double count) { counts.add(term, count); });
    return counts;
}

TermValues counts_kept(const TermValues& df, const DocumentTerms& kept) {
    // The statistics of an updatable model describe one corpus, so a
    // term's count is the length of its list: what a delete leaves of the
    // list is its new count, without a pass over the removed entries.
    const PostingLists& lists = kept.lists();
    TermValues counts;
    counts.reserve(df.term_limit());
    df.for_each([&](TermId term, double) {
        const auto holders = static_cast<std::uint64_t>(lists.end(term) - lists.begin(term));
        if (holders > 0) {
            counts.set(term, static_cast<double>(holders));
        }
    });
    return counts;
}

TermValues fields_containing(const std::vector<TermValues>& field_df) {
    TermValues containing;
    for (const TermValues& df : field_df) {
        // The field's own count is ignored: a term present in two fields gets 2.0.
        df.for_each([&](TermId term, double) { containing.add(term, 1.0); });
    }
    return containing;
}

bool describes_corpus(std::uint64_t doc_n, const std::vector<std::uint64_t>& dl, const DocumentTerms& freq,
                      const TermValues& df) {
    // Checked first because the sums below are indexed by document, up to doc_n.
    if (dl.size() != doc_n || freq.document_count() != doc_n) {
        return false;
    }
    // The positive counts of a document must add up to its length. A sum
    // that never wraps past 2^64 and ends at the length passes it at no
    // entry, so only the sums are touched entry by entry.
    std::vector<std::uint64_t> length(doc_n, 0);
    bool broken = false;
    freq.for_each_entry([&](TermId, std::uint32_t document, std::uint64_t count) {
        std::uint64_t& sum = length[document];
        broken |= (count == 0) | (sum + count < sum);
        sum += count;
    });
    bool consistent = !broken;
    for (std::size_t document = 0; document < doc_n && consistent; ++document) {
        consistent = length[document] == dl[document];
    }
    const PostingLists& lists = freq.lists();
    std::size_t held_terms = 0;
    for (TermId term = 0; term < lists.term_limit() && consistent; ++term) {
        const auto holders = static_cast<std::size_t>(lists.end(term) - lists.begin(term));
        if (holders > 0) {
            ++held_terms;
            // contains must come before at, which does no bounds check of its own.
            consistent = df.contains(term) && df.at(term) == static_cast<double>(holders);
        }
    }
    // Equal totals rule out df terms without postings: lists holding terms 0 and 2 against a df of
    // 0, 1 and 2 give 2 and 3, so false.
    return consistent && held_terms == df.count();
}

}  // namespace quillrank
