#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "storage/Corpus.h"
#include "storage/NarrowOffsets.h"
#include "storage/TermValues.h"
#include "storage/Vocabulary.h"
#include "support/UnfilledVector.h"

namespace quillrank {

// Counts stored one byte each: nearly every count is small, so one that
// does not fit is kept in a table of exceptions sorted by entry, which costs
// a search only for it.
class SmallCounts {
public:
    static bool is_small(std::uint64_t count) { return count < escaped; }

    void reserve(std::size_t entries) { small_.reserve(entries); }
    void push_back(std::uint64_t count);
    std::uint64_t at(std::uint64_t entry) const { return small_[entry] != escaped ? small_[entry] : exceptional(entry); }
    std::size_t size() const { return small_.size(); }
    // Sets the count of an entry of a table sized by `resize` (a small count
    // writes its own byte only); the exceptions must then be put in order by
    // `sort_exceptions`. Entries that `resize` adds hold no count until set:
    // every caller sets them all, often on several threads, and filling them
    // first would be a pass of its own on one.
    void resize(std::size_t entries) { small_.resize(entries); }
    void set(std::uint64_t entry, std::uint64_t count) {
        if (is_small(count)) {
            small_[entry] = static_cast<SmallCount>(count);
        } else {
            set_exceptional(entry, count);
        }
    }
    void sort_exceptions();
    // Becomes the counts of `bytes`, one entry each, when every one is below
    // `limit` (at most 255) and returns true; otherwise returns false and
    // changes nothing.
    bool assign_if_below(const std::uint8_t* bytes, std::size_t entries, std::uint8_t limit);
    // Every count as one byte, entry by entry, when all are below `limit`
    // (at most 255); null otherwise. A writer copies them as they are.
    const std::uint8_t* bytes_if_below(std::uint8_t limit) const;
    // Every count as one byte, entry by entry, a count of `escaped` or more
    // as `escaped`.
    const std::uint8_t* bytes() const { return small_.data(); }
    // The same for a writer that counts on the bytes themselves, each below
    // `escaped`; an entry it sets to `escaped` then needs `set` for its count.
    std::uint8_t* writable_bytes() { return small_.data(); }
    // A small count of this value stands for the entry's exception.
    static constexpr std::uint8_t escaped = 0xff;

private:
    using SmallCount = std::uint8_t;
    struct Exception {
        std::uint64_t entry;
        std::uint64_t count;
    };
    std::uint64_t exceptional(std::uint64_t entry) const;
    void set_exceptional(std::uint64_t entry, std::uint64_t count);

    UnfilledVector<SmallCount> small_;
    std::vector<Exception> exceptions_;  // ascending entries
};

// Per term, the ascending documents that hold it, and for `freq`'s lists
// the count of each posting. Immutable once built, so that `freq` and the
// fitted `tf` columns hold one copy of the lists (and a counted column its
// codes: see CountedWeights).
class PostingLists {
public:
    PostingLists() = default;
    // Those of term t are documents[starts[t] .. starts[t + 1]).
    PostingLists(const std::vector<std::uint64_t>& starts, UnfilledVector<std::uint32_t> documents,
                 SmallCounts counts = {})
        : starts_(starts), documents_(std::move(documents)), counts_(std::move(counts)) {}

    std::size_t posting_count() const { return documents_.size(); }
    // Terms from this one on hold no postings.
    TermId term_limit() const { return static_cast<TermId>(starts_.size() - 1); }
    std::uint64_t start(TermId term) const { return term < starts_.size() ? starts_[term] : documents_.size(); }
    const std::uint32_t* begin(TermId term) const { return documents_.data() + start(term); }
    const std::uint32_t* end(TermId term) const { return documents_.data() + start(term + 1); }
    std::uint32_t document(std::uint64_t posting) const { return documents_[posting]; }
    // One per posting for `freq`'s lists, else none.
    const SmallCounts& counts() const { return counts_; }

private:
    NarrowOffsets starts_ = NarrowOffsets(std::vector<std::uint64_t>{0});
    // Unfilled: the fit and the file reader write every posting, on several threads.
    UnfilledVector<std::uint32_t> documents_;
    SmallCounts counts_;
};

using SharedPostings = std::shared_ptr<const PostingLists>;

// The `freq` table document by document, as a corpus is counted and as
// files and assignments list it: one run of (term, count) entries per
// document. DocumentTerms holds the table term by term.
class DocumentEntries {
public:
    std::size_t document_count() const { return starts_.size() - 1; }
    std::size_t entry_count() const { return terms_.size(); }

