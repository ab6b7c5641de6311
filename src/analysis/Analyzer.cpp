#include "analysis/Analyzer.h"

#include <utf8proc.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>

#include "analysis/Characters.h"
#include "support/Workers.h"

namespace quillrank {

namespace {

// A long run of word characters is normalised in parts of about this many
// code points, so that the buffers stay small whatever the text.
constexpr std::size_t part_length = 1024;

// A session's table of words: its first slots, and the most it grows to
// before it starts over. Half the slots are ever used.
constexpr std::size_t first_slot_count = 1 << 12;
constexpr std::size_t most_slots = 1 << 20;

// Words whose lookups a session starts before it waits for the first:
// most miss the processor's caches on a large vocabulary.
constexpr std::size_t words_in_flight = 16;

// Parts of a text a thread takes at a time, per thread: enough for the
// threads to even out texts of unequal length.
constexpr std::size_t blocks_per_thread = 8;

// For every byte: whether it is an ASCII letter or digit, and what full
// case folding makes of it (the byte itself but for A to Z).
struct AsciiTable {
    bool word[256] = {};
    char folded[256] = {};
};

constexpr AsciiTable make_ascii_table() {
    AsciiTable table;
    for (int byte = 0; byte < 256; ++byte) {
        const bool upper = byte >= 'A' && byte <= 'Z';
        table.word[byte] = upper || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9');
        table.folded[byte] = static_cast<char>(upper ? byte - 'A' + 'a' : byte);
    }
    return table;
}

constexpr AsciiTable ascii = make_ascii_table();

bool is_ascii_word_byte(unsigned char byte) {
    return ascii.word[byte];
}

// How many bytes from `at` on are ASCII letters and digits or, with `word`
// false, other ASCII bytes: sixteen at a time where the processor can, since
// a test per byte mispredicts its branch at nearly every word's end.
std::size_t ascii_run(std::string_view text, std::size_t at, bool word) {
    std::size_t end = at;
#if defined(__SSE2__)
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    for (; end + 16 <= text.size(); end += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + end));
        // Bit 5 folds capitals onto small letters; bytes past 0x7f are
        // negative to the signed comparisons, so neither letters nor digits.
        const __m128i folded = _mm_or_si128(bytes, _mm_set1_epi8(0x20));
        const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)),
                                              _mm_cmplt_epi8(folded, _mm_set1_epi8('z' + 1)));
        const __m128i digits = _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8('0' - 1)),
                                             _mm_cmplt_epi8(bytes, _mm_set1_epi8('9' + 1)));
        const auto word_bytes = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(letters, digits)));
        const auto ascii_bytes = ~static_cast<unsigned>(_mm_movemask_epi8(bytes)) & 0xffffu;
        const unsigned in_run = word ? word_bytes : ascii_bytes & ~word_bytes;
        if (in_run != 0xffffu) {
            return end + static_cast<std::size_t>(__builtin_ctz(~in_run)) - at;
        }
    }
#endif
    while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80 &&
           is_ascii_word_byte(static_cast<unsigned char>(text[end])) == word) {
        ++end;
    }
    return end - at;
}

bool has_upper_case(std::string_view ascii_word) {
    return std::any_of(ascii_word.begin(), ascii_word.end(), [](char byte) { return byte >= 'A' && byte <= 'Z'; });
}

// The code point at `text[at]` and its size in bytes; a negative code point
// for bytes that are not UTF-8 (size 1: the next byte is tried afresh).
std::pair<std::int32_t, std::size_t> decode(std::string_view text, std::size_t at) {
    std::int32_t code_point = -1;
    const utf8proc_ssize_t size = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                                   static_cast<utf8proc_ssize_t>(text.size() - at), &code_point);
    if (size <= 0) {
        return {-1, 1};
    }
    return {code_point, static_cast<std::size_t>(size)};
}

bool continues_run(std::int32_t code_point) {
    return code_point >= 0 && character_kind(code_point) != CharacterKind::separator;
}

