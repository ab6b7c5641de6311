#include "files/TermLists.h"

#include <limits>
#include <stdexcept>

namespace quillrank {

TermLists term_lists_of(const DocumentTerms& freq, const std::vector<TermId>& new_id, std::size_t term_count) {
    if (freq.document_count() > std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1) {
        throw std::length_error("freq holds more documents than a model file can number (2^32)");
    }
    // Two counting passes: list sizes, then each entry into its place. The
    // documents are visited in order, so every list comes out ascending.
    TermLists lists;
    lists.starts.assign(term_count + 1, 0);
    const std::size_t documents = freq.document_count();
    for (std::size_t document = 0; document < documents; ++document) {
        freq.for_each_entry(document, [&](TermId term, std::uint64_t) { ++lists.starts[new_id[term] + 1]; });
    }
    for (std::size_t term = 0; term < term_count; ++term) {
        lists.starts[term + 1] += lists.starts[term];
    }
    lists.documents.resize(lists.starts.back());
    lists.counts.resize(lists.starts.back());
    std::vector<std::uint64_t> cursor(lists.starts.begin(), lists.starts.end() - 1);
    for (std::size_t document = 0; document < documents; ++document) {
        freq.for_each_entry(document, [&](TermId term, std::uint64_t count) {
            const std::uint64_t at = cursor[new_id[term]]++;
            lists.documents[at] = static_cast<std::uint32_t>(document);
            lists.counts[at] = count;
        });
    }
    return lists;
}

DocumentTerms document_terms_of(const TermLists& lists, std::size_t document_count) {
    std::vector<std::uint64_t> starts(document_count + 1, 0);
    for (std::uint32_t document : lists.documents) {
        ++starts[document + 1];
    }
    for (std::size_t document = 0; document < document_count; ++document) {
        starts[document + 1] += starts[document];
    }
    // Per document slot, the posting that fills it; terms ascend within a
    // document because the lists are visited in term order.
    std::vector<std::uint64_t> posting_at(lists.documents.size());
    std::vector<TermId> term_at(lists.documents.size());
    for (TermId term = 0; term < lists.term_count(); ++term) {
        for (std::uint64_t posting = lists.starts[term]; posting < lists.starts[term + 1]; ++posting) {
            const std::uint64_t slot = starts[lists.documents[posting]]++;
            posting_at[slot] = posting;
            term_at[slot] = term;
        }
    }
    DocumentTerms freq;
    freq.reserve(document_count, lists.documents.size());
    std::uint64_t slot = 0;
    for (std::size_t document = 0; document < document_count; ++document) {
        for (; slot < starts[document]; ++slot) {
            freq.append_entry(term_at[slot], lists.counts[posting_at[slot]]);
        }
        freq.end_document();
    }
    return freq;
}

}  // namespace quillrank