    // Visits the (term, count) entries of one document in the order they were added.
    template <class Visit>
    void for_each_entry(std::size_t document, Visit&& visit) const {
        for (std::uint64_t entry = starts_[document]; entry < starts_[document + 1]; ++entry) {
            visit(terms_[entry], counts_.at(entry));
        }
    }

    void reserve(std::size_t documents, std::size_t entries);
    void append_entry(TermId term, std::uint64_t count) {
        terms_.push_back(term);
        counts_.push_back(count);
    }
    void end_document() { starts_.push_back(terms_.size()); }

private:
    friend class DocumentTerms;

    std::vector<std::uint64_t> starts_{0};
    std::vector<TermId> terms_;
    SmallCounts counts_;
};

// Per document, the count of each of its distinct tokens (the `freq` table),
// stored term by term: the documents of each term are posting lists that
// the weighting models read as they are and that the fitted tf columns
// share, and the counts lie beside them.
class DocumentTerms {
public:
    DocumentTerms() : lists_(std::make_shared<const PostingLists>()) {}

    std::size_t document_count() const { return document_count_; }
    std::size_t entry_count() const { return lists_->posting_count(); }
    const PostingLists& lists() const { return *lists_; }
    const SharedPostings& shared_lists() const { return lists_; }

    // The count of every entry as one byte, in the order of the posting
    // lists, when all are below `limit` (at most 255); null otherwise.
    const std::uint8_t* counts_if_below(std::uint8_t limit) const { return lists_->counts().bytes_if_below(limit); }
    // The count of the term's entry at `position` of its posting list.
    std::uint64_t count(TermId term, std::uint64_t position) const {
        return lists_->counts().at(lists_->start(term) + position);
    }
    // Visits the (document, count) entries of one term, documents ascending.
    template <class Visit>
    void for_each_posting(TermId term, Visit&& visit) const {
        const std::uint64_t end = lists_->start(term + 1);
        for (std::uint64_t entry = lists_->start(term); entry < end; ++entry) {
            visit(lists_->document(entry), lists_->counts().at(entry));
        }
    }
    // Visits every (term, document, count) entry, term by term.
    template <class Visit>
    void for_each_entry(Visit&& visit) const {
        for (TermId term = 0; term < lists_->term_limit(); ++term) {
            for_each_posting(term, [&](std::uint32_t document, std::uint64_t count) { visit(term, document, count); });
        }
    }

    // Blocks of consecutive documents, joined in order; each block is
    // released once read.
    static DocumentTerms from_documents(std::vector<DocumentEntries> blocks);
    // Takes over lists that are already term by term (as a file stores
    // them), with one count per posting, every document below document_count.
    static DocumentTerms from_lists(PostingLists lists, std::uint64_t document_count);
    DocumentEntries by_document() const;

    // The documents of `held` followed by those of `added`.
    static DocumentTerms joined(const DocumentTerms& held, const DocumentTerms& added);
    // Document d becomes new_index[d], or is dropped where that is `dropped`.
    static constexpr std::uint32_t dropped = 0xffffffffu;
    DocumentTerms renumbered(const std::vector<std::uint32_t>& new_index, std::uint64_t document_count) const;

    std::vector<TermMap<std::uint64_t>> to_maps(const Vocabulary& vocabulary) const;
    static DocumentTerms from_maps(const std::vector<TermMap<std::uint64_t>>& maps, Vocabulary& vocabulary);

private:
    class TermByTerm;

    // from_documents, given each block's number of entries of each term by term id.
    static DocumentTerms from_documents(std::vector<DocumentEntries> blocks,
                                        std::vector<std::vector<std::uint64_t>> entries_per_term);

    std::uint64_t document_count_ = 0;
    SharedPostings lists_;  // with their counts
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
// weighting models need. They are freq's own lists when those hold nothing
// else, as after a fit.
SharedPostings postings_of(const DocumentTerms& freq, std::uint64_t document_limit, const TermValues& keep);

}  // namespace quillrank