// The words a stopword stands for under `settings`: normalised as text is.
std::vector<std::string> normalised_stopwords(const AnalyzerSettings& settings) {
    AnalyzerSettings plain = settings;
    plain.stem = false;
    plain.stopwords.clear();
    plain.min_length = 1;
    plain.max_length = Analyzer::longest_word;
    const Analyzer normaliser(plain);
    AnalysisSession session(normaliser);
    std::vector<std::string> words;
    for (const std::string& stopword : settings.stopwords) {
        std::vector<std::string> found;
        session.analyze(stopword, [&](std::string_view token) { found.emplace_back(token); });
        if (found.size() != 1) {
            throw std::invalid_argument("the stopword '" + stopword + "' is " + std::to_string(found.size()) +
                                        " words for this analyzer, not one");
        }
        words.push_back(std::move(found.front()));
    }
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    return words;
}

}  // namespace

bool AnalyzerSettings::operator==(const AnalyzerSettings& other) const {
    return language == other.language && stem == other.stem && stopwords == other.stopwords &&
           lowercase == other.lowercase && fold_accents == other.fold_accents && min_length == other.min_length &&
           max_length == other.max_length;
}

Analyzer::Analyzer(AnalyzerSettings settings) : chosen(std::move(settings)) {
    Stemmer check(chosen.language);  // refuses an unknown language
    if (chosen.min_length < 1 || chosen.min_length > chosen.max_length || chosen.max_length > longest_word) {
        throw std::invalid_argument("the lengths must satisfy 1 <= min_length <= max_length <= " +
                                    std::to_string(longest_word) + "; got min_length=" +
                                    std::to_string(chosen.min_length) + ", max_length=" +
                                    std::to_string(chosen.max_length));
    }
    if (!chosen.stopwords.empty()) {
        chosen.stopwords = normalised_stopwords(chosen);
    }
    for (const std::string& stopword : chosen.stopwords) {
        stopword_sizes |= std::uint64_t{1} << std::min<std::size_t>(stopword.size(), 63);
    }
}

bool Analyzer::is_stopword(std::string_view word) const {
    if ((stopword_sizes >> std::min<std::size_t>(word.size(), 63) & 1) == 0) {
        return false;
    }
    return std::binary_search(chosen.stopwords.begin(), chosen.stopwords.end(), word,
                              [](std::string_view left, std::string_view right) { return left < right; });
}

std::vector<std::size_t> text_blocks(const std::vector<std::string_view>& texts, std::uint64_t threads) {
    std::size_t total = 0;
    for (std::string_view text : texts) {
        total += text.size();
    }
    const std::size_t wanted = static_cast<std::size_t>(std::max<std::uint64_t>(threads, 1)) * blocks_per_thread;
    const std::size_t block_bytes = total / wanted + 1;
    std::vector<std::size_t> starts{0};
    std::size_t bytes = 0;
    for (std::size_t index = 0; index < texts.size(); ++index) {
        bytes += texts[index].size();
        if (bytes >= block_bytes && index + 1 < texts.size()) {
            starts.push_back(index + 1);
            bytes = 0;
        }
    }
    starts.push_back(texts.size());
    return starts;
}

std::vector<std::vector<std::string>> Analyzer::analyze(const std::vector<std::string_view>& texts,
                                                        std::uint64_t threads, AnalysisPath path) const {
    const std::vector<std::size_t> starts = text_blocks(texts, threads);
    SessionPool<AnalysisSession> sessions(*this, path);
    std::vector<std::vector<std::string>> tokens(texts.size());
    run_on_threads(starts.size() - 1, threads, [&](std::size_t block) {
        std::unique_ptr<AnalysisSession> session = sessions.borrow();
        std::vector<TermId> ids;
        for (std::size_t index = starts[block]; index < starts[block + 1]; ++index) {
            ids.clear();
            session->analyze(texts[index], ids);
            std::vector<std::string>& found = tokens[index];
            found.reserve(ids.size());
            for (TermId id : ids) {
                found.emplace_back(session->tokens().token(id));
            }
        }
        sessions.give_back(std::move(session));
    });
    return tokens;
}

