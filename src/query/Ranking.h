#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "query/ColumnBounds.h"
#include "query/Domain.h"
#include "storage/Corpus.h"
#include "storage/Vocabulary.h"
#include "storage/WeightTable.h"

namespace quillrank {

using Queries = std::vector<Document>;
using Ranked = std::pair<double, std::uint64_t>;  // (score, document)

// Ranking order: higher scores first, NaN after every number, equal scores by
// ascending document. A strict total order, so sorting is well defined even
// with NaN scores.
bool ranks_before(const Ranked& a, const Ranked& b);

// Where a query finds the id, the tf column and the idf of its tokens:
// tables in memory, or a model file read in place.
class TermSource {
public:
    virtual ~TermSource() = default;
    virtual std::optional<TermId> find(std::string_view token) const = 0;
    // False when the term has no tf column.
    virtual bool column(TermId term, ColumnView& column) const = 0;
    virtual double idf_or(TermId term, double absent) const = 0;
    // One past the largest term id.
    virtual std::size_t term_limit() const = 0;
};

// The tables a query reads, as they stand under the model's read lock.
struct ScoringTables {
    std::uint64_t doc_n;
    const TermSource& terms;
    const ColumnBoundsCache& bounds;
};

// A document's score for a query is the fold, over the query's tokens in
// order, of score = tf[token][document] * idf[token] + score, starting from
// 0.0; a token without a tf column adds nothing. Every path below computes
// exactly that fold for every document it reports, so the scores agree bit
// for bit with the dense definition whichever path answered.
//
// Adding a zero product is exact and may be skipped: the fold starts at
// +0.0 and x + y is -0.0 only when both are -0.0, so no partial score is
// ever -0.0, and adding +0.0 or -0.0 to any other value returns it unchanged.

// Writes the query's score of every document below doc_n to `out`.
void score_into(const ScoringTables& tables, const Document& query, double* out);

// The `n` best (score, document) pairs among the documents of `domain`,
// best first; `n` must not exceed the domain's size. Memory grows with `n`,
// the query's postings and a listed domain's size, never with doc_n.
std::vector<Ranked> best(const ScoringTables& tables, const Document& query, std::uint64_t n,
                         const Domain& domain);

}  // namespace quillrank
