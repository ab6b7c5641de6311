/*
 * Turns a tokenised corpus into per-document term counts, document lengths and document
 * frequencies, and inverts those counts into postings by term. count_corpus interns the vocabulary
 * first, then has count_block count contiguous runs of documents on separate threads, and joins
 * the results in document order so that positions in the length list and in the count table agree.
 * Counts of 255 and above live outside the byte array, so operations that shift or cut entries
 * must adjust the exceptions along with them. InvertedLists reads the finished table twice, once
 * to size the lists and once to fill them.
 */
#include "model/DocumentTerms.h"

#include "model/DenseBudget.h"
#include "query/Workers.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace quillrank {

// A count of 254 is stored in its byte; 255 is the escape value itself, so 255 and above go to the
// exceptions. The exception must be recorded before terms_ grows, because terms_.size() is then
// still the index of the new entry. Entries are only added at the end, which keeps the exceptions
// ascending.
void DocumentTerms::append_entry(TermId term, std::uint64_t count) {
    if (count >= escaped) {
        exceptions_.push_back({terms_.size(), count});
    }
    terms_.push_back(term);
    small_counts_.push_back(count >= escaped ? escaped : static_cast<SmallCount>(count));
}

// Valid only for an entry whose byte is the escape value: such an entry has an exception, so the
// binary search lands exactly on it and the result is dereferenced without a check.
std::uint64_t DocumentTerms::exceptional_count(std::uint64_t entry) const {
    const auto found = std::lower_bound(exceptions_.begin(), exceptions_.end(), entry,
                                        [](const Exception& exception, std::uint64_t wanted) {
                                            return exception.entry < wanted;
                                        });
    return found->count;
}

void DocumentTerms::append(const DocumentTerms& added) {
    reserve(document_count() + added.document_count(), entry_count() + added.entry_count());
    // Must be read before terms_ grows, since both the document boundaries and the exception
    // indices of the added table are shifted by it.
    const std::uint64_t offset = entry_count();
    // Starts at 1 because the leading 0 of the added table coincides with the last boundary held
    // here. With 5 entries held, added starts of 0, 2, 3 contribute 7 and 8.
    for (std::size_t document = 1; document < added.starts_.size(); ++document) {
        starts_.push_back(offset + added.starts_[document]);
    }
    exceptions_.reserve(exceptions_.size() + added.exceptions_.size());
    for (const Exception& exception : added.exceptions_) {
        exceptions_.push_back({offset + exception.entry, exception.count});
    }
    terms_.insert(terms_.end(), added.terms_.begin(), added.terms_.end());
    small_counts_.insert(small_counts_.end(), added.small_counts_.begin(), added.small_counts_.end());
}

void DocumentTerms::reserve(std::size_t documents, std::size_t entries) {
    // One more than the documents, for the leading 0.
    starts_.reserve(documents + 1);
    terms_.reserve(entries);
    small_counts_.reserve(entries);
}

// Expects no more documents than are held, as a larger number would extend starts_ with zeros. The
// boundaries are cut first because their new last value is the number of entries to keep.
void DocumentTerms::truncate(std::size_t documents) {
    starts_.resize(documents + 1);
    terms_.resize(starts_.back());
    small_counts_.resize(starts_.back());
    // Exceptions ascend by entry, so the ones to drop are all at the back.
    while (!exceptions_.empty() && exceptions_.back().entry >= starts_.back()) {
        exceptions_.pop_back();
    }
}

void DocumentTerms::clear() {
    *this = DocumentTerms();
}

