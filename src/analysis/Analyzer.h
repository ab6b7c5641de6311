#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/Characters.h"
#include "analysis/Stemmer.h"
#include "storage/Vocabulary.h"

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

// Which way a session analyses. `general` sends every word through the
// Unicode normalisation and the stopword list and stemmer, with no shortcut
// (ASCII words, characters that are their own normal form, the words met
// before): the reference the shortcuts are checked against.
enum class AnalysisPath { fastest, general };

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
                                                  std::uint64_t threads,
                                                  AnalysisPath path = AnalysisPath::fastest) const;

private:
    AnalyzerSettings chosen;
    // Bit n: some stopword is n bytes long (the last bit: 63 or more), so
    // that most words are told apart from every stopword by their length.
    std::uint64_t stopword_sizes = 0;
};

// Consecutive texts cut into blocks of about equal bytes, several per
// thread so that the threads even out texts of unequal length, each to be
// analysed by one session (a stemmer and the words it met serve many texts):
// block i is texts [starts[i], starts[i + 1]).
std::vector<std::size_t> text_blocks(const std::vector<std::string_view>& texts, std::uint64_t threads);

// What each word a session has met gives: the id of its token (the stem,
// or the word itself without stemming) in the session's vocabulary, or
// `dropped` (a stopword, an empty stem), so that a word met again costs one
// lookup. A word of up to `longest` bytes (nearly every one) is held in its
// slot, so that a lookup reads one cache line instead of a slot, an offset
// and the word's bytes apart; a longer one is not remembered. It forgets
// everything when full.
class WordTable {
public:
    static constexpr std::size_t longest = 24;
    static constexpr TermId dropped = ~TermId{0};

    // A word of at most `longest` bytes as a slot holds it, and its hash.
    struct Key {
        std::uint64_t bytes[3];  // the word, zero after its end
        std::uint32_t size;
        std::uint64_t hash;

        std::string_view word() const { return {reinterpret_cast<const char*>(bytes), size}; }
    };
    // The key of `word`, whose bytes may be read on to `readable` bytes from
    // its start (its size at least); with `lowercase_ascii`, of a word of
    // ASCII letters and digits, lowercased.
    static Key key_of(std::string_view word, std::size_t readable, bool lowercase_ascii = false);

    // What the word gave, if remembered.
    std::optional<TermId> find(const Key& key) const;
    void remember(const Key& key, TermId token);
    // Asks the processor to load the slot where a search for the key
    // starts, so that the lookups of several words overlap their misses.
    void prefetch(const Key& key) const;
    void clear();

private:
    struct Slot {
        std::uint64_t bytes[3];  // the word, zero after its end
        TermId token;
        std::uint32_t size;      // 0: an empty slot (no word is empty)
    };
    static std::uint64_t hash_of(const std::uint64_t* bytes, std::uint32_t size);
    // The slot that holds the key's word, or the empty one where it would go.
    std::size_t probe(const Key& key) const;
    void grow();

    std::vector<Slot> slots;
    std::size_t used = 0;
};

// The working state of one thread's analysis: its stemmer, the words and
// tokens it met and its buffers.
class AnalysisSession {
public:
    explicit AnalysisSession(const Analyzer& analyzer, AnalysisPath path = AnalysisPath::fastest);

    // Appends the id of each token of `text`, in order, to `ids`: ids of
    // tokens(), where a token the session had not met gets the next one.
    // Bytes that are not UTF-8 (and encoded surrogates) separate words, as
    // spaces do.
    void analyze(std::string_view text, std::vector<TermId>& ids);
    // Calls emit with each token of `text`, in order.
    void analyze(std::string_view text, const std::function<void(std::string_view)>& emit);

    // Every token the session has given, numbered in the order it first
    // gave them.
    const Vocabulary& tokens() const { return tokens_; }
    // Forgets every token and word met, so that the next token is id 0 again.
    void forget();

private:
    // Whole ASCII runs of letters and digits take a path that needs no
    // normalisation; the rest are taken in bounded parts, each normalised
    // unless all its characters are their own normal form.
    std::size_t analyze_run(std::string_view text, std::size_t start);
    void take_part(std::string_view part, bool is_normal);
    // `readable`: the bytes of the text from the word's start on.
    void take_ascii_word(std::string_view word, std::size_t readable);
    void normalise_part(std::string_view part);
    void add_character(std::int32_t code_point, CharacterKind kind);
    void finish_word();
    // Emits the token of a whole word of `length` code points, if any.
    void emit_word(std::string_view whole, std::size_t length);
    // Emits the token of a word of at most WordTable::longest bytes, once
    // the lookups of the words before it are under way.
    void look_up(const WordTable::Key& key);
    // Emits the tokens of the words waiting for their lookups, in order.
    void emit_pending();
    // The token a word gives, found afresh; none for a
    // stopword or an empty stem.
    std::optional<std::string_view> token_of(std::string_view whole);

    const Analyzer& analyzer;
    const AnalyzerSettings& settings;
    const bool shortcuts;
    std::unique_ptr<Stemmer> stemmer;
    Vocabulary tokens_;
    WordTable words_;  // of tokens_
    // Words met whose slots are being loaded: their lookups wait until a
    // group of them is under way.
    std::vector<WordTable::Key> pending_;
    std::vector<TermId>* emitted = nullptr;

    std::vector<std::pair<std::int32_t, CharacterKind>> part_characters;  // a part as read
    std::vector<std::int32_t> code_points;                                // a normalised part
    std::string word;                        // the word being built, UTF-8
    std::size_t word_length = 0;             // its code points, counted past max_length
    bool in_single = false;                  // the word is one character of a space-less script
};

// Sessions handed on from block to block (and, kept by their owner, from
// batch to batch), so that the words a session has met serve every block it
// takes afterwards. A session is an AnalysisSession or holds one, made from
// the analyzer and the path; it keeps its address while the pool lives.
template <class Session>
class SessionPool {
public:
    explicit SessionPool(const Analyzer& analyzer, AnalysisPath path = AnalysisPath::fastest)
        : analyzer_(analyzer), path_(path) {}

    std::unique_ptr<Session> borrow() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!idle_.empty()) {
                std::unique_ptr<Session> session = std::move(idle_.back());
                idle_.pop_back();
                return session;
            }
        }
        return std::make_unique<Session>(analyzer_, path_);
    }
    void give_back(std::unique_ptr<Session> session) {
        std::lock_guard<std::mutex> guard(lock_);
        idle_.push_back(std::move(session));
    }

private:
    const Analyzer& analyzer_;
    const AnalysisPath path_;
    std::mutex lock_;
    std::vector<std::unique_ptr<Session>> idle_;
};

}  // namespace quillrank
