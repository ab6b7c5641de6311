#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "files/CompactLayout.h"
#include "files/DurableFile.h"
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
};

// A model file mapped for queries: whatever the format version, it keeps
// the file's bytes, which a full load, a save or a pickle reads whole.
class MappedFile : public MappedTables {
public:
    explicit MappedFile(std::shared_ptr<const MappedBytes> bytes) : bytes_(std::move(bytes)) {}

    std::size_t token_count() const override { return token_count_; }
    void load_into(Base& model) const override;

    const MappedBytes& bytes() const { return *bytes_; }
    // The terms the model counts as its tokens, when not those of df.
    void count_tokens_of(std::size_t token_count) { token_count_ = token_count; }

protected:
    std::shared_ptr<const MappedBytes> bytes_;
    std::size_t token_count_ = 0;
};

// The tables a query reads, straight from a mapped model file of format
// version 2. Opening
// checks only what costs a fixed amount of work: the header, the section
// table and how the sections' lengths relate. Nothing read from the file is
// trusted before it is checked: a token's bytes, a column's postings, an
// exception list are checked when a query first reaches them (a column's or
// list's documents once, then remembered), so a damaged or hostile file
// raises FormatError and is never read out of bounds. Checksums and the
// order of the token index are verified only by a full load.
class MappedModel : public MappedFile {
public:
    // Walks the sections from the file's length of `dl` to the end of its
    // tf group; the caller has taken those before and takes those after.
    MappedModel(std::shared_ptr<const MappedBytes> bytes, SectionReader& file);

    std::optional<TermId> find(std::string_view token) const override;
    bool column(TermId term, ColumnView& column) const override;
    double idf_or(TermId term, double absent) const override;
    std::size_t term_limit() const override { return token_ends_.count; }

private:
    std::string_view token(TermId term) const;
    void check_column(std::size_t column) const;
    void check_postings(std::size_t column) const;
    ExceptionsView exceptions(std::size_t column) const;
    void check_exceptions(std::uint32_t list) const;

    Section<std::uint8_t> token_bytes_;
    Section<std::uint64_t> token_ends_;
    Section<TermId> by_token_;
    Section<TermId> idf_terms_;
    Section<double> idf_values_;
    Section<TermId> column_terms_;
    Section<double> fallbacks_;
    Section<std::uint64_t> lengths_;
    Section<std::uint32_t> exception_index_;
    Section<std::uint8_t> modes_;
    Section<std::uint64_t> starts_;
    Section<std::uint64_t> weight_starts_;
    Section<std::uint32_t> documents_;
    Section<double> weights_;
    Section<double> document_weights_;
    Section<std::uint64_t> list_starts_;
    Section<std::uint32_t> list_documents_;
    Section<double> list_weights_;

    mutable std::mutex checking_;
    mutable std::unordered_set<std::size_t> checked_columns_;
    mutable std::unordered_set<std::uint32_t> checked_lists_;
};

}  // namespace quillrank