// Folds the 128-bit product, so that every input bit reaches the low bits
// that pick a slot.
std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

std::uint64_t WordTable::hash_of(const std::uint64_t* bytes, std::uint32_t size) {
    // The word's three padded words, whatever its size: no loop, no branch.
    return mix(mix(bytes[0] ^ 0x9e3779b97f4a7c15u, bytes[1] ^ 0xbf58476d1ce4e5b9u) ^ bytes[2],
               size ^ 0x94d049bb133111ebu);
}

// The bytes of a word of `size` bytes that lie in the lane'th of its key's
// three words, as a mask.
std::uint64_t lane_mask(std::size_t size, std::size_t lane) {
    const std::size_t bytes = std::min<std::size_t>(size - std::min(size, 8 * lane), 8);
    return bytes == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * bytes)) - 1;
}

WordTable::Key WordTable::key_of(std::string_view word, std::size_t readable, bool lowercase_ascii) {
    Key key{{0, 0, 0}, static_cast<std::uint32_t>(word.size()), 0};
    // Read whole where the text goes on far enough: three loads and masks
    // instead of a copy of a size known only now.
    const bool whole = readable >= sizeof key.bytes;
    if (whole) {
        std::memcpy(key.bytes, word.data(), sizeof key.bytes);
    } else {
        std::memcpy(key.bytes, word.data(), word.size());
    }
    for (std::size_t lane = 0; lane < 3; ++lane) {
        const std::uint64_t mask = lane_mask(word.size(), lane);
        if (whole) {
            key.bytes[lane] &= mask;
        }
        // Bit 5 makes an ASCII capital its small letter, and digits and
        // small letters have it already: one OR lowercases eight bytes.
        if (lowercase_ascii) {
            key.bytes[lane] |= mask & 0x2020202020202020u;
        }
    }
    key.hash = hash_of(key.bytes, key.size);
    return key;
}

std::size_t WordTable::probe(const Key& key) const {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t index = key.hash & mask;; index = (index + 1) & mask) {
        const Slot& slot = slots[index];
        if (slot.size == 0 ||
            (slot.size == key.size && ((slot.bytes[0] ^ key.bytes[0]) | (slot.bytes[1] ^ key.bytes[1]) |
                                       (slot.bytes[2] ^ key.bytes[2])) == 0)) {
            return index;
        }
    }
}

std::optional<TermId> WordTable::find(const Key& key) const {
    if (slots.empty()) {
        return std::nullopt;
    }
    const Slot& slot = slots[probe(key)];
    if (slot.size == 0) {
        return std::nullopt;
    }
    return slot.token;
}

void WordTable::remember(const Key& key, TermId token) {
    if ((used + 1) * 2 > slots.size()) {
        grow();
    }
    Slot& slot = slots[probe(key)];
    std::memcpy(slot.bytes, key.bytes, sizeof key.bytes);
    slot.token = token;
    slot.size = key.size;
    ++used;
}

void WordTable::prefetch(const Key& key) const {
    if (!slots.empty()) {
        __builtin_prefetch(&slots[key.hash & (slots.size() - 1)]);
    }
}

void WordTable::clear() {
    slots.clear();
    used = 0;
}

void WordTable::grow() {
    // A larger table keeps what it knew; past the largest it forgets
    // everything, as a table of fixed size would have to.
    std::vector<Slot> kept;
    if (slots.size() < most_slots) {
        kept.swap(slots);
    }
    const std::size_t slot_count = kept.empty() ? first_slot_count : kept.size() * 2;
    slots.assign(slot_count, Slot{});
    used = 0;
    for (const Slot& slot : kept) {
        if (slot.size != 0) {
            const std::uint64_t hash = hash_of(slot.bytes, slot.size);
            std::size_t index = hash & (slot_count - 1);
            while (slots[index].size != 0) {
                index = (index + 1) & (slot_count - 1);
            }
            slots[index] = slot;
            ++used;
        }
    }
}

