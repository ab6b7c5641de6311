#include "analysis/AnalyzedCorpus.h"

#include <string>
#include <utility>

#include "support/Workers.h"

namespace quillrank {

namespace {

// A session whose vocabulary has grown past this many tokens forgets it
// before its next batch, so that the sessions of a corpus with a vocabulary
// of millions do not each hold a copy of it.
constexpr std::size_t most_session_tokens = 1 << 20;

constexpr TermId no_corpus_id = ~TermId{0};

// What one session made of a block of consecutive texts: the ids of their
// tokens (the session's, then the corpus's) and how many each text gave.
struct BlockTokens {
    AnalyzedCorpus::Session* session = nullptr;
    std::vector<TermId> ids;
    std::vector<std::uint64_t> lengths;
    // The session's tokens that the corpus has no id for yet, in the order
    // the block first holds them, each once.
    std::vector<TermId> unnumbered;
};

void start_batch(AnalyzedCorpus::Session& session, std::uint64_t batch) {
    if (session.batch == batch) {
        return;
    }
    session.batch = batch;
    if (session.analysis.tokens().size() > most_session_tokens) {
        session.analysis.forget();
        session.corpus_ids.clear();
    }
}

BlockTokens analyze_block(AnalyzedCorpus::Session& session, const std::vector<std::string_view>& texts,
                          std::size_t first, std::size_t last) {
    BlockTokens block;
    block.session = &session;
    block.lengths.reserve(last - first);
    // Room for the most tokens the texts can give, one per two bytes (a
    // word and what separates it from the next): the vector never moves as
    // it grows, and the pages of the room it does not use are never touched.
    std::size_t bytes = 0;
    for (std::size_t index = first; index < last; ++index) {
        bytes += texts[index].size();
    }
    block.ids.reserve(bytes / 2 + 1);
    // Tokens the session met in this batch are numbered from `numbered` on;
    // `listed` marks those the block has listed already.
    const std::size_t numbered = session.corpus_ids.size();
    std::vector<bool> listed;
    for (std::size_t index = first; index < last; ++index) {
        const std::size_t before = block.ids.size();
        session.analysis.analyze(texts[index], block.ids);
        block.lengths.push_back(block.ids.size() - before);
        listed.resize(session.analysis.tokens().size() - numbered);
        for (std::size_t token = before; token < block.ids.size(); ++token) {
            const TermId id = block.ids[token];
            if (id >= numbered && !listed[id - numbered]) {
                listed[id - numbered] = true;
                block.unnumbered.push_back(id);
            }
        }
    }
    return block;
}

// Gives the corpus's ids to the tokens a block holds first, in order: the
// blocks taken in order give every token the id a pass token by token
// gives, whichever session met it first.
void number_new_tokens(const BlockTokens& block, Corpus& corpus) {
    AnalyzedCorpus::Session& session = *block.session;
    session.corpus_ids.resize(session.analysis.tokens().size(), no_corpus_id);
    for (TermId id : block.unnumbered) {
        if (session.corpus_ids[id] == no_corpus_id) {
            session.corpus_ids[id] = corpus.intern(session.analysis.tokens().token(id));
        }
    }
}

void write_corpus_ids(const BlockTokens& block, TermId* ids) {
    const std::vector<TermId>& corpus_ids = block.session->corpus_ids;
    for (std::size_t token = 0; token < block.ids.size(); ++token) {
        ids[token] = corpus_ids[block.ids[token]];
    }
}

}  // namespace

void AnalyzedCorpus::add(const std::vector<std::string_view>& texts, std::uint64_t threads) {
    const std::uint64_t batch = ++batches_;
    const std::vector<std::size_t> starts = text_blocks(texts, threads);
    std::vector<BlockTokens> blocks(starts.size() - 1);
    run_on_threads(blocks.size(), threads, [&](std::size_t block) {
        std::unique_ptr<Session> session = sessions_.borrow();
        start_batch(*session, batch);
        blocks[block] = analyze_block(*session, texts, starts[block], starts[block + 1]);
        sessions_.give_back(std::move(session));
    });
    std::vector<std::size_t> first_token{0};
    std::vector<std::uint64_t> lengths;
    lengths.reserve(texts.size());
    for (const BlockTokens& block : blocks) {
        number_new_tokens(block, corpus_);
        first_token.push_back(first_token.back() + block.ids.size());
        lengths.insert(lengths.end(), block.lengths.begin(), block.lengths.end());
    }
    TermId* ids = corpus_.append_documents(first_token.back(), lengths);
    run_on_threads(blocks.size(), threads,
                   [&](std::size_t block) { write_corpus_ids(blocks[block], ids + first_token[block]); });
}

Corpus AnalyzedCorpus::take() {
    Corpus taken = std::move(corpus_);
    corpus_.clear();
    return taken;
}

}  // namespace quillrank
