#pragma once

#include <cstdint>
#include <vector>

#include "model/DocumentTerms.h"

namespace quillrank {

// A freq table term-major, the way a compact file stores it: per term its
// documents, ascending, and the count of the term in each. The only place
// that knows how a model holds freq in memory: the codec reads and builds
// freq through these two conversions alone.
struct TermLists {
    std::vector<std::uint64_t> starts{0};    // per term + 1: term t owns [starts[t], starts[t + 1])
    std::vector<std::uint32_t> documents;
    std::vector<std::uint64_t> counts;

    std::size_t term_count() const { return starts.size() - 1; }
    std::size_t size(TermId term) const { return starts[term + 1] - starts[term]; }
};

// The lists of `freq` with its terms renumbered: term t of the result is
// the model's term model_term[t] (a permutation of the model's term ids).
TermLists term_lists_of(const DocumentTerms& freq, const std::vector<TermId>& model_term);

// The freq table of `document_count` documents that the lists describe;
// the entries of a document come in term id order.
DocumentTerms document_terms_of(const TermLists& lists, std::size_t document_count);

}  // namespace quillrank
