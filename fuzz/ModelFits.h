#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "model/BM25F.h"
#include "model/Base.h"
#include "weighting/WeightingChoices.h"

namespace quillrank::fuzzing {

// A class (TFIDF to BM25F) with its weighting, IDF formula and parameters,
// chosen by two bytes of an input so that a harness fits every class.
struct ModelChoice {
    unsigned model_class = 0;
    TermWeighting weighting = TermWeighting::presence;
    IdfFormula idf_formula = IdfFormula::designed;
    double k = 1.5;
    double b = 0.75;
    double delta = 1.0;
    double eps = 0.05;
    std::uint32_t max_iter = 100;

    bool has_fields() const;
    // The corpora a fit takes: two fields for BM25F, one otherwise.
    std::size_t field_count() const;
};

// The class and its settings from `class_byte`, the parameters from
// `parameter_byte`: usual values first, then edges that make weights zero,
// huge, negative or NaN.
ModelChoice model_choice_of(std::uint8_t class_byte, std::uint8_t parameter_byte);

// A model of the chosen class fitted on `corpora` (field_count() of them).
std::unique_ptr<Base> fitted(const ModelChoice& choice, const FieldCorpus& corpora);

// The name of the first table (as Python reads the tables) in which the two
// models differ, bit for bit, or null.
const char* first_difference(const Base& a, const Base& b);

}  // namespace quillrank::fuzzing
