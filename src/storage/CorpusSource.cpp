#include "storage/CorpusSource.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/UnfilledVector.h"
#include "support/Workers.h"

namespace quillrank {

namespace {

// Each core's share of a run, in tokens, unless one document alone holds
// more. A run's records are the only copy of its tokens' bytes until they
// are interned, so the run bounds what a fit holds beyond the corpus's ids;
// at 16 bytes a record, a share of 2^16 tokens (1 MiB) is still in the
// cache when the same core interns it, which a run of millions is not.
constexpr std::uint64_t tokens_per_core = std::uint64_t{1} << 16;

// A run of consecutive documents, read while the source is held, with
// every token's bytes its own: it is interned after the source is let go.
class TokenRun {
public:
    // Reads the documents from `first` on until the run is full, and
    // returns the one after the last it read. Called with the source held.
    std::size_t read(const CorpusSource& source, std::size_t first) {
        const std::uint64_t run_tokens = tokens_per_core * available_cores();
        starts_.assign(1, 0);
        lengths_.clear();
        std::size_t last = first;
        for (; last < source.document_count(); ++last) {
            const std::uint64_t count = source.token_count(last);
            if (last > first && starts_.back() + count > run_tokens) {
                break;
            }
            lengths_.push_back(count);
            starts_.push_back(starts_.back() + count);
        }
        // Sized for a full run at the first, so that a later run a few
        // tokens longer does not move the records to an array twice the size.
        records_.reserve(std::min(run_tokens, source.expected_token_count()));
        // Not filled first: the reading writes every record.
        records_.resize(starts_.back());
        read_left(source, first, read_records(source, first));
        return last;
    }

    const TokenBytes* records() const { return records_.data(); }
    std::size_t token_count() const { return records_.size(); }
    // The number of tokens of each document of the run.
    const std::vector<std::uint64_t>& lengths() const { return lengths_; }

private:
    // (document of the run, token) of the tokens a thread left.
    using LeftTokens = std::vector<std::pair<std::size_t, std::size_t>>;

    // Reads the records on one thread per core, in blocks of documents of
    // about equal token counts; returns each block's tokens left.
    std::vector<LeftTokens> read_records(const CorpusSource& source, std::size_t first) {
        const std::size_t tokens = records_.size();
        // Threads pay off only past some tens of thousands of tokens.
        const std::size_t blocks = tokens < (std::size_t{1} << 16) ? 1 : available_cores();
        std::vector<std::size_t> bounds{0};
        for (std::size_t block = 1; block < blocks; ++block) {
            const std::uint64_t wanted = tokens * block / blocks;
            bounds.push_back(static_cast<std::size_t>(std::lower_bound(starts_.begin(), starts_.end(), wanted) -
                                                      starts_.begin()));
        }
        bounds.push_back(lengths_.size());
        std::vector<LeftTokens> left(blocks);
        run_on_threads(blocks, blocks, [&](std::size_t block) {
            std::size_t document = bounds[block];
            const std::function<void(std::size_t)> leave = [&](std::size_t token) {
                left[block].emplace_back(document, token);
            };
            for (; document < bounds[block + 1]; ++document) {
                source.read_records(first + document, records_.data() + starts_[document], leave);
            }
        });
        return left;
    }

    // Reads the tokens the threads left on this thread, the one that holds
    // the source. A token too long for its record is copied into the run's
    // own bytes, which the record then shows.
    void read_left(const CorpusSource& source, std::size_t first, const std::vector<LeftTokens>& left) {
        std::vector<std::pair<std::size_t, std::string_view>> long_tokens;  // (record, bytes)
        std::size_t long_size = 0;
        for (const LeftTokens& block : left) {
            for (const auto& [document, index] : block) {
                const std::string_view bytes = source.token(first + document, index);
                const std::size_t record = starts_[document] + index;
                if (bytes.size() <= TokenBytes::held_inside) {
                    records_[record].set(bytes.data(), bytes.size());
                } else {
                    long_tokens.emplace_back(record, bytes);
                    long_size += bytes.size();
                }
            }
        }
        // Sized once, before any record shows it.
        long_bytes_.resize(long_size);
        std::size_t offset = 0;
        for (const auto& [record, bytes] : long_tokens) {
            char* copy = long_bytes_.data() + offset;
            std::memcpy(copy, bytes.data(), bytes.size());
            records_[record].set(copy, bytes.size());
            offset += bytes.size();
        }
    }

    std::vector<std::uint64_t> starts_;   // of each document's records, and the end of the last
    std::vector<std::uint64_t> lengths_;  // by document of the run
    UnfilledVector<TokenBytes> records_;
    std::string long_bytes_;
};

}  // namespace

Corpus intern_corpus(const CorpusSource& source) {
    Corpus corpus;
    corpus.reserve(source.document_count(), source.expected_token_count());
    TokenRun run;
    for (std::size_t first = 0; first < source.document_count();) {
        source.hold([&] { first = run.read(source, first); });
        corpus.add_documents(run.records(), run.token_count(), run.lengths());
    }
    return corpus;
}

}  // namespace quillrank
