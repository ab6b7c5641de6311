#pragma once

#include "model/DescribedModel.h"

namespace quillrank {

// BM15: BM25 without length normalisation (b fixed at 0):
//     ((1 + k) * f) / (f + k)
// so a document that contains the term weighs exactly 1.0 for ordinary k.
// f is the term's presence (1.0 or 0.0), L the document's length.
class BM15 : public Described<BM15> {
public:
    double k = 0.0;

    // What the class is, for the module, its files and quillrank.distributed.
    static const auto& description() {
        static const auto described = describe_model<BM15>(
            "BM15", "BM15", 4, &BM15::set_tf,
            parameter("k", &BM15::k, 1.5));
        return described;
    }

    void set_tf(double k);
    void set_model(const Corpus& corpus, double k);
};

}  // namespace quillrank