AnalysisSession::AnalysisSession(const Analyzer& analyzer, AnalysisPath path)
    : analyzer(analyzer), settings(analyzer.settings()), shortcuts(path == AnalysisPath::fastest) {
    if (settings.stem) {
        stemmer = std::make_unique<Stemmer>(settings.language);
    }
}

void AnalysisSession::analyze(std::string_view text, const std::function<void(std::string_view)>& emit) {
    std::vector<TermId> ids;
    analyze(text, ids);
    for (TermId id : ids) {
        emit(tokens_.token(id));
    }
}

void AnalysisSession::forget() {
    words_.clear();
    tokens_.clear();
}

void AnalysisSession::analyze(std::string_view text, std::vector<TermId>& ids) {
    emitted = &ids;
    pending_.clear();  // left by a call that failed
    std::size_t at = 0;
    while (at < text.size()) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) {
            if (!is_ascii_word_byte(byte)) {
                at += ascii_run(text, at, false);
                continue;
            }
            const std::size_t end = at + ascii_run(text, at, true);
            if (shortcuts && (end == text.size() || static_cast<unsigned char>(text[end]) < 0x80 ||
                              !continues_run(decode(text, end).first))) {
                take_ascii_word(text.substr(at, end - at), text.size() - at);
                at = end;
                continue;
            }
        } else {
            const auto [code_point, size] = decode(text, at);
            if (!continues_run(code_point)) {
                at += size;
                continue;
            }
        }
        at = analyze_run(text, at);
    }
    emit_pending();
    emitted = nullptr;
}

std::size_t AnalysisSession::analyze_run(std::string_view text, std::size_t start) {
    std::size_t part_start = start;
    std::size_t at = start;
    bool part_is_normal = shortcuts;
    while (at < text.size()) {
        const auto [code_point, size] = decode(text, at);
        if (code_point < 0) {
            break;
        }
        const CharacterTraits traits = character_traits(code_point, settings.lowercase);
        if (traits.kind == CharacterKind::separator) {
            break;
        }
        if (part_characters.size() >= part_length && starts_normalisation_unit(code_point)) {
            take_part(text.substr(part_start, at - part_start), part_is_normal);
            part_start = at;
            part_is_normal = shortcuts;
        }
        part_characters.push_back({code_point, traits.kind});
        part_is_normal = part_is_normal && traits.normal;
        at += size;
    }
    take_part(text.substr(part_start, at - part_start), part_is_normal);
    finish_word();
    return at;
}

void AnalysisSession::take_part(std::string_view part, bool is_normal) {
    const bool letters_only = std::all_of(part_characters.begin(), part_characters.end(),
                                          [](const auto& character) { return character.second == CharacterKind::word; });
    if (is_normal && letters_only) {
        // The part continues the word as it is written.
        if (in_single) {
            finish_word();
        }
        word_length += part_characters.size();
        if (word_length <= settings.max_length) {
            word.append(part);
        }
    } else if (is_normal) {
        for (const auto& [code_point, kind] : part_characters) {
            add_character(code_point, kind);
        }
    } else {
        normalise_part(part);
    }
    part_characters.clear();
}

void AnalysisSession::take_ascii_word(std::string_view ascii_word, std::size_t readable) {
    if (ascii_word.size() > settings.max_length) {
        return;
    }
    if (ascii_word.size() <= WordTable::longest && (stemmer || !settings.stopwords.empty())) {
        // Lowercased as its key is made, without a pass of its own.
        if (ascii_word.size() >= settings.min_length) {
            look_up(WordTable::key_of(ascii_word, readable, settings.lowercase));
        }
        return;
    }
    if (!settings.lowercase || !has_upper_case(ascii_word)) {
        emit_word(ascii_word, ascii_word.size());
        return;
    }
    word.resize(ascii_word.size());
    std::transform(ascii_word.begin(), ascii_word.end(), word.begin(),
                   [](char byte) { return ascii.folded[static_cast<unsigned char>(byte)]; });
    emit_word(word, word.size());
    word.clear();
}

