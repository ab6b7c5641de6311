#pragma once

#include <cstdint>
#include <vector>

#include "storage/DocumentTerms.h"
#include "storage/TermValues.h"

namespace quillrank {

// Adding and deleting documents: the statistics of the corpus after the
// change, derived from the stored statistics and the changed documents
// alone, so that the models' own weighting code can run on them and give
// the tables of a fit on the resulting corpus.

// The documents a delete removes: every index in [0, doc_n), each at most
// once, in any order. Anything else is refused before the model changes.
class RemovedDocuments {
public:
    RemovedDocuments(const std::vector<std::int64_t>& indices, std::uint64_t doc_n);

    bool removed(std::uint64_t document) const { return new_index_[document] == gone; }
    // The index of a kept document once the removed ones are gone.
    std::uint32_t new_index(std::uint64_t document) const { return new_index_[document]; }
    std::uint64_t kept_count() const { return kept_count_; }
    // Per document its new index, or DocumentTerms::dropped.
    const std::vector<std::uint32_t>& new_indices() const { return new_index_; }

private:
    static constexpr std::uint32_t gone = DocumentTerms::dropped;
    std::vector<std::uint32_t> new_index_;
    std::uint64_t kept_count_ = 0;
};

// Refuses a model that would hold more documents than postings can name.
void check_document_limit(std::uint64_t existing, std::uint64_t added);

// sum(dl) / doc_n, the sum taken as an integer, exactly as a fit forms it.
double average_length(const std::vector<std::uint64_t>& dl);

std::vector<std::uint64_t> concatenated(const std::vector<std::uint64_t>& dl,
                                        const std::vector<std::uint64_t>& added);
std::vector<std::uint64_t> kept_lengths(const std::vector<std::uint64_t>& dl, const RemovedDocuments& removed);

DocumentTerms kept_documents(const DocumentTerms& freq, const RemovedDocuments& removed);

// Document counts after the change; a term no kept document holds is dropped.
TermValues counts_added(const TermValues& df, const TermValues& added);
// The counts of the terms of `df` in `kept`, the documents a delete leaves.
TermValues counts_kept(const TermValues& df, const DocumentTerms& kept);

// How many of `field_df` hold each term (BM25F's total_df).
TermValues fields_containing(const std::vector<TermValues>& field_df);

// Whether dl, freq and df are the statistics of one corpus of doc_n
// documents, as a fit leaves them: a model file may hold anything.
bool describes_corpus(std::uint64_t doc_n, const std::vector<std::uint64_t>& dl, const DocumentTerms& freq,
                      const TermValues& df);

}  // namespace quillrank
