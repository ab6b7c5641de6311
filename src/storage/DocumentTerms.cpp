#include "storage/DocumentTerms.h"

#include "support/MemoryBudget.h"
#include "support/Workers.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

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
    std::vector<std::uint32_t> documents_;
    SmallCounts counts_;
    std::uint64_t written_ = 0;
};

static void check_indexable(std::uint64_t documents) {
    if (documents > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("the model holds more documents than it can index (2^32 - 1)");
    }
}

DocumentTerms DocumentTerms::from_documents(std::vector<DocumentEntries> blocks) {
    // The counters are allocated here, not by the threads (see sized_block).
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
    std::vector<std::uint32_t> documents(placed);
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

// The documents [first, last) of a corpus counted on their own, so that
// blocks can be counted on separate threads and joined in order.
struct CountedBlock {
    DocumentEntries freq;
    std::vector<std::uint64_t> df;  // by corpus term id
    // Counts of the current document by corpus term id, while counting.
    std::vector<std::uint64_t> document_count;
};

// The block's tables, allocated by the calling thread before the counting
// threads start. What a worker thread allocates comes from glibc's arena
// for that thread, whose free space at the top glibc keeps: free() trims
// it only past a threshold that rises to tens of MiB, and malloc_trim
// trims the main arena's top only. A fit left several bytes per posting of
// such space behind.
CountedBlock sized_block(const Corpus& corpus, std::size_t first, std::size_t last, std::size_t term_count) {
    CountedBlock block;
    block.df.assign(term_count, 0);
    block.document_count.assign(term_count, 0);
    std::uint64_t tokens = 0;
    for (std::size_t document = first; document < last; ++document) {
        tokens += corpus.document_length(document);
    }
    // A document has at most as many distinct tokens as tokens.
    block.freq.reserve(last - first, tokens);
    return block;
}

template <class ModelTerm>
void count_block(const Corpus& corpus, std::size_t first, std::size_t last, ModelTerm&& model_term,
                 CountedBlock& block) {
    // `seen` lists the ids to reset, so each document costs its own
    // length, not the vocabulary's.
    std::vector<std::uint64_t>& document_count = block.document_count;
    std::vector<TermId> seen;
    for (std::size_t document = first; document < last; ++document) {
        corpus.for_each_term(document, [&](TermId term) {
            if (document_count[term]++ == 0) {
                seen.push_back(term);
            }
        });
        for (TermId term : seen) {
            block.freq.append_entry(model_term(term), document_count[term]);
            ++block.df[term];
            document_count[term] = 0;
        }
        block.freq.end_document();
        seen.clear();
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

}  // namespace

CorpusCounts count_corpus(const Corpus& corpus, Vocabulary& vocabulary) {
    // The corpus numbers its tokens in first-occurrence order, so interning
    // them in that order gives each the id a token-by-token pass would; an
    // empty vocabulary (every fit) takes the corpus's as it is, ids and all,
    // instead of hashing each token again.
    // The model's id of each corpus id; none when they are the same.
    std::vector<TermId> model_term;
    const bool same_ids = vocabulary.size() == 0;
    if (same_ids) {
        vocabulary.assign_compacted(corpus.vocabulary());
    } else {
        model_term.resize(corpus.vocabulary().size());
        for (TermId term = 0; term < model_term.size(); ++term) {
            model_term[term] = vocabulary.intern(corpus.vocabulary().token(term));
        }
    }
    const std::size_t term_count = corpus.vocabulary().size();
    // The model keeps its vocabulary as it stands now: compacted before the
    // counting allocates its temporaries, so that the kept arrays do not
    // end up among the space those free.
    vocabulary.shrink_to_fit();
    // Threads pay off only past some tens of thousands of tokens.
    const std::size_t blocks = corpus.token_count() < (1u << 16) ? 1 : std::max(1u, available_cores());
    const std::vector<std::size_t> bounds = block_bounds(corpus, blocks);
    std::vector<CountedBlock> counted;
    for (std::size_t block = 0; block < blocks; ++block) {
        counted.push_back(sized_block(corpus, bounds[block], bounds[block + 1], term_count));
    }
    run_on_threads(blocks, blocks, [&](std::size_t block) {
        if (same_ids) {
            count_block(corpus, bounds[block], bounds[block + 1], [](TermId term) { return term; }, counted[block]);
        } else {
            count_block(corpus, bounds[block], bounds[block + 1], [&](TermId term) { return model_term[term]; },
                        counted[block]);
        }
    });

    CorpusCounts counts;
    counts.dl.reserve(corpus.size());
    std::uint64_t total_length = 0;
    for (std::size_t document = 0; document < corpus.size(); ++document) {
        counts.dl.push_back(corpus.document_length(document));
        total_length += counts.dl.back();
    }
    counts.avgdl = static_cast<double>(total_length) / static_cast<double>(corpus.size());
    std::vector<std::uint64_t> df(term_count, 0);
    std::vector<DocumentEntries> entries;
    // A block's df is its number of entries of each term.
    std::vector<std::vector<std::uint64_t>> entries_per_term;
    for (CountedBlock& block : counted) {
        block.document_count = std::vector<std::uint64_t>();
        entries.push_back(std::move(block.freq));
        for (TermId term = 0; term < term_count; ++term) {
            df[term] += block.df[term];
        }
        if (same_ids) {
            entries_per_term.push_back(std::move(block.df));
        } else {
            entries_per_term.emplace_back(vocabulary.size(), 0);
            for (TermId term = 0; term < term_count; ++term) {
                entries_per_term.back()[model_term[term]] = block.df[term];
            }
        }
        block.df = std::vector<std::uint64_t>();
    }
    counts.freq = DocumentTerms::from_documents(std::move(entries), std::move(entries_per_term));
    counts.df.reserve(vocabulary.size());
    for (TermId term = 0; term < term_count; ++term) {
        counts.df.set(same_ids ? term : model_term[term], static_cast<double>(df[term]));
    }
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
    std::vector<std::uint32_t> documents;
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
