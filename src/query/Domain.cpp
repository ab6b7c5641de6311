/*
 * Turns a requested subset into either a bare limit or one sorted list that cursors gallop
 * through, and caches each term's products over that list for threads to share.
 */
#include "query/Domain.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "query/Gallop.h"

namespace quillrank {

Domain::Domain(const Subset& subset, std::uint64_t doc_n, std::size_t queries) : limit_(doc_n), queries_(queries) {
    switch (subset.kind) {
    case Subset::Kind::all:
        return;
    case Subset::Kind::indices:
        for (std::uint64_t document : subset.indices) {
            if (document >= doc_n) {
                throw std::out_of_range("subset index " + std::to_string(document) + " is out of range for doc_n = " +
                                        std::to_string(doc_n));
            }
        }
        documents_ = subset.indices;
        // Galloping needs ascending order, and a repeat would count twice in size(): {7, 2, 7}
        // becomes {2, 7}.
        std::sort(documents_.begin(), documents_.end());
        documents_.erase(std::unique(documents_.begin(), documents_.end()), documents_.end());
        break;
    case Subset::Kind::mask:
        if (subset.mask.size() != doc_n) {
            throw std::invalid_argument("the subset mask holds " + std::to_string(subset.mask.size()) +
                                        " flags but doc_n is " + std::to_string(doc_n));
        }
        for (std::uint64_t document = 0; document < subset.mask.size(); ++document) {
            if (subset.mask[document] != 0) {
                documents_.push_back(document);
            }
        }
        break;
    }
    // Only lists get here, so an empty one gives an empty domain, not the whole range.
    all_ = false;
}

const ColumnOverDomain& Domain::column(TermId term, const std::function<ColumnOverDomain()>& compute) const {
    const std::lock_guard<std::mutex> lock(columns_guard_);
    auto& slot = columns_[term];
    if (!slot) {
        // Runs under the lock, so compute must not call column() on this domain; if it throws, the
        // slot stays null and a later call retries.
        slot = std::make_unique<const ColumnOverDomain>(compute());
    }
    return *slot;
}

std::uint64_t Domain::Cursor::next(std::uint64_t document) {
    if (domain_.all_) {
        return document < domain_.limit_ ? document : no_document;
    }
    const auto& documents = domain_.documents_;
    // Over {2, 7}, next(3) moves at_ to 1 and gives 7; next(8) then gives no_document.
    at_ = gallop(documents.data(), at_, documents.size(), document);
    return at_ < documents.size() ? documents[at_] : no_document;
}

}  // namespace quillrank
