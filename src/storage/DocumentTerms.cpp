#include "storage/DocumentTerms.h"

#include "support/MemoryBudget.h"
#include "support/Workers.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <unordered_map>

namespace quillrank {

void SmallCounts::push_back(std::uint64_t count) {
    small_.push_back(0);
    set(small_.size() - 1, count);
}

void SmallCounts::set_exceptional(std::uint64_t entry, std::uint64_t count) {
    exceptions_.push_back({entry, count});
    small_[entry] = escaped;
}

void SmallCounts::sort_exceptions() {
    std::sort(exceptions_.begin(), exceptions_.end(),
              [](const Exception& a, const Exception& b) { return a.entry < b.entry; });
}

const std::uint8_t* SmallCounts::bytes_if_below(std::uint8_t limit) const {
    // An escaped count's byte is the largest there is: no limit lets it pass.
    static_assert(escaped == std::numeric_limits<SmallCount>::max());
    // The largest byte without a branch per count, so that the loop vectorises.
    SmallCount largest = 0;
    for (SmallCount count : small_) {
        largest = std::max(largest, count);
    }
    return largest < limit ? small_.data() : nullptr;
}

bool SmallCounts::assign_if_below(const std::uint8_t* bytes, std::size_t entries, std::uint8_t limit) {
    static_assert(escaped == std::numeric_limits<SmallCount>::max());
    SmallCount largest = 0;
    for (std::size_t entry = 0; entry < entries; ++entry) {
        largest = std::max(largest, bytes[entry]);
    }
    if (largest >= limit) {
        return false;
    }
    small_.assign(bytes, bytes + entries);
    exceptions_.clear();
    return true;
}

std::uint64_t SmallCounts::exceptional(std::uint64_t entry) const {
    const auto found = std::lower_bound(exceptions_.begin(), exceptions_.end(), entry,
                                        [](const Exception& exception, std::uint64_t wanted) {
                                            return exception.entry < wanted;
                                        });
    return found->count;
}

void DocumentEntries::reserve(std::size_t documents, std::size_t entries) {
    starts_.reserve(documents + 1);
    terms_.reserve(entries);
    counts_.reserve(entries);
}

// Writes lists term by term, counts beside the documents, into arrays sized
// once for the most entries they can receive: an update writes every posting
// of the model, and a store per entry costs a fraction of a growing append.
class DocumentTerms::TermByTerm {
public:
    explicit TermByTerm(std::size_t most_entries) : documents_(most_entries) { counts_.resize(most_entries); }
    void add(std::uint32_t document, std::uint64_t count) {
        documents_[written_] = document;
        counts_.set(written_, count);
        ++written_;
    }
    void end_term() { starts_.push_back(written_); }

