#include "analysis/Analyzer.h"

#include <utf8proc.h>

#include <algorithm>
#include <new>
#include <stdexcept>

#include "analysis/Characters.h"
#include "support/Workers.h"

namespace quillrank {

namespace {

// A long run of word characters is normalised in parts of about this many
// code points, so that the buffers stay small whatever the text.
constexpr std::size_t part_length = 1024;

// Distinct stems a session remembers before it starts over.
constexpr std::size_t remembered_stems = 1 << 16;

// Parts of a text a thread takes at a time, per thread: enough for the
// threads to even out texts of unequal length.
constexpr std::size_t blocks_per_thread = 8;

bool is_ascii_word_byte(unsigned char byte) {
    return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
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
                                                        std::uint64_t threads) const {
    const std::vector<std::size_t> starts = text_blocks(texts, threads);
    std::vector<std::vector<std::string>> tokens(texts.size());
    run_on_threads(starts.size() - 1, threads, [&](std::size_t block) {
        AnalysisSession session(*this);
        for (std::size_t index = starts[block]; index < starts[block + 1]; ++index) {
            std::vector<std::string>& found = tokens[index];
            session.analyze(texts[index], [&](std::string_view token) { found.emplace_back(token); });
        }
    });
    return tokens;
}

AnalysisSession::AnalysisSession(const Analyzer& analyzer) : analyzer(analyzer), settings(analyzer.settings()) {
    if (settings.stem) {
        stemmer = std::make_unique<Stemmer>(settings.language);
    }
}

void AnalysisSession::analyze(std::string_view text, const std::function<void(std::string_view)>& emit_to) {
    emit = &emit_to;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) {
            if (!is_ascii_word_byte(byte)) {
                ++at;
                continue;
            }
            std::size_t end = at + 1;
            while (end < text.size() && is_ascii_word_byte(static_cast<unsigned char>(text[end]))) {
                ++end;
            }
            if (end == text.size() || static_cast<unsigned char>(text[end]) < 0x80 ||
                !continues_run(decode(text, end).first)) {
                take_ascii_word(text.substr(at, end - at));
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
    emit = nullptr;
}

std::size_t AnalysisSession::analyze_run(std::string_view text, std::size_t start) {
    std::size_t part_start = start;
    std::size_t part_characters = 0;
    std::size_t at = start;
    while (at < text.size()) {
        const auto [code_point, size] = decode(text, at);
        if (!continues_run(code_point)) {
            break;
        }
        if (part_characters >= part_length && starts_normalisation_unit(code_point)) {
            normalise_part(text.substr(part_start, at - part_start));
            part_start = at;
            part_characters = 0;
        }
        ++part_characters;
        at += size;
    }
    normalise_part(text.substr(part_start, at - part_start));
    finish_word();
    return at;
}

void AnalysisSession::take_ascii_word(std::string_view ascii) {
    if (ascii.size() > settings.max_length) {
        return;
    }
    word.assign(ascii.data(), ascii.size());
    if (settings.lowercase) {
        for (char& byte : word) {
            if (byte >= 'A' && byte <= 'Z') {
                byte = static_cast<char>(byte - 'A' + 'a');
            }
        }
    }
    word_length = ascii.size();
    emit_word();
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
        add_character(code_points[static_cast<std::size_t>(index)]);
    }
}

void AnalysisSession::add_character(std::int32_t code_point) {
    switch (character_kind(code_point)) {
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
        emit_word();
    }
    word.clear();
    word_length = 0;
    in_single = false;
}

void AnalysisSession::emit_word() {
    if (word_length >= settings.min_length && !analyzer.is_stopword(word)) {
        if (!stemmer) {
            (*emit)(word);
        } else {
            auto found = stems.find(word);
            if (found == stems.end()) {
                if (stems.size() >= remembered_stems) {
                    stems.clear();
                }
                found = stems.emplace(word, std::string(stemmer->stem(word))).first;
            }
            // Some stemmers take a whole short word away (Greek).
            if (!found->second.empty()) {
                (*emit)(found->second);
            }
        }
    }
    word.clear();
    word_length = 0;
}

}  // namespace quillrank
