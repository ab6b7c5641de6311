#include "analysis/Characters.h"

#include <utf8proc.h>

namespace quillrank {

namespace {

bool in(std::int32_t code_point, std::int32_t first, std::int32_t last) {
    return code_point >= first && code_point <= last;
}

// Scripts written without spaces between words, whose characters each
// become a word: the analyzer knows no dictionary to find their words by.
bool is_single_character_word(std::int32_t c) {
    // Most text is in the scripts below these: one comparison for them.
    return c >= 0x1100 && (in(c, 0x1100, 0x11FF)       // Hangul Jamo
           || in(c, 0x2E80, 0x2FDF)    // CJK and Kangxi radicals
           || in(c, 0x3005, 0x3007)    // ideographic iteration mark, closing mark, number zero
           || in(c, 0x3021, 0x3029)    // Hangzhou numerals
           || in(c, 0x3038, 0x303B)
           || in(c, 0x3040, 0x30FF)    // Hiragana, Katakana
           || in(c, 0x3100, 0x318F)    // Bopomofo, Hangul compatibility Jamo
           || in(c, 0x31A0, 0x31FF)    // Bopomofo extended, Katakana phonetic extensions
           || in(c, 0x3400, 0x4DBF)    // CJK extension A
           || in(c, 0x4E00, 0x9FFF)    // CJK unified ideographs
           || in(c, 0xA960, 0xA97F)    // Hangul Jamo extended A
           || in(c, 0xAC00, 0xD7FF)    // Hangul syllables, Jamo extended B
           || in(c, 0xF900, 0xFAFF)    // CJK compatibility ideographs
           || in(c, 0xFF66, 0xFFDC)    // halfwidth Katakana and Hangul
           || in(c, 0x1B000, 0x1B16F)  // Kana supplement and extended
           || in(c, 0x20000, 0x323AF));  // CJK extensions B to H, compatibility supplement
}

bool is_hangul_jamo(std::int32_t c) {
    return in(c, 0x1100, 0x11FF) || in(c, 0xA960, 0xA97F) || in(c, 0xD7B0, 0xD7FF);
}

CharacterKind kind_of(const utf8proc_property_t& property, std::int32_t code_point) {
    switch (property.category) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
        return is_single_character_word(code_point) ? CharacterKind::single : CharacterKind::word;
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
        return CharacterKind::joiner;
    default:
        return CharacterKind::separator;
    }
}

}  // namespace

CharacterKind character_kind(std::int32_t code_point) {
    return kind_of(*utf8proc_get_property(code_point), code_point);
}

bool starts_normalisation_unit(std::int32_t code_point) {
    return character_kind(code_point) != CharacterKind::joiner && !is_hangul_jamo(code_point) &&
           utf8proc_get_property(code_point)->combining_class == 0;
}

CharacterTraits character_traits(std::int32_t code_point, bool folding_case) {
    // The second code point of every composed pair is a mark (a joiner) or
    // a Hangul jamo, so a word character of neither kind composes with
    // nothing before it. No word character has a combining class to be
    // reordered by, and the two that are ignorable (Hangul fillers) also
    // decompose.
    constexpr std::uint16_t none = UINT16_MAX;
    const utf8proc_property_t& property = *utf8proc_get_property(code_point);
    const CharacterKind kind = kind_of(property, code_point);
    const bool normal = (kind == CharacterKind::word || kind == CharacterKind::single) &&
                        !is_hangul_jamo(code_point) && property.decomp_seqindex == none &&
                        (!folding_case || property.casefold_seqindex == none);
    return {kind, normal};
}

bool is_diacritic(std::int32_t c) {
    return in(c, 0x0300, 0x036F) || in(c, 0x1AB0, 0x1AFF) || in(c, 0x1DC0, 0x1DFF) || in(c, 0x20D0, 0x20FF) ||
           in(c, 0xFE20, 0xFE2F);
}

void append_utf8(std::string& out, std::int32_t code_point) {
    utf8proc_uint8_t bytes[4];
    const utf8proc_ssize_t size = utf8proc_encode_char(code_point, bytes);
    out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

}  // namespace quillrank
