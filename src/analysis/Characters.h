#pragma once

#include <cstdint>
#include <string>

namespace quillrank {

// What a code point is to the word splitter.
enum class CharacterKind : std::uint8_t {
    separator,  // ends a word: spaces, punctuation, symbols, controls, unassigned
    word,       // letters and numbers (general categories L and N)
    joiner,     // marks and format characters (M, Cf): part of the word they follow
    single,     // a Han, Hiragana, Katakana, Bopomofo or Hangul character: a word by itself
};

CharacterKind character_kind(std::int32_t code_point);

// Whether a long run of word characters may be cut before this one and each
// part normalised alone with the same result: a starter that composes with
// nothing before it.
bool starts_normalisation_unit(std::int32_t code_point);

// A code point's kind, and whether normalisation (NFKC, with case folding
// when `folding_case`) leaves it as it is whatever word characters stand
// around it: a word character (or one of a space-less script), not a
// Hangul jamo, with no decomposition and no case folding. A run of normal
// characters is its own normal form.
struct CharacterTraits {
    CharacterKind kind;
    bool normal;
};

CharacterTraits character_traits(std::int32_t code_point, bool folding_case);

// The combining marks that accent folding removes: the blocks of combining
// diacritical marks, which Latin, Greek and Cyrillic letters decompose into.
// The vowel signs and other marks of the Indic and other scripts are letters
// of their words and stay.
bool is_diacritic(std::int32_t code_point);

// Appends the UTF-8 form of a valid code point.
void append_utf8(std::string& out, std::int32_t code_point);

}  // namespace quillrank
