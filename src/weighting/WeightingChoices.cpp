/*
 * Converts the weighting and IDF formula choices between enum values, names and stored codes, and
 * computes the IDFs other than the designed one. An enum's numeric value is its index in a name
 * table, so a cast links the two. Incoming names and codes are checked against the table before
 * the cast; outgoing enum values index it unchecked.
 */
#include "weighting/WeightingChoices.h"

#include <cmath>
#include <stdexcept>

namespace quillrank {

namespace {

constexpr const char* weighting_names[] = {"presence", "counts"};
// Order must follow the enumerator values; the designed formula is the one named "default".
constexpr const char* idf_formula_names[] = {"default", "lucene", "robertson"};

template <std::size_t Count>
std::size_t index_named(std::string_view name, const char* const (&names)[Count], const char* setting) {
    for (std::size_t index = 0; index < Count; ++index) {
        if (name == names[index]) {
            return index;
        }
    }
    std::string allowed;
    for (std::size_t index = 0; index < Count; ++index) {
        // Three names join as 'default', 'lucene' or 'robertson', two as 'presence' or 'counts'.
        allowed += std::string(index == 0 ? "" : index + 1 == Count ? " or " : ", ") + "'" + names[index] + "'";
    }
    throw std::invalid_argument(std::string(setting) + " must be " + allowed + ", not '" + std::string(name) + "'");
}

template <std::size_t Count>
std::size_t checked_code(std::uint64_t code, const char* const (&)[Count], const char* setting) {
    // Compared before the cast, so a huge code cannot be narrowed into range.
    if (code >= Count) {
        throw std::invalid_argument("unknown " + std::string(setting) + " code " + std::to_string(code));
    }
    return static_cast<std::size_t>(code);
}

}  // namespace

const char* weighting_name(TermWeighting weighting) {
    return weighting_names[static_cast<std::size_t>(weighting)];
}

TermWeighting weighting_named(std::string_view name) {
    return static_cast<TermWeighting>(index_named(name, weighting_names, "weighting"));
}

const char* idf_formula_name(IdfFormula formula) {
    return idf_formula_names[static_cast<std::size_t>(formula)];
}

IdfFormula idf_formula_named(std::string_view name) {
    return static_cast<IdfFormula>(index_named(name, idf_formula_names, "idf_formula"));
}

TermWeighting weighting_of_code(std::uint64_t code) {
    return static_cast<TermWeighting>(checked_code(code, weighting_names, "weighting"));
}

IdfFormula idf_formula_of_code(std::uint64_t code) {
    return static_cast<IdfFormula>(checked_code(code, idf_formula_names, "idf_formula"));
}

// Both in the order of operations the formulas are written in.
double chosen_idf(IdfFormula formula, double documents, double count) {
    // For 10 documents and a count of 8, odds are 2.5 / 8.5, about 0.294: lucene gives about
    // 0.258, robertson about -1.224.
    const double odds = ((documents - count) + 0.5) / (count + 0.5);
    return formula == IdfFormula::lucene ? std::log(1.0 + odds) : std::log(odds);
}

}  // namespace quillrank
