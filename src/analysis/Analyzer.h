#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analysis/Stemmer.h"

namespace quillrank {

// How text becomes tokens (docs/analysis.md).
struct AnalyzerSettings {
    std::string language = "english";  // the stemmer's; one of Stemmer::languages()
    bool stem = true;
    std::vector<std::string> stopwords;  // words dropped before stemming
    bool lowercase = true;               // full Unicode case folding
    bool fold_accents = false;           // drops combining diacritical marks
    std::size_t min_length = 1;          // in code points, before stemming
    std::size_t max_length = 64;         // longer words are dropped, not cut

    bool operator==(const AnalyzerSettings& other) const;
};

// Splits UTF-8 text into words by Unicode properties, normalises them
// (NFKC, case folding, accent folding), drops stopwords and words outside
// the length bounds, and stems the rest. Immutable once built, so any number
// of threads may share one; each analyses through its own AnalysisSession.
class Analyzer {
public:
    // The longest max_length accepted.
    static constexpr std::size_t longest_word = 1 << 16;

    // Throws std::invalid_argument for an unknown language, lengths out of
    // order, or a stopword that is not exactly one word of this analyzer.
    // The stopwords are kept normalised as words are, sorted, each once.
    explicit Analyzer(AnalyzerSettings settings);

    const AnalyzerSettings& settings() const { return chosen; }
    bool operator==(const Analyzer& other) const { return chosen == other.chosen; }

    bool is_stopword(std::string_view word) const;

    // The tokens of every text, analysed on up to `threads` threads; the
    // same whatever the thread count.
    std::vector<std::vector<std::string>> analyze(const std::vector<std::string_view>& texts,
                                                  std::uint64_t threads) const;

private:
    AnalyzerSettings chosen;
    // Bit n: some stopword is n bytes long (the last bit: 63 or more), so
    // that most words are told apart from every stopword by their length.
    std::uint64_t stopword_sizes = 0;
};

// Consecutive texts cut into blocks of about equal bytes, several per
// thread so that the threads even out texts of unequal length, each to be
// analysed by one session (a stemmer and its cache serve many texts):
// block i is texts [starts[i], starts[i + 1]).
std::vector<std::size_t> text_blocks(const std::vector<std::string_view>& texts, std::uint64_t threads);

// The working state of one thread's analysis: its stemmer, a cache of the
// stems it found and its buffers.
class AnalysisSession {
public:
    explicit AnalysisSession(const Analyzer& analyzer);

    // Calls emit with each token of `text`, in order. Bytes that are not
    // UTF-8 (and encoded surrogates) separate words, as spaces do.
    void analyze(std::string_view text, const std::function<void(std::string_view)>& emit);

private:
    // Whole ASCII runs of letters and digits take a path that needs no
    // normalisation; the rest go through normalise_run in bounded parts.
    std::size_t analyze_run(std::string_view text, std::size_t start);
    void take_ascii_word(std::string_view word);
    void normalise_part(std::string_view part);
    void add_character(std::int32_t code_point);
    void finish_word();
    void emit_word();

    const Analyzer& analyzer;
    const AnalyzerSettings& settings;
    std::unique_ptr<Stemmer> stemmer;
    std::unordered_map<std::string, std::string> stems;
    const std::function<void(std::string_view)>* emit = nullptr;

    std::vector<std::int32_t> code_points;  // a normalised part
    std::string word;                        // the word being built, UTF-8
    std::size_t word_length = 0;             // its code points, counted past max_length
    bool in_single = false;                  // the word is one character of a space-less script
};

}  // namespace quillrank
