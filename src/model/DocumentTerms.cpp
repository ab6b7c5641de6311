#include "model/DocumentTerms.h"

#include "model/DenseBudget.h"

#include <limits>
#include <stdexcept>

namespace quillrank {

void DocumentTerms::append_entry(TermId term, std::uint64_t count) {
    terms_.push_back(term);
    counts_.push_back(count);
}

void DocumentTerms::reserve(std::size_t documents, std::size_t entries) {
    starts_.reserve(documents + 1);
    terms_.reserve(entries);
    counts_.reserve(entries);
}

void DocumentTerms::truncate(std::size_t documents) {
    starts_.resize(documents + 1);
    terms_.resize(starts_.back());
    counts_.resize(starts_.back());
}

void DocumentTerms::clear() {
    *this = DocumentTerms();
}

void DocumentTerms::shrink_to_fit() {
    starts_.shrink_to_fit();
    terms_.shrink_to_fit();
    counts_.shrink_to_fit();
}

std::vector<TermMap<std::uint64_t>> DocumentTerms::to_maps(const Vocabulary& vocabulary) const {
    // Per entry a map node with its string here, then a dict slot, a str
    // and an int in Python; per document a map and a dict.
    check_dense_fits("freq", static_cast<double>(entry_count()) + 2.0 * static_cast<double>(document_count()),
                     64.0 + 100.0);
    std::vector<TermMap<std::uint64_t>> maps(document_count());
    for (std::size_t document = 0; document < maps.size(); ++document) {
        for_each_entry(document, [&](TermId term, std::uint64_t count) {
            maps[document].emplace(vocabulary.token(term), count);
        });
    }
    return maps;
}

DocumentTerms DocumentTerms::from_maps(const std::vector<TermMap<std::uint64_t>>& maps,
                                       Vocabulary& vocabulary) {
    DocumentTerms terms;
    for (const auto& map : maps) {
        for (const auto& [token, count] : map) {
            terms.append_entry(vocabulary.intern(token), count);
        }
        terms.end_document();
    }
    return terms;
}

CorpusCounts count_corpus(const Corpus& corpus, Vocabulary& vocabulary) {
    CorpusCounts counts;
    counts.dl.reserve(corpus.size());
    // A document has at most as many distinct tokens as tokens.
    counts.freq.reserve(corpus.size(), corpus.token_count());
    std::uint64_t total_length = 0;
    // Counts of the current document by term id; `seen` lists the ids to
    // reset, so each document costs its own length, not the vocabulary's.
    std::vector<std::uint64_t> document_count;
    std::vector<TermId> seen;
    for (std::size_t document = 0; document < corpus.size(); ++document) {
        const std::uint64_t length = corpus.document_length(document);
        counts.dl.push_back(length);
        total_length += length;
        corpus.for_each_token(document, [&](std::string_view token) {
            const TermId term = vocabulary.intern(token);
            if (term >= document_count.size()) {
                document_count.resize(vocabulary.size(), 0);
            }
            if (document_count[term]++ == 0) {
                seen.push_back(term);
            }
        });
        for (TermId term : seen) {
            counts.freq.append_entry(term, document_count[term]);
            counts.df.add(term, 1.0);
            document_count[term] = 0;
        }
        counts.freq.end_document();
        seen.clear();
    }
    counts.avgdl = static_cast<double>(total_length) / static_cast<double>(corpus.size());
    counts.freq.shrink_to_fit();
    return counts;
}

InvertedLists::InvertedLists(const DocumentTerms& freq, std::uint64_t document_limit, const TermValues& keep) {
    if (document_limit > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("the model holds more documents than it can index (2^32 - 1)");
    }
    const auto documents = static_cast<std::uint32_t>(document_limit);
    std::vector<std::uint64_t> counts;
    auto visit_kept = [&](auto&& visit) {
        for (std::uint32_t document = 0; document < documents; ++document) {
            freq.for_each_entry(document, [&](TermId term, std::uint64_t) {
                if (keep.contains(term)) {
                    visit(term, document);
                }
            });
        }
    };
    visit_kept([&](TermId term, std::uint32_t) {
        if (term >= counts.size()) {
            counts.resize(term + 1, 0);
        }
        ++counts[term];
    });
    starts_.assign(counts.size() + 1, 0);
    for (std::size_t term = 0; term < counts.size(); ++term) {
        starts_[term + 1] = starts_[term] + counts[term];
    }
    documents_.resize(starts_.back());
    std::vector<std::uint64_t> cursor(starts_.begin(), starts_.end() - 1);
    visit_kept([&](TermId term, std::uint32_t document) { documents_[cursor[term]++] = document; });
}

}  // namespace quillrank
