#include "files/TermLists.h"

#include <limits>
#include <stdexcept>

namespace quillrank {

namespace {

// Postings regrouped by a key: those of key k are [starts[k], starts[k + 1])
// of `others` and `counts`, in the order in which they were visited.
struct Regrouped {
    std::vector<std::uint64_t> starts;
    std::vector<std::uint32_t> others;
    std::vector<std::uint64_t> counts;
};

// Regroups the postings that `visit(emit)` produces (emit(key, other,
// count), twice over in the same order) by key. Scattering every posting
// straight to its place misses the cache at nearly each one when the keys
// jump about, so the postings are first dealt into at most 256 runs of
// consecutive keys (256 streams, each written in order), and each run is
// then scattered within its own range, which the cache holds.
template <class Visit>
Regrouped regroup(std::size_t key_count, Visit&& visit) {
    unsigned shift = 0;
    while ((key_count >> shift) > 256) {
        ++shift;
    }
    const std::size_t runs = (key_count >> shift) + 1;
    Regrouped grouped;
    grouped.starts.assign(key_count + 1, 0);
    std::vector<std::uint64_t> run_starts(runs + 1, 0);
    visit([&](std::size_t key, std::uint32_t, std::uint64_t) { ++grouped.starts[key + 1]; });
    for (std::size_t key = 0; key < key_count; ++key) {
        run_starts[(key >> shift) + 1] += grouped.starts[key + 1];
        grouped.starts[key + 1] += grouped.starts[key];
    }
    for (std::size_t run = 0; run < runs; ++run) {
        run_starts[run + 1] += run_starts[run];
    }
    struct Dealt {
        std::uint32_t key;
        std::uint32_t other;
        std::uint64_t count;
    };
    const std::size_t total = grouped.starts.back();
    std::vector<Dealt> dealt(total);
    std::vector<std::uint64_t> run_cursor(run_starts.begin(), run_starts.end() - 1);
    visit([&](std::size_t key, std::uint32_t other, std::uint64_t count) {
        dealt[run_cursor[key >> shift]++] = {static_cast<std::uint32_t>(key), other, count};
    });
    grouped.others.resize(total);
    grouped.counts.resize(total);
    std::vector<std::uint64_t> cursor(grouped.starts.begin(), grouped.starts.end() - 1);
    for (const Dealt& posting : dealt) {
        const std::uint64_t slot = cursor[posting.key]++;
        grouped.others[slot] = posting.other;
        grouped.counts[slot] = posting.count;
    }
    return grouped;
}

}  // namespace

TermLists term_lists_of(const DocumentTerms& freq, const std::vector<TermId>& model_term) {
    if (freq.document_count() > std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1) {
        throw std::length_error("freq holds more documents than a model file can number (2^32)");
    }
    // freq is held term by term: each list is copied whole, in file order.
    TermLists lists;
    lists.starts.reserve(model_term.size() + 1);
    lists.documents.reserve(freq.entry_count());
    lists.counts.reserve(freq.entry_count());
    for (TermId term : model_term) {
        freq.for_each_posting(term, [&](std::uint32_t document, std::uint64_t count) {
            lists.documents.push_back(document);
            lists.counts.push_back(count);
        });
        lists.starts.push_back(lists.documents.size());
    }
    return lists;
}

DocumentTerms document_terms_of(const TermLists& lists, std::size_t document_count) {
    // Terms are visited in order, so a document's terms ascend.
    const Regrouped grouped = regroup(document_count, [&](auto&& emit) {
        for (TermId term = 0; term < lists.term_count(); ++term) {
            for (std::uint64_t posting = lists.starts[term]; posting < lists.starts[term + 1]; ++posting) {
                emit(lists.documents[posting], term, lists.counts[posting]);
            }
        }
    });
    DocumentEntries freq;
    freq.reserve(document_count, grouped.others.size());
    for (std::size_t document = 0; document < document_count; ++document) {
        for (std::uint64_t slot = grouped.starts[document]; slot < grouped.starts[document + 1]; ++slot) {
            freq.append_entry(grouped.others[slot], grouped.counts[slot]);
        }
        freq.end_document();
    }
    std::vector<DocumentEntries> blocks;
    blocks.push_back(std::move(freq));
    return DocumentTerms::from_documents(std::move(blocks));
}

}  // namespace quillrank
