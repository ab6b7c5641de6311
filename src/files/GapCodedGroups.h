#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "files/CompactLayout.h"
#include "storage/DocumentTerms.h"
#include "storage/TermValues.h"
#include "storage/Vocabulary.h"
#include "storage/WeightTable.h"
#include "weighting/WeightingChoices.h"

namespace quillrank {

// The groups of sections of a compact model file (docs/file-format.md):
// term ids ordered by token bytes, posting documents gap-coded, one document
// list per term shared by freq and the tf columns that have the same
// documents, and per-term records that leave out what follows from the rest.
namespace gap_coded {

// Bits of the 'FORM' section.
constexpr std::uint64_t df_from_postings = 1;   // df: every term, its posting count
constexpr std::uint64_t column_per_term = 2;    // tf: a column for every term
// The model's settings, all zero for the designed ones (so that the file of
// a model with them is as it was before the settings existed).
constexpr std::uint64_t counts_weighting = 4;   // weighting "counts", else "presence"
constexpr unsigned idf_formula_shift = 3;       // two bits: the IDF formula's code
constexpr std::uint64_t idf_formula_bits = std::uint64_t{3} << idf_formula_shift;
constexpr std::uint64_t known_form_bits = df_from_postings | column_per_term | counts_weighting | idf_formula_bits;

struct Settings {
    TermWeighting weighting;
    IdfFormula idf_formula;
};
std::uint64_t form_of(const Settings& settings);
// The settings 'FORM' holds; an unknown IDF code is a FormatError.
Settings settings_of(std::uint64_t form);

// Kinds of a tf column, bits of the 'TFCK' section.
constexpr std::uint8_t own_weights = 1;    // weights in 'TFPW', else by document
constexpr std::uint8_t own_documents = 2;  // documents in 'TFOD', else the term's freq list
// Postings of a count other than 1 weigh by 'TFKB', 'TFKN' and 'TFKW' (a
// counts model only; never with own_weights or own_documents).
constexpr std::uint8_t counted_weights = 4;

// The weights of the counted columns ('TFKB', 'TFKN', 'TFKW'), wherever
// they are held: entry i is the weight of a posting of count counts[i] in a
// document whose weight by document is document_weights[i] (same bits).
class CountTable {
public:
    CountTable(const double* document_weights, const std::uint64_t* counts, const double* weights, std::size_t size)
        : document_weights_(document_weights), counts_(counts), weights_(weights), size_(size) {}

    std::size_t size() const { return size_; }
    // FormatError unless the entries ascend strictly by weight bits, then count.
    void expect_ascending() const;
    // FormatError naming `document` when the table has no such entry.
    double weight(double document_weight, std::uint64_t count, std::uint32_t document) const;
    // The entry's weight, or null when the table has none.
    const double* find(double document_weight, std::uint64_t count) const;

private:
    std::pair<std::uint64_t, std::uint64_t> key(std::size_t i) const;
    const double* document_weights_;
    const std::uint64_t* counts_;
    const double* weights_;
    std::size_t size_;
};

// A file numbers the terms by their tokens' order; a model, by first sight.
struct TermOrder {
    std::vector<TermId> model_term;  // by file term id
    std::vector<TermId> file_term;   // by model term id
};
TermOrder order_terms(const Vocabulary& vocabulary);

void write_vocabulary(SectionWriter& file, const Vocabulary& vocabulary, const TermOrder& order);
// The file's tokens become the vocabulary in file order: a model read back
// numbers its terms as the file does.
void read_vocabulary(SectionReader& file, Vocabulary& vocabulary);

void write_values(SectionWriter& file, const TermValues& values, const TermOrder& order, const char (&terms_tag)[5],
                  const char (&values_tag)[5]);
TermValues read_values(SectionReader& file, std::size_t vocabulary_size, const char (&terms_tag)[5],
                       const char (&values_tag)[5]);
// df when it is each term's posting count, as after a fit.
bool df_follows_postings(const TermValues& df, const TermOrder& order, const DocumentTerms& freq);
TermValues df_of_postings(const DocumentTerms& freq);

// Writes the lists of `freq` in file term order.
void write_term_lists(SectionWriter& file, const DocumentTerms& freq, const TermOrder& order);
// The lists as they are stored, term by term, become freq's own.
// `document_bound`: the most documents the file's size justifies.
DocumentTerms read_term_lists(SectionReader& file, std::size_t vocabulary_size, std::uint64_t document_bound);

// `counts`: the model weighs counts, and the count sections follow.
void write_weight_table(SectionWriter& file, const WeightTable& tf, const TermOrder& order, const DocumentTerms& freq,
                        std::uint64_t doc_n, bool column_per_term, bool counts);
// Columns whose documents are their term's freq list share freq's lists,
// as after a fit, when every term with postings has such a column.
WeightTable read_weight_table(SectionReader& file, const DocumentTerms& freq, std::size_t vocabulary_size,
                              std::uint64_t doc_n, bool column_per_term, bool counts);

}  // namespace gap_coded
}  // namespace quillrank