    DocumentTerms build(std::uint64_t document_count) && {
        documents_.resize(written_);
        counts_.resize(written_);
        counts_.sort_exceptions();
        DocumentTerms built;
        built.document_count_ = document_count;
        built.lists_ = std::make_shared<const PostingLists>(std::move(starts_), std::move(documents_), std::move(counts_));
        return built;
    }

private:
    std::vector<std::uint64_t> starts_{0};
    UnfilledVector<std::uint32_t> documents_;
    SmallCounts counts_;
    std::uint64_t written_ = 0;
};

static void check_indexable(std::uint64_t documents) {
    if (documents > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("the model holds more documents than it can index (2^32 - 1)");
    }
}

DocumentTerms DocumentTerms::from_documents(std::vector<DocumentEntries> blocks) {
    // The counters are allocated here, not by the threads (see count_corpus).
    std::vector<std::size_t> term_limits(blocks.size(), 0);
    run_on_threads(blocks.size(), available_cores(), [&](std::size_t block) {
        for (TermId term : blocks[block].terms_) {
            term_limits[block] = std::max(term_limits[block], std::size_t{term} + 1);
        }
    });
    std::vector<std::vector<std::uint64_t>> cursors(blocks.size());
    for (std::size_t block = 0; block < blocks.size(); ++block) {
        cursors[block].assign(term_limits[block], 0);
    }
    run_on_threads(blocks.size(), available_cores(), [&](std::size_t block) {
        for (TermId term : blocks[block].terms_) {
            ++cursors[block][term];
        }
    });
    return from_documents(std::move(blocks), std::move(cursors));
}

DocumentTerms DocumentTerms::from_documents(std::vector<DocumentEntries> blocks,
                                            std::vector<std::vector<std::uint64_t>> entries_per_term) {
    std::vector<std::uint64_t> first_document{0};
    for (const DocumentEntries& block : blocks) {
        first_document.push_back(first_document.back() + block.document_count());
    }
    check_indexable(first_document.back());
    // Per block its entries of each term become where its first one goes:
    // the blocks fill each list in document order, each on its own thread.
    // The lists end after the last term that has entries.
    std::vector<std::vector<std::uint64_t>>& cursors = entries_per_term;
    std::size_t term_limit = 0;
    for (auto& cursor : cursors) {
        while (!cursor.empty() && cursor.back() == 0) {
            cursor.pop_back();
        }
        term_limit = std::max(term_limit, cursor.size());
    }
    std::vector<std::uint64_t> starts(term_limit + 1, 0);
    std::uint64_t placed = 0;
    for (std::size_t term = 0; term < term_limit; ++term) {
        starts[term] = placed;
        for (auto& cursor : cursors) {
            if (term < cursor.size()) {
                const std::uint64_t count = cursor[term];
                cursor[term] = placed;
                placed += count;
            }
        }
    }
    starts[term_limit] = placed;

    DocumentTerms built;
    built.document_count_ = first_document.back();
    UnfilledVector<std::uint32_t> documents(placed);
    SmallCounts counts;
    counts.resize(placed);
    // Setting a small count writes its own byte only; the large ones are set
    // afterwards, on one thread.
    std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> large(blocks.size());
    run_on_threads(blocks.size(), available_cores(), [&](std::size_t block) {
        const DocumentEntries& entries = blocks[block];
        std::vector<std::uint64_t>& cursor = cursors[block];
        for (std::size_t document = 0; document < entries.document_count(); ++document) {
            for (std::uint64_t entry = entries.starts_[document]; entry < entries.starts_[document + 1]; ++entry) {
                const std::uint64_t posting = cursor[entries.terms_[entry]]++;
                documents[posting] = static_cast<std::uint32_t>(first_document[block] + document);
                const std::uint64_t count = entries.counts_.at(entry);
                if (SmallCounts::is_small(count)) {
                    counts.set(posting, count);
                } else {
                    large[block].emplace_back(posting, count);
                }
            }
        }
        blocks[block] = DocumentEntries();
    });
    for (const auto& block : large) {
        for (const auto& [posting, count] : block) {
            counts.set(posting, count);
        }
    }
    counts.sort_exceptions();
    built.lists_ = std::make_shared<const PostingLists>(std::move(starts), std::move(documents), std::move(counts));
    return built;
}

DocumentTerms DocumentTerms::from_lists(PostingLists lists, std::uint64_t document_count) {
    check_indexable(document_count);
    if (lists.counts().size() != lists.posting_count()) {
        throw std::logic_error("freq lists need one count per posting");
    }
    DocumentTerms built;
    built.document_count_ = document_count;
    built.lists_ = std::make_shared<const PostingLists>(std::move(lists));
    return built;
}

DocumentEntries DocumentTerms::by_document() const {
    DocumentEntries entries;
    entries.starts_.assign(document_count_ + 1, 0);
    for (std::uint64_t posting = 0; posting < entry_count(); ++posting) {
        ++entries.starts_[lists_->document(posting) + 1];
    }
    for (std::size_t document = 0; document < document_count_; ++document) {
        entries.starts_[document + 1] += entries.starts_[document];
    }
    std::vector<std::uint64_t> cursor(entries.starts_.begin(), entries.starts_.end() - 1);
    entries.terms_.resize(entry_count());
    entries.counts_.resize(entry_count());
    for_each_entry([&](TermId term, std::uint32_t document, std::uint64_t count) {
        const std::uint64_t entry = cursor[document]++;
        entries.terms_[entry] = term;
        entries.counts_.set(entry, count);
    });
    entries.counts_.sort_exceptions();
    return entries;
}

DocumentTerms DocumentTerms::joined(const DocumentTerms& held, const DocumentTerms& added) {
    const std::uint64_t document_count = held.document_count_ + added.document_count_;
    check_indexable(document_count);
    const auto offset = static_cast<std::uint32_t>(held.document_count_);
    TermByTerm out(held.entry_count() + added.entry_count());
    const TermId term_limit = std::max(held.lists_->term_limit(), added.lists_->term_limit());
    for (TermId term = 0; term < term_limit; ++term) {
        held.for_each_posting(term, [&](std::uint32_t document, std::uint64_t count) { out.add(document, count); });
        added.for_each_posting(term, [&](std::uint32_t document, std::uint64_t count) {
            out.add(offset + document, count);
        });
        out.end_term();
    }
    return std::move(out).build(document_count);
}

DocumentTerms DocumentTerms::renumbered(const std::vector<std::uint32_t>& new_index,
                                        std::uint64_t document_count) const {
    TermByTerm out(entry_count());
    for (TermId term = 0; term < lists_->term_limit(); ++term) {
        for_each_posting(term, [&](std::uint32_t document, std::uint64_t count) {
            if (new_index[document] != dropped) {
                out.add(new_index[document], count);
            }
        });
        out.end_term();
    }
    return std::move(out).build(document_count);
}

std::vector<TermMap<std::uint64_t>> DocumentTerms::to_maps(const Vocabulary& vocabulary) const {
    // Per entry a map node with its string here and the caller's copy of
    // it in a dict; per document a map and a dict, counted as two entries.
    constexpr std::uint64_t map_entry_bytes = 64;
    check_dense_fits("freq", entry_count() + 2 * std::uint64_t{document_count()},
                     map_entry_bytes + copy_costs().keyed_number);
    std::vector<TermMap<std::uint64_t>> maps(document_count());
    for_each_entry([&](TermId term, std::uint32_t document, std::uint64_t count) {
        maps[document].emplace(vocabulary.token(term), count);
    });
    return maps;
}

DocumentTerms DocumentTerms::from_maps(const std::vector<TermMap<std::uint64_t>>& maps,
                                       Vocabulary& vocabulary) {
    DocumentEntries entries;
    for (const auto& map : maps) {
        for (const auto& [token, count] : map) {
            entries.append_entry(vocabulary.intern(token), count);
        }
        entries.end_document();
    }
    std::vector<DocumentEntries> blocks;
    blocks.push_back(std::move(entries));
    return from_documents(std::move(blocks));
}

namespace {

constexpr std::uint32_t no_document = 0xffffffffu;

// One corpus term within a block of documents: the last document that held
// it, and first how many documents of the block hold it (its entries), then
// where its next posting goes. Both passes over the tokens touch one of
// these per token, so the two fields share a cache line.
struct TermInBlock {
    std::uint64_t entries_or_next_posting = 0;
    std::uint32_t last_document = no_document;
};

// Counts of 255 and more, by posting, while a block is placed (its own
// thread cannot write the exceptions the lists share).
using LargeCounts = std::unordered_map<std::uint64_t, std::uint64_t>;

// The first pass: each term's number of entries in the documents [first, last).
void count_entries(const Corpus& corpus, std::size_t first, std::size_t last, std::vector<TermInBlock>& terms) {
    for (std::size_t document = first; document < last; ++document) {
        const auto marked = static_cast<std::uint32_t>(document);
        corpus.for_each_term(document, [&](TermId term) {
            TermInBlock& seen = terms[term];
            // Without a branch: whether a token repeats its document's term is a coin toss.
            seen.entries_or_next_posting += seen.last_document != marked;
            seen.last_document = marked;
        });
    }
}

// The second pass: writes the block's postings where the first pass placed
// them, counting the repeats of a term in a document on its posting's byte.
void place_entries(const Corpus& corpus, std::size_t first, std::size_t last, std::vector<TermInBlock>& terms,
                   std::uint32_t* documents, std::uint8_t* counts, LargeCounts& large) {
    for (std::size_t document = first; document < last; ++document) {
        const auto marked = static_cast<std::uint32_t>(document);
        corpus.for_each_term(document, [&](TermId term) {
            TermInBlock& seen = terms[term];
            if (seen.last_document != marked) {
                seen.last_document = marked;
                documents[seen.entries_or_next_posting] = marked;
                counts[seen.entries_or_next_posting++] = 1;
                return;
            }
            const std::uint64_t posting = seen.entries_or_next_posting - 1;
            if (counts[posting] < SmallCounts::escaped - 1) {
                ++counts[posting];
            } else if (counts[posting] == SmallCounts::escaped - 1) {
                counts[posting] = SmallCounts::escaped;
                large.emplace(posting, SmallCounts::escaped);
            } else {
                ++large[posting];
            }
        });
    }
}

// Document boundaries that split the corpus into `blocks` runs of about
// equal token counts; the counts do not depend on where they fall.
std::vector<std::size_t> block_bounds(const Corpus& corpus, std::size_t blocks) {
    std::vector<std::size_t> bounds{0};
    std::uint64_t tokens = 0;
    for (std::size_t document = 0; document < corpus.size(); ++document) {
        tokens += corpus.document_length(document);
        if (tokens * blocks >= corpus.token_count() * bounds.size() && bounds.size() < blocks) {
            bounds.push_back(document + 1);
        }
    }
    bounds.resize(blocks + 1, corpus.size());
    bounds.back() = corpus.size();
    return bounds;
}

// The model's id of each corpus id, for a vocabulary that already holds
// tokens; none when the model takes the corpus's vocabulary as it is.
std::vector<TermId> model_terms_of(const Corpus& corpus, Vocabulary& vocabulary) {
    // The corpus numbers its tokens in first-occurrence order, so interning
    // them in that order gives each the id a token-by-token pass would; an
    // empty vocabulary (every fit) takes the corpus's as it is, ids and all,
    // instead of hashing each token again.
    std::vector<TermId> model_term;
    if (vocabulary.size() == 0) {
        vocabulary.assign_compacted(corpus.vocabulary());
        return model_term;
    }
    model_term.resize(corpus.vocabulary().size());
    for (TermId term = 0; term < model_term.size(); ++term) {
        model_term[term] = vocabulary.intern(corpus.vocabulary().token(term));
    }
    return model_term;
}

// Turns each block's entries per corpus term into where its first posting
// goes, lists in model term order and each list's blocks in document order;
// returns the lists' starts, which end after the last term with entries.
std::vector<std::uint64_t> place_lists(std::vector<std::vector<TermInBlock>>& blocks,
                                       const std::vector<TermId>& model_term, std::size_t model_term_count) {
    const std::size_t corpus_term_count = blocks.front().size();
    constexpr TermId no_term = ~TermId{0};
    std::vector<TermId> corpus_term(model_term.empty() ? 0 : model_term_count, no_term);
    for (TermId term = 0; term < model_term.size(); ++term) {
        corpus_term[model_term[term]] = term;
    }
    const std::size_t term_limit = model_term.empty() ? corpus_term_count : model_term_count;
    std::vector<std::uint64_t> starts(term_limit + 1, 0);
    std::uint64_t placed = 0;
    std::size_t last_with_entries = 0;
    for (std::size_t term = 0; term < term_limit; ++term) {
        starts[term] = placed;
        const TermId counted = model_term.empty() ? static_cast<TermId>(term) : corpus_term[term];
        if (counted == no_term) {
            continue;
        }
        for (std::vector<TermInBlock>& block : blocks) {
            const std::uint64_t entries = block[counted].entries_or_next_posting;
            block[counted] = {placed, no_document};
            placed += entries;
        }
        if (placed > starts[term]) {
            last_with_entries = term + 1;
        }
    }
    starts.resize(last_with_entries + 1);
    starts[last_with_entries] = placed;
    return starts;
}

}  // namespace

CorpusCounts count_corpus(const Corpus& corpus, Vocabulary& vocabulary) {
    check_indexable(corpus.size());
    const std::vector<TermId> model_term = model_terms_of(corpus, vocabulary);
    const auto model_id = [&](TermId term) { return model_term.empty() ? term : model_term[term]; };
    const std::size_t term_count = corpus.vocabulary().size();
    // The model keeps its vocabulary as it stands now: compacted before the
    // counting allocates its temporaries, so that the kept arrays do not
    // end up among the space those free.
    vocabulary.shrink_to_fit();
    // Threads pay off only past some tens of thousands of tokens.
    const std::size_t block_count = corpus.token_count() < (1u << 16) ? 1 : std::max(1u, available_cores());
    const std::vector<std::size_t> bounds = block_bounds(corpus, block_count);
    // Allocated here, not by the threads: what a worker thread allocates
    // comes from glibc's arena for that thread, whose free space at the top
    // glibc keeps (free() trims it only past a threshold that rises to tens
    // of MiB, and malloc_trim trims the main arena's top only); a fit left
    // several bytes per posting of such space behind.
    std::vector<std::vector<TermInBlock>> blocks(block_count, std::vector<TermInBlock>(term_count));
    run_on_threads(block_count, block_count,
                   [&](std::size_t block) { count_entries(corpus, bounds[block], bounds[block + 1], blocks[block]); });

    CorpusCounts counts;
    counts.df.reserve(vocabulary.size());
    for (TermId term = 0; term < term_count; ++term) {
        std::uint64_t df = 0;
        for (const std::vector<TermInBlock>& block : blocks) {
            df += block[term].entries_or_next_posting;
        }
        counts.df.set(model_id(term), static_cast<double>(df));
    }
    const std::vector<std::uint64_t> starts = place_lists(blocks, model_term, vocabulary.size());
    // Unfilled: the threads that place the postings write every one, and
    // touch its pages first.
    UnfilledVector<std::uint32_t> documents(starts.back());
    SmallCounts entry_counts;
    entry_counts.resize(starts.back());
    std::vector<LargeCounts> large(block_count);
    run_on_threads(block_count, block_count, [&](std::size_t block) {
        place_entries(corpus, bounds[block], bounds[block + 1], blocks[block], documents.data(),
                      entry_counts.writable_bytes(), large[block]);
    });
    blocks.clear();
    for (const LargeCounts& block : large) {
        for (const auto& [posting, count] : block) {
            entry_counts.set(posting, count);
        }
    }
    entry_counts.sort_exceptions();
    counts.freq = DocumentTerms::from_lists(PostingLists(starts, std::move(documents), std::move(entry_counts)),
                                            corpus.size());

    counts.dl.reserve(corpus.size());
    std::uint64_t total_length = 0;
    for (std::size_t document = 0; document < corpus.size(); ++document) {
        counts.dl.push_back(corpus.document_length(document));
        total_length += counts.dl.back();
    }
    counts.avgdl = static_cast<double>(total_length) / static_cast<double>(corpus.size());
    return counts;
}

SharedPostings postings_of(const DocumentTerms& freq, std::uint64_t document_limit, const TermValues& keep) {
    check_indexable(document_limit);
    const PostingLists& lists = freq.lists();
    bool all_kept = freq.document_count() <= document_limit;
    for (TermId term = 0; term < lists.term_limit() && all_kept; ++term) {
        all_kept = lists.begin(term) == lists.end(term) || keep.contains(term);
    }
    if (all_kept) {
        return freq.shared_lists();
    }
    std::vector<std::uint64_t> starts{0};
    UnfilledVector<std::uint32_t> documents;
    for (TermId term = 0; term < lists.term_limit(); ++term) {
        if (keep.contains(term)) {
            documents.insert(documents.end(), lists.begin(term),
                             std::lower_bound(lists.begin(term), lists.end(term), document_limit));
        }
        starts.push_back(documents.size());
    }
    return std::make_shared<const PostingLists>(std::move(starts), std::move(documents));
}

}  // namespace quillrank
