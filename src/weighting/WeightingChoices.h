#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillrank {

// What a formula reads where it reads a term's value in a document: whether
// the document holds the term (the designed weighting) or how often.
enum class TermWeighting : std::uint8_t { presence = 0, counts = 1 };

// The IDF a model computes from a term's count (df, or BM25F's total_df) and
// the document count n:
//     designed:  the class's own (TFIDF: ln(n) - ln(1 + df); every other
//                class: ln(n + 1) - ln(df + 0.5))
//     lucene:    ln(1 + (n - df + 0.5) / (df + 0.5)), never negative
//     robertson: ln((n - df + 0.5) / (df + 0.5)), negative for a term in
//                more than half the documents
enum class IdfFormula : std::uint8_t { designed = 0, lucene = 1, robertson = 2 };

// The names Python reads and assigns; an unknown name raises
// std::invalid_argument naming the allowed ones.
const char* weighting_name(TermWeighting weighting);
TermWeighting weighting_named(std::string_view name);
const char* idf_formula_name(IdfFormula formula);
IdfFormula idf_formula_named(std::string_view name);

// The stored codes (model files) back to the choices; an unknown code
// raises std::invalid_argument.
TermWeighting weighting_of_code(std::uint64_t code);
IdfFormula idf_formula_of_code(std::uint64_t code);

// idf of one term under a formula other than the designed one, with
// `documents` converted to double.
double chosen_idf(IdfFormula formula, double documents, double count);

}  // namespace quillrank