void DocumentTerms::shrink_to_fit() {
    starts_.shrink_to_fit();
    terms_.shrink_to_fit();
    small_counts_.shrink_to_fit();
    exceptions_.shrink_to_fit();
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

// Entries follow the iteration order of each map, so the first-occurrence order of the original
// text is not restored. Tokens the vocabulary lacks are added to it.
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

namespace {

// The documents [first, last) of a corpus counted on their own, so that
// blocks can be counted on separate threads and joined in order.
struct CountedBlock {
    // Entries already carry model term ids, unlike df below.
    DocumentTerms freq;
    std::vector<std::uint64_t> df;  // by corpus term id
};

// Works in corpus term ids, which index the scratch arrays directly, and translates to model ids
// only when writing entries. For a document "a b a", seen becomes a, b, the entries are (a, 2) and
// (b, 1), and df rises by one for both.
CountedBlock count_block(const Corpus& corpus, std::size_t first, std::size_t last,
                         const std::vector<TermId>& model_term) {
    CountedBlock block;
    block.df.assign(model_term.size(), 0);
    std::uint64_t tokens = 0;
    for (std::size_t document = first; document < last; ++document) {
        tokens += corpus.document_length(document);
    }
    // A document has at most as many distinct tokens as tokens.
    block.freq.reserve(last - first, tokens);
    // Counts of the current document by corpus term id; `seen` lists the
    // ids to reset, so each document costs its own length, not the
    // vocabulary's.
    std::vector<std::uint64_t> document_count(model_term.size(), 0);
    std::vector<TermId> seen;
    for (std::size_t document = first; document < last; ++document) {
        corpus.for_each_term(document, [&](TermId term) {
            if (document_count[term]++ == 0) {
                seen.push_back(term);
            }
        });
        for (TermId term : seen) {
            block.freq.append_entry(model_term[term], document_count[term]);
            ++block.df[term];
            // Zeroing here restores the all-zero state that the first-occurrence test relies on
            // for the next document.
            document_count[term] = 0;
        }
        block.freq.end_document();
        seen.clear();
    }
    return block;
}

// Document boundaries that split the corpus into `blocks` runs of about
// equal token counts; the counts do not depend on where they fall.
std::vector<std::size_t> block_bounds(const Corpus& corpus, std::size_t blocks) {
    std::vector<std::size_t> bounds{0};
    std::uint64_t tokens = 0;
    for (std::size_t document = 0; document < corpus.size(); ++document) {
        tokens += corpus.document_length(document);
        // Closes a block once its share of the tokens is reached, cross-multiplied to stay in
        // integers. With lengths 4, 1, 3 and two blocks, the first document gives 4 * 2 >= 8 * 1,
        // so the bounds become 0, 1, 3.
        if (tokens * blocks >= corpus.token_count() * bounds.size() && bounds.size() < blocks) {
            bounds.push_back(document + 1);
        }
    }
    // Bounds not reached are filled with the corpus size, which leaves trailing blocks empty when
    // there are fewer documents than blocks.
    bounds.resize(blocks + 1, corpus.size());
    bounds.back() = corpus.size();
    return bounds;
}

}  // namespace

// Interning happens before the threads start, so the workers only read the id translation and the
// vocabulary is not changed while they run.
CorpusCounts count_corpus(const Corpus& corpus, Vocabulary& vocabulary) {
    // The corpus numbers its tokens in first-occurrence order, so interning
    // them in that order gives each the id a token-by-token pass would.
    std::vector<TermId> model_term(corpus.vocabulary().size());
    for (TermId term = 0; term < model_term.size(); ++term) {
        model_term[term] = vocabulary.intern(corpus.vocabulary().token(term));
    }
    // Threads pay off only past some tens of thousands of tokens.
    const std::size_t blocks = corpus.token_count() < (1u << 16) ? 1 : std::max(1u, available_cores());
    const std::vector<std::size_t> bounds = block_bounds(corpus, blocks);
    std::vector<CountedBlock> counted(blocks);
    run_on_threads(blocks, blocks, [&](std::size_t block) {
        // Each block writes only its own slot, so no lock is needed.
        counted[block] = count_block(corpus, bounds[block], bounds[block + 1], model_term);
    });

    CorpusCounts counts;
    counts.dl.reserve(corpus.size());
    std::uint64_t total_length = 0;
    for (std::size_t document = 0; document < corpus.size(); ++document) {
        counts.dl.push_back(corpus.document_length(document));
        total_length += counts.dl.back();
    }
    counts.avgdl = static_cast<double>(total_length) / static_cast<double>(corpus.size());
    std::vector<std::uint64_t> df(model_term.size(), 0);
    for (CountedBlock& block : counted) {
        counts.freq.append(block.freq);
        // Releases the block's entries as soon as they are copied, so the joined table and all the
        // blocks are not held in full together.
        block.freq.clear();
        for (TermId term = 0; term < df.size(); ++term) {
            // Every document belongs to exactly one block, so the block frequencies simply add up.
            df[term] += block.df[term];
        }
    }
    for (TermId term = 0; term < df.size(); ++term) {
        counts.df.set(model_term[term], static_cast<double>(df[term]));
    }
    counts.freq.shrink_to_fit();
    return counts;
}

// The limit must not exceed the documents held by freq, whose boundaries are read without a check.
// Document indices are stored in 32 bits, hence the guard before the cast.
InvertedLists::InvertedLists(const DocumentTerms& freq, std::uint64_t document_limit, const TermValues& keep) {
    if (document_limit > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("the model holds more documents than it can index (2^32 - 1)");
    }
    const auto documents = static_cast<std::uint32_t>(document_limit);
    std::vector<std::uint64_t> counts;
    // Shared by both passes so that they see the same postings in the same order; otherwise the
    // second could write outside the ranges sized by the first.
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
    // Running totals turn counts of 2, 0, 3 into starts of 0, 2, 2, 5, so the middle term gets an
    // empty range. Terms past the highest kept one have no slot, and start() gives them an empty
    // range too.
    starts_.assign(counts.size() + 1, 0);
    for (std::size_t term = 0; term < counts.size(); ++term) {
        starts_[term + 1] = starts_[term] + counts[term];
    }
    documents_.resize(starts_.back());
    // The next free position of each term's list. Documents are visited in ascending order, so
    // each list comes out sorted.
    std::vector<std::uint64_t> cursor(starts_.begin(), starts_.end() - 1);
    visit_kept([&](TermId term, std::uint32_t document) { documents_[cursor[term]++] = document; });
}

}  // namespace quillrank
