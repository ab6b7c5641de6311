/*
 * Scores documents against a query one token at a time and returns either all scores or the best
 * n. Documents that no token has listed share a single running score, so the per-document arrays
 * are touched only for those a posting or exception reaches. scores and best both call accumulate,
 * read the result and then reset, and since they share these arrays a Scorer handles one query at
 * a time.
 */
#include "model/Scorer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace quillrank {

// Higher scores come first, ties go to the lower index, and NaN ranks last. Comparing NaN with >
// alone would not give the consistent ordering that the heap and sort algorithms require.
bool ranks_before(const std::pair<double, std::uint64_t>& a, const std::pair<double, std::uint64_t>& b) {
    const bool a_nan = std::isnan(a.first);
    const bool b_nan = std::isnan(b.first);
    if (a_nan != b_nan) {
        return b_nan;
    }
    if (!a_nan && a.first != b.first) {
        return a.first > b.first;
    }
    return a.second < b.second;
}

Scorer::Scorer(std::uint64_t doc_n, const Vocabulary& vocabulary, const WeightTable& tf, const TermValues& idf)
    : doc_n_(doc_n), vocabulary_(vocabulary), tf_(tf), idf_(idf) {
    if (doc_n > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("doc_n exceeds the number of documents that can be ranked (2^32 - 1)");
    }
}

// Documents in the column get their own weight and all others its fallback. With idf 2, fallback
// 0.5 and a shared score of 1, a newly reached document of weight 3 gets 1 + 6 = 7, one reached
// earlier at 4 but not listed here gets 5, and the shared score becomes 2.
void Scorer::add_column(const ColumnView& column, double idf, std::uint32_t stamp) {
    auto add_listed = [&](std::uint32_t document, double weight) {
        // Zero means not yet reached in this query. Such a document starts from the shared score,
        // which holds the fallbacks of the earlier tokens.
        if (reached_[document] == 0) {
            reached_documents_.push_back(document);
            score_[document] = shared_score_;
        }
        score_[document] = weight * idf + score_[document];
        reached_[document] = stamp;
    };
    // Stopping at the first index past doc_n_ relies on ascending documents; a column may cover
    // more documents than are ranked.
    for (std::size_t i = 0; i < column.posting_count && column.documents[i] < doc_n_; ++i) {
        add_listed(column.documents[i], column.posting_weight(i));
    }
    if (column.exceptions != nullptr) {
        const auto& listed = column.exceptions->documents;
        for (std::size_t i = 0; i < listed.size() && listed[i] < doc_n_; ++i) {
            if (reached_[listed[i]] != stamp) {  // a posting of this column takes precedence
                add_listed(listed[i], column.exceptions->weights[i]);
            }
        }
    }
    const double fallback_product = column.fallback * idf;
    // Written as a negation so that a NaN product also enters the loop and spreads to the scores.
    if (!(fallback_product == 0.0)) {
        for (std::uint32_t document : reached_documents_) {
            if (reached_[document] != stamp) {
                score_[document] = fallback_product + score_[document];
            }
        }
    }
    // Must come last: documents first reached by this column need the shared score without this
    // column's fallback.
    shared_score_ = fallback_product + shared_score_;
}

void Scorer::accumulate(const Document& query) {
    // Allocated on the first query and reused afterwards.
    if (score_.size() != doc_n_) {
        score_.assign(doc_n_, 0.0);
        reached_.assign(doc_n_, 0);
    }
    shared_score_ = 0.0;
    std::uint32_t stamp = 0;
    for (const std::string& token : query) {
        const auto term = vocabulary_.find(token);
        if (!term || !tf_.contains(*term)) {
            continue;  // a token without weights adds nothing, whatever its idf
        }
        const ColumnView column = tf_.column(*term);
        if (column.length < doc_n_) {
            throw std::invalid_argument("inconsistent tables: a tf vector of a query token holds " +
                                        std::to_string(column.length) + " weights but doc_n is " +
                                        std::to_string(doc_n_));
        }
        // Stamps start at 1, leaving 0 for unreached. A repeated token gets a fresh stamp and adds
        // its weights again.
        add_column(column, idf_.value_or(*term, 0.0), ++stamp);
    }
}

// Costs only the documents reached. Old values may stay in score_, since a document's first reach
// overwrites them.
void Scorer::reset() {
    for (std::uint32_t document : reached_documents_) {
        reached_[document] = 0;
    }
    reached_documents_.clear();
}

std::vector<double> Scorer::scores(const Document& query) {
    accumulate(query);
    std::vector<double> scores(doc_n_, shared_score_);
    for (std::uint32_t document : reached_documents_) {
        scores[document] = score_[document];
    }
    reset();
    return scores;
}

std::vector<std::pair<double, std::uint64_t>> Scorer::best(const Document& query, std::uint64_t n) {
    accumulate(query);
    // A heap of the best n so far, its worst-ranked entry on top: most
    // documents fall below that entry and cost one comparison.
    std::vector<std::pair<double, std::uint64_t>> kept;
    // With ranks_before as the heap's less-than, the front is the entry that ranks last. For n = 2
    // and scores 3, 1, 2, the 1 sits on top and the 2 replaces it. The test on n keeps front()
    // from being called on an empty heap.
    auto offer = [&](double score, std::uint64_t document) {
        const std::pair<double, std::uint64_t> candidate(score, document);
        if (kept.size() < n) {
            kept.push_back(candidate);
            std::push_heap(kept.begin(), kept.end(), ranks_before);
        } else if (n > 0 && ranks_before(candidate, kept.front())) {
            std::pop_heap(kept.begin(), kept.end(), ranks_before);
            kept.back() = candidate;
            std::push_heap(kept.begin(), kept.end(), ranks_before);
        }
    };
    for (std::uint32_t document : reached_documents_) {
        offer(score_[document], document);
    }
    // Unreached documents all share one score, so the first n of them by
    // index stand for all of them.
    const std::uint64_t unreached = doc_n_ - reached_documents_.size();
    const std::uint64_t unreached_wanted = std::min<std::uint64_t>(n, unreached);
    for (std::uint64_t document = 0, taken = 0; taken < unreached_wanted; ++document) {
        if (reached_[document] == 0) {
            offer(shared_score_, document);
            ++taken;
        }
    }
    // Has to follow the loop above, which reads the marks that this clears.
    reset();
    // Sorting ascending under ranks_before puts the best document first.
    std::sort_heap(kept.begin(), kept.end(), ranks_before);
    return kept;
}

}  // namespace quillrank
