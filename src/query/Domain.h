#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "storage/Vocabulary.h"

namespace quillrank {

constexpr std::uint64_t no_document = std::numeric_limits<std::uint64_t>::max();

// The documents a caller asks to rank, as given: every document, a list of
// indices (any order, repeats allowed) or a mask of one flag per document.
struct Subset {
    enum class Kind { all, indices, mask };
    Kind kind = Kind::all;
    std::vector<std::uint64_t> indices;
    std::vector<std::uint8_t> mask;
};

// One query column's nonzero products over a listed domain: the products of
// documents()[positions[i]] in ascending position. Every other document of
// the domain has a product of +0.0 or -0.0, which a fold may skip.
struct ColumnOverDomain {
    std::vector<std::uint32_t> positions;
    std::vector<double> products;
};

// The documents a ranking considers, in ascending order: all of [0, doc_n)
// (never materialised, so doc_n may be far beyond memory) or a sorted list.
// A domain lives for one call over a batch of queries, on tables that do not
// change meanwhile, so the products of a column over a listed domain are
// computed once and shared by the batch's queries on every thread.
class Domain {
public:
    // Checks `subset` against doc_n: an index at or beyond doc_n is an
    // out-of-range error, a mask of another length an invalid argument.
    // `queries`: how many queries the call ranks over this domain.
    Domain(const Subset& subset, std::uint64_t doc_n, std::size_t queries = 1);

    std::uint64_t size() const { return all_ ? limit_ : documents_.size(); }
    // True for all of [0, doc_n); otherwise documents() lists the domain.
    bool whole() const { return all_; }
    std::size_t queries() const { return queries_; }
    const std::vector<std::uint64_t>& documents() const { return documents_; }

    // The products of `term`'s column over documents(), made by `compute`
    // the first time any thread asks for that term.
    const ColumnOverDomain& column(TermId term, const std::function<ColumnOverDomain()>& compute) const;

    // Walks the domain forwards: next(d) is the smallest document >= d, or
    // no_document. Successive calls must not go backwards.
    class Cursor {
    public:
        explicit Cursor(const Domain& domain) : domain_(domain) {}
        std::uint64_t next(std::uint64_t document);

    private:
        const Domain& domain_;
        std::size_t at_ = 0;
    };

private:
    bool all_ = true;
    std::uint64_t limit_ = 0;
    std::size_t queries_;
    std::vector<std::uint64_t> documents_;
    mutable std::mutex columns_guard_;
    mutable std::unordered_map<TermId, std::unique_ptr<const ColumnOverDomain>> columns_;
};

}  // namespace quillrank
