#pragma once

#include <string>
#include <vector>

#include "files/CompactLayout.h"
#include "files/GapCoding.h"
#include "storage/Vocabulary.h"

namespace quillrank {

// Checks that the readers (whole and mapped) make of a section's contents
// before they use them; each failure names the section.
namespace section_checks {

// `Values`: a vector, or offsets viewed in the file.
template <class Values>
void expect_count(const Values& values, std::uint32_t section, std::size_t count) {
    if (values.size() != count) {
        throw FormatError("section " + layout::tag_name(section) + " holds " + std::to_string(values.size()) +
                          " elements where " + std::to_string(count) + " belong");
    }
}

// Offsets of consecutive runs: start at 0, never decrease, end at `total`.
// `Starts`: a vector of offsets, or offsets viewed in the file.
template <class Starts>
void expect_starts(const Starts& starts, std::uint32_t section, std::uint64_t total) {
    if (starts.size() == 0 || starts[0] != 0 || starts[starts.size() - 1] != total) {
        throw FormatError("section " + layout::tag_name(section) + " does not run from 0 to " +
                          std::to_string(total));
    }
    for (std::size_t i = 1; i < starts.size(); ++i) {
        if (starts[i] < starts[i - 1]) {
            throw FormatError("section " + layout::tag_name(section) + " decreases at entry " + std::to_string(i));
        }
    }
}

template <class T>
void expect_ascending(const T* begin, const T* end, std::uint32_t section) {
    // By index: an empty section's pointers may be null, and null + 1 is undefined.
    const std::size_t count = static_cast<std::size_t>(end - begin);
    for (std::size_t i = 1; i < count; ++i) {
        if (!(begin[i - 1] < begin[i])) {
            throw FormatError("section " + layout::tag_name(section) + " is not strictly ascending at entry " +
                              std::to_string(i));
        }
    }
}

inline void expect_terms(const std::vector<TermId>& terms, std::uint32_t section, std::size_t vocabulary_size) {
    for (TermId term : terms) {
        if (term >= vocabulary_size) {
            throw FormatError("section " + layout::tag_name(section) + " names term " + std::to_string(term) +
                              " of a vocabulary of " + std::to_string(vocabulary_size));
        }
    }
}

// Why the document list `which` of `section` could not be decoded.
[[noreturn]] inline void throw_gap_error(GapResult result, std::uint32_t section, const std::string& which,
                                         std::uint64_t limit) {
    if (result == GapResult::broken_number) {
        throw FormatError("section " + layout::tag_name(section) + ": the documents of " + which +
                          " end inside a number or hold one beyond 64 bits");
    }
    throw FormatError("section " + layout::tag_name(section) + ": " + which + " lists a document at or beyond " +
                      std::to_string(limit));
}

template <class T>
std::vector<T> take_exactly(SectionReader& file, std::uint32_t section, std::size_t count) {
    auto values = file.take<T>(section);
    expect_count(values, section, count);
    return values;
}

}  // namespace section_checks
}  // namespace quillrank
