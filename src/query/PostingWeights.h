#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/WeightTable.h"

namespace quillrank {

// The weight of a column's posting, the bits ColumnView::posting_weight
// gives, with the column's sources copied beside the walk that reads them.
// A walk reads thousands of postings of a few columns: called through the
// view, each read went out of line and loaded the view's pointers again,
// which cost a counted column a quarter of its query time.
class PostingWeights {
public:
    PostingWeights() = default;
    explicit PostingWeights(const ColumnView& column)
        : own_(column.weights),
          codes_(column.counted.codes),
          counted_(column.counted),
          document_classes_(column.document_classes),
          class_weights_(column.class_weights),
          document_weights_(column.document_weights) {}

    // The same sources, tried in the same order, as the view's.
    double operator()(std::size_t i, std::uint64_t document) const {
        if (own_ != nullptr) {
            return own_[i];
        }
        if (codes_ != nullptr && codes_[i] != CountedWeights::shared) {
            return counted_.weight(i, document);
        }
        if (document_classes_ != nullptr) {
            const std::uint8_t weight_class = document_classes_[document];
            if (weight_class != ColumnView::escape_class || document_weights_ == nullptr) {
                return class_weights_[weight_class];
            }
        }
        return document_weights_[document];
    }

private:
    const double* own_ = nullptr;
    const std::uint8_t* codes_ = nullptr;
    CountedWeights counted_{};
    const std::uint8_t* document_classes_ = nullptr;
    const double* class_weights_ = nullptr;
    const double* document_weights_ = nullptr;
};

}  // namespace quillrank
