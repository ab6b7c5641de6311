#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "analysis/Analyzer.h"
#include "storage/Corpus.h"

namespace quillrank {

// A corpus made from raw text: each batch of texts is analysed on several
// threads and its tokens interned straight into the corpus, so that no
// token of the fit ever exists as an object of the caller's. Only the
// batch being added is held as text and token bytes; the corpus keeps one
// id per token. The corpus is the same, id for id, whatever the thread
// count and however the texts are cut into batches.
class AnalyzedCorpus {
public:
    // A session of this corpus's analysis, with the corpus's id of each
    // token it has given.
    struct Session {
        Session(const Analyzer& analyzer, AnalysisPath path) : analysis(analyzer, path) {}

        AnalysisSession analysis;
        // By id of analysis.tokens(): its id in the corpus. Every token the
        // session gave before the batch being added has one.
        std::vector<TermId> corpus_ids;
        std::uint64_t batch = 0;  // the last batch it analysed a block of
    };

    explicit AnalyzedCorpus(Analyzer analyzer) : analyzer_(std::move(analyzer)), sessions_(analyzer_) {}
    // Its sessions refer to its analyzer: it stays where it was made.
    AnalyzedCorpus(const AnalyzedCorpus&) = delete;
    AnalyzedCorpus& operator=(const AnalyzedCorpus&) = delete;

    // Appends the texts as documents, in order, analysed on up to `threads`
    // threads. A failure (out of memory, too many distinct tokens) may leave
    // some of the batch appended: a caller discards such a corpus.
    void add(const std::vector<std::string_view>& texts, std::uint64_t threads);

    const Analyzer& analyzer() const { return analyzer_; }
    std::size_t size() const { return corpus_.size(); }
    std::uint64_t token_count() const { return corpus_.token_count(); }
    const Corpus& corpus() const { return corpus_; }
    // The corpus itself, leaving this one empty.
    Corpus take();

private:
    Analyzer analyzer_;
    // Sessions outlive a batch, so that their caches stay warm over the
    // whole corpus.
    SessionPool<Session> sessions_;
    std::uint64_t batches_ = 0;
    Corpus corpus_;
};

}  // namespace quillrank
