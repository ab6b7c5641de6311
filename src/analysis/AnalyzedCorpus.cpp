#include "analysis/AnalyzedCorpus.h"

#include <string>
#include <utility>

#include "support/UnfilledVector.h"
#include "support/Workers.h"

namespace quillrank {

namespace {

// The tokens one thread found in a block of consecutive texts: their bytes
// one after the other, where each ends, and how many each text gave.
struct BlockTokens {
    std::string bytes;
    std::vector<std::size_t> ends;
    std::vector<std::uint64_t> lengths;
};

BlockTokens analyze_block(AnalysisSession& session, const std::vector<std::string_view>& texts, std::size_t first,
                          std::size_t last) {
    BlockTokens block;
    block.lengths.reserve(last - first);
    const std::function<void(std::string_view)> keep = [&block](std::string_view token) {
        block.bytes.append(token);
        block.ends.push_back(block.bytes.size());
    };
    for (std::size_t index = first; index < last; ++index) {
        const std::size_t before = block.ends.size();
        session.analyze(texts[index], keep);
        block.lengths.push_back(block.ends.size() - before);
    }
    return block;
}

// Records showing the block's tokens where its bytes lie, which stay put
// until the records are interned.
void write_records(const BlockTokens& block, TokenBytes* records) {
    std::size_t start = 0;
    for (std::size_t token = 0; token < block.ends.size(); ++token) {
        records[token].set(block.bytes.data() + start, block.ends[token] - start);
        start = block.ends[token];
    }
}

}  // namespace

void AnalyzedCorpus::add(const std::vector<std::string_view>& texts, std::uint64_t threads) {
    const std::vector<std::size_t> starts = text_blocks(texts, threads);
    std::vector<BlockTokens> blocks(starts.size() - 1);
    run_on_threads(blocks.size(), threads, [&](std::size_t block) {
        std::unique_ptr<AnalysisSession> session = sessions_.borrow();
        blocks[block] = analyze_block(*session, texts, starts[block], starts[block + 1]);
        sessions_.give_back(std::move(session));
    });
    std::vector<std::size_t> first_record{0};
    std::vector<std::uint64_t> lengths;
    lengths.reserve(texts.size());
    for (const BlockTokens& block : blocks) {
        first_record.push_back(first_record.back() + block.ends.size());
        lengths.insert(lengths.end(), block.lengths.begin(), block.lengths.end());
    }
    // Not filled first: every record is written below.
    UnfilledVector<TokenBytes> records(first_record.back());
    run_on_threads(blocks.size(), threads,
                   [&](std::size_t block) { write_records(blocks[block], records.data() + first_record[block]); });
    corpus_.add_documents(records.data(), records.size(), lengths);
}

Corpus AnalyzedCorpus::take() {
    Corpus taken = std::move(corpus_);
    corpus_.clear();
    return taken;
}

}  // namespace quillrank
