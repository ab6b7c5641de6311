#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "model/DocumentTerms.h"
#include "model/TermValues.h"
#include "model/Vocabulary.h"
#include "model/WeightTable.h"

namespace quillrank {

// Scores queries through the postings of their own tokens.
//
// A document's score for a query is the fold, over the query's tokens in
// order, of score = tf[token][document] * idf[token] + score, starting from
// 0.0. A document that has no posting or exception in any of the query's
// columns receives only fallback weights, so all such documents share one
// score, computed once. A document first reached at token j starts from
// that shared score as it stood before token j, and every token whose
// fallback product is not zero is added to each reached document that it
// does not list, so each document sees exactly the products, in exactly
// the order, of the dense definition.
//
// Skipping a zero fallback product is exact: the fold starts at +0.0 and
// x + y is -0.0 only when both are -0.0, so no score is ever -0.0, and
// adding +0.0 or -0.0 to any other value returns that value unchanged.
class Scorer {
public:
    Scorer(std::uint64_t doc_n, const Vocabulary& vocabulary, const WeightTable& tf, const TermValues& idf);

    std::vector<double> scores(const Document& query);
    // The `n` best (score, document) pairs, best first; NaN after every number.
    std::vector<std::pair<double, std::uint64_t>> best(const Document& query, std::uint64_t n);

private:
    void accumulate(const Document& query);
    void add_column(const ColumnView& column, double idf, std::uint32_t stamp);
    void reset();

    std::uint64_t doc_n_;
    const Vocabulary& vocabulary_;
    const WeightTable& tf_;
    const TermValues& idf_;

    std::vector<double> score_;          // by document, valid for reached documents
    std::vector<std::uint32_t> reached_; // by document: 0, or 1 + the last token that listed it
    std::vector<std::uint32_t> reached_documents_;
    double shared_score_ = 0.0;          // score of every document not reached
};

// Ranking order: higher scores first, NaN after every number, equal scores by
// ascending document. A strict total order, so sorting is well defined even
// with NaN scores.
bool ranks_before(const std::pair<double, std::uint64_t>& a, const std::pair<double, std::uint64_t>& b);

}  // namespace quillrank