void AnalysisSession::normalise_part(std::string_view part) {
    const utf8proc_option_t options = static_cast<utf8proc_option_t>(
        UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE | UTF8PROC_IGNORE |
        (settings.lowercase ? UTF8PROC_CASEFOLD : 0));
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(part.data());
    const auto size = static_cast<utf8proc_ssize_t>(part.size());
    utf8proc_ssize_t count = 0;
    do {
        // A code point decomposes into at most 18 under compatibility; the
        // first guess fits nearly always.
        if (code_points.size() < static_cast<std::size_t>(count)) {
            code_points.resize(static_cast<std::size_t>(count));
        } else if (code_points.size() < part.size() + 4) {
            code_points.resize(part.size() + 4);
        }
        count = utf8proc_decompose(bytes, size, code_points.data(), static_cast<utf8proc_ssize_t>(code_points.size()),
                                   options);
        if (count < 0) {
            // The part holds only code points decode() accepted, so this is
            // the library running out of memory.
            throw std::bad_alloc();
        }
    } while (static_cast<std::size_t>(count) > code_points.size());
    if (settings.fold_accents) {
        count = std::remove_if(code_points.begin(), code_points.begin() + count, is_diacritic) - code_points.begin();
    }
    count = utf8proc_normalize_utf32(code_points.data(), count,
                                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    for (utf8proc_ssize_t index = 0; index < count; ++index) {
        const std::int32_t code_point = code_points[static_cast<std::size_t>(index)];
        add_character(code_point, character_kind(code_point));
    }
}

void AnalysisSession::add_character(std::int32_t code_point, CharacterKind kind) {
    switch (kind) {
    case CharacterKind::separator:
        // A compatibility form may hold one (the fraction slash of ½).
        finish_word();
        return;
    case CharacterKind::single:
        finish_word();
        in_single = true;
        break;
    case CharacterKind::word:
        if (in_single) {
            finish_word();
        }
        break;
    case CharacterKind::joiner:
        break;
    }
    if (++word_length <= settings.max_length) {
        append_utf8(word, code_point);
    }
}

void AnalysisSession::finish_word() {
    if (word_length <= settings.max_length && !word.empty()) {
        emit_word(word, word_length);
    }
    word.clear();
    word_length = 0;
    in_single = false;
}

void AnalysisSession::emit_word(std::string_view whole, std::size_t length) {
    if (length < settings.min_length) {
        return;
    }
    if (!shortcuts) {
        const std::optional<std::string_view> token = token_of(whole);
        if (token) {
            emitted->push_back(tokens_.intern(*token));
        }
        return;
    }
    if (!stemmer && settings.stopwords.empty()) {
        emitted->push_back(tokens_.intern(whole));
        return;
    }
    if (whole.size() > WordTable::longest) {
        emit_pending();
        const std::optional<std::string_view> token = token_of(whole);
        if (token) {
            emitted->push_back(tokens_.intern(*token));
        }
        return;
    }
    look_up(WordTable::key_of(whole, whole.size()));
}

void AnalysisSession::look_up(const WordTable::Key& key) {
    pending_.push_back(key);
    words_.prefetch(key);
    if (pending_.size() == words_in_flight) {
        emit_pending();
    }
}

void AnalysisSession::emit_pending() {
    for (const WordTable::Key& key : pending_) {
        std::optional<TermId> known = words_.find(key);
        if (!known) {
            const std::optional<std::string_view> token = token_of(key.word());
            known = token ? tokens_.intern(*token) : WordTable::dropped;
            words_.remember(key, *known);
        }
        if (*known != WordTable::dropped) {
            emitted->push_back(*known);
        }
    }
    pending_.clear();
}

std::optional<std::string_view> AnalysisSession::token_of(std::string_view whole) {
    if (analyzer.is_stopword(whole)) {
        return std::nullopt;
    }
    const std::string_view token = stemmer ? stemmer->stem(whole) : whole;
    // Some stemmers take a whole short word away (Greek).
    if (token.empty()) {
        return std::nullopt;
    }
    return token;
}

}  // namespace quillrank
