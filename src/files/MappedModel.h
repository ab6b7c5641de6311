#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "files/CompactLayout.h"
#include "files/DurableFile.h"
#include "files/GapCodedGroups.h"
#include "model/Base.h"

namespace quillrank {

// A section read in place.
template <class T>
struct Section {
    const T* values = nullptr;
    std::size_t count = 0;

    void take(SectionReader& file, std::uint32_t tag) {
        const auto [first, count_in_file] = file.view<T>(tag);
        values = first;
        count = count_in_file;
    }
    std::size_t size() const { return count; }
};

// The tables a query reads, straight from a mapped model file. Opening
// checks only how the sections' lengths relate. A column's documents are
// gap-coded, so the first query that reaches a column decodes it (checking
// every document and weight it names) and keeps the result for the life of
// the model; later queries, on any thread, read the decoded column. Nothing
// read from the file is trusted before it is checked, so a damaged or
// hostile file raises FormatError and is never read out of bounds.
// Checksums are verified only by what reads the whole file: a full load,
// a save or a pickle.
class MappedModel : public PendingTables {
public:
    // Walks the sections from 'FORM' to the end of the tf group; the caller
    // has taken those before and takes those after.
    MappedModel(std::shared_ptr<const MappedBytes> bytes, SectionReader& file, std::uint64_t doc_n);

    std::size_t token_count() const override { return token_count_; }
    void load_into(Base& model) const override;

    const MappedBytes& bytes() const { return *bytes_; }
    // The model's weighting and IDF formula, as 'FORM' holds them.
    const gap_coded::Settings& settings() const { return settings_; }
    // The terms the model counts as its tokens, when not those of df.
    void count_tokens_of(std::size_t token_count) { token_count_ = token_count; }

    std::optional<TermId> find(std::string_view token) const override;
    bool column(TermId term, ColumnView& column) const override;
    double idf_or(TermId term, double absent) const override;
    std::size_t term_limit() const override { return token_ends_.count; }

private:
    struct FreeMemory {
        void operator()(void* memory) const { std::free(memory); }
    };
    struct DecodedColumn {
        double fallback;
        std::uint64_t length;
        std::size_t count = 0;
        // Written once each, so left uninitialised until then; from malloc,
        // so that the room for them shrinks in place (decode_gaps).
        std::unique_ptr<std::uint32_t[], FreeMemory> documents;
        // The column's own weights in the file, if it has them.
        const double* weights = nullptr;
        // A counted column's codes and listed postings (CountedWeights).
        std::vector<std::uint8_t> count_codes;
        std::vector<std::uint64_t> listed_positions;
        std::vector<double> listed_weights;
        // Otherwise its weights are read by document in place: through the
        // file's weight classes when it has them, else straight from 'TFDW'.
        bool classed = false;
        const double* document_weights = nullptr;
        // When classed: the largest weight of each block, if every weight
        // is bounded (ColumnView::block_largest).
        std::unique_ptr<double[]> block_largest;
        ExceptionsView exceptions;
    };
    std::string_view token(TermId term) const;
    const DecodedColumn& decoded(std::size_t column, TermId term) const;
    std::unique_ptr<DecodedColumn> decode(std::size_t column, TermId term) const;
    void decode_documents(std::size_t column, TermId term, std::uint8_t kind, DecodedColumn& decoded) const;
    // `list_kind` and `list` name the list in an error ("term", 7).
    void decode_gaps(const std::uint8_t* first, const std::uint8_t* end, std::uint64_t limit, std::uint32_t section,
                     const char* list_kind, std::size_t list, DecodedColumn& decoded) const;
    void decode_weights(std::size_t column, std::uint8_t kind, DecodedColumn& decoded) const;
    void check_class_weights(DecodedColumn& decoded) const;
    // What `document` weighs in the columns that weigh by document.
    double document_weight(std::uint32_t document) const;
    void decode_counted_weights(TermId term, DecodedColumn& decoded) const;
    struct CountRows {
        static constexpr std::uint32_t no_row = 0xffffffffu;
        // Where the row of each document's weight starts in `weights`,
        // no_row for a weight without counts.
        std::vector<std::uint32_t> row_of_document;
        std::vector<std::uint64_t> row_starts;
        std::vector<double> weights;
        // The count each entry of `weights` is for, 0 where none is: a
        // count past the end of its document's row meets another row's
        // entry, whose count differs.
        std::vector<std::uint8_t> codes;
    };
    const CountRows& count_rows() const;
    ExceptionsView exceptions(std::size_t column) const;

    std::shared_ptr<const MappedBytes> bytes_;
    std::size_t token_count_ = 0;
    std::uint64_t doc_n_;
    bool column_per_term_ = false;
    gap_coded::Settings settings_{};
    Section<std::uint8_t> token_bytes_;
    Offsets token_ends_;
    std::uint64_t freq_documents_ = 0;
    Offsets freq_starts_;
    Section<std::uint8_t> freq_lists_;
    Section<std::uint8_t> freq_counts_;
    Section<TermId> idf_terms_;
    Section<double> idf_values_;
    Section<TermId> column_terms_;
    std::size_t column_count_ = 0;
    Section<double> fallbacks_;
    Section<std::uint64_t> lengths_;
    Section<std::uint32_t> exception_index_;
    Section<std::uint8_t> kinds_;
    Offsets own_starts_;
    Section<std::uint8_t> own_documents_;
    Offsets weight_starts_;
    Section<double> weights_;
    Section<std::uint8_t> weight_classes_;
    Section<double> document_weights_;
    // 'TFDW' as indexed by a weight class, padded to every class a byte
    // can name, so that gathering a column checks its classes once.
    std::array<double, 256> class_weights_{};
    // Per weight class, what gathering a column must notice: whether
    // 'TFDW' lacks the class, and whether its weight is infinite, NaN or
    // negative. A column ORs the flags of its postings' classes instead of
    // testing each posting.
    static constexpr std::uint8_t class_unweighted = 1;
    static constexpr std::uint8_t class_unbounded = 2;
    std::array<std::uint8_t, 256> class_flags_{};
    Section<std::uint64_t> list_starts_;
    Section<std::uint32_t> list_documents_;
    Section<double> list_weights_;
    // A counts model's count table (gap_coded::CountTable) and where each
    // term's counts start in 'FRQC'.
    Offsets count_starts_;
    Section<double> count_document_weights_;
    Section<std::uint64_t> count_counts_;
    Section<double> count_weights_;

    mutable std::mutex decoding_;
    mutable std::unique_ptr<const CountRows> count_rows_;  // made while decoding
    mutable std::unordered_map<std::size_t, std::unique_ptr<DecodedColumn>> columns_;
    mutable std::unordered_set<std::uint32_t> checked_lists_;
};

}  // namespace quillrank
