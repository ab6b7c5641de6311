#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model/Corpus.h"
#include "model/TermValues.h"
#include "model/Vocabulary.h"

namespace quillrank {


// Per document, the count of each of its distinct tokens (the `freq` table),
// stored as one run of (term, count) entries per document. Nearly every
// count is small, so a count takes one byte; the few that do not fit are
// kept in a table of exceptions sorted by entry, which costs a search only
// for them.
class DocumentTerms {
public:
    std::size_t document_count() const { return starts_.size() - 1; }
    std::size_t entry_count() const { return terms_.size(); }

    // Visits the (term, count) entries of one document in first-occurrence order.
    template <class Visit>
    void for_each_entry(std::size_t document, Visit&& visit) const {
        for (std::uint64_t entry = starts_[document]; entry < starts_[document + 1]; ++entry) {
            visit(terms_[entry], count_at(entry));
        }
    }

    void reserve(std::size_t documents, std::size_t entries);
    void append_entry(TermId term, std::uint64_t count);
    void end_document() { starts_.push_back(terms_.size()); }
    // Adds the documents of `added` after those held.
    void append(const DocumentTerms& added);
    // Drops every document from `documents` on; allocates nothing.
    void truncate(std::size_t documents);
    void clear();
    void shrink_to_fit();

    std::vector<TermMap<std::uint64_t>> to_maps(const Vocabulary& vocabulary) const;
    static DocumentTerms from_maps(const std::vector<TermMap<std::uint64_t>>& maps, Vocabulary& vocabulary);

private:
    using SmallCount = std::uint8_t;
    // A small count of this value stands for the entry's exception.
    static constexpr SmallCount escaped = 0xff;
    struct Exception {
        std::uint64_t entry;
        std::uint64_t count;
    };

    std::uint64_t count_at(std::uint64_t entry) const {
        return small_counts_[entry] != escaped ? small_counts_[entry] : exceptional_count(entry);
    }
    std::uint64_t exceptional_count(std::uint64_t entry) const;

    std::vector<std::uint64_t> starts_{0};
    std::vector<TermId> terms_;
    std::vector<SmallCount> small_counts_;
    std::vector<Exception> exceptions_;  // ascending entries
};

// The statistics of one tokenised corpus, as `init` computes them.
struct CorpusCounts {
    std::vector<std::uint64_t> dl;
    DocumentTerms freq;
    TermValues df;
    double avgdl = 0.0;
};

// Counts tokens, documents and lengths in one pass over the corpus.
CorpusCounts count_corpus(const Corpus& corpus, Vocabulary& vocabulary);

// For each term accepted by `keep`, the ascending documents (below
// `document_limit`) whose `freq` entry holds the term: the postings the
// weighting models need, derived from `freq` in two counting passes.
class InvertedLists {
public:
    InvertedLists() = default;
    InvertedLists(const DocumentTerms& freq, std::uint64_t document_limit, const TermValues& keep);
    // Lists already built: those of term t are documents[starts[t] .. starts[t + 1]).
    InvertedLists(std::vector<std::uint64_t> starts, std::vector<std::uint32_t> documents)
        : starts_(std::move(starts)), documents_(std::move(documents)) {}

    std::size_t posting_count() const { return documents_.size(); }
    const std::uint32_t* begin(TermId term) const { return documents_.data() + start(term); }
    const std::uint32_t* end(TermId term) const { return documents_.data() + start(term + 1); }

private:
    std::uint64_t start(TermId term) const { return term < starts_.size() ? starts_[term] : documents_.size(); }

    std::vector<std::uint64_t> starts_;
    std::vector<std::uint32_t> documents_;
};

}  // namespace quillrank
