#pragma once

#include "model/DescribedModel.h"

namespace quillrank {

// BM11: BM25 with full length normalisation (b fixed at 1):
//     (f * (k + 1)) / ((L / avgdl) * k + f)
// f is the term's presence (1.0 or 0.0), L the document's length.
class BM11 : public Described<BM11> {
public:
    double k = 0.0;

    // What the class is, for the module, its files and quillrank.distributed.
    static const auto& description() {
        static const auto described = describe_model<BM11>(
            "BM11", "BM11", 3, &BM11::set_tf,
            parameter("k", &BM11::k, 1.5));
        return described;
    }

    void set_tf(double k);
    void set_model(const Corpus& corpus, double k);
};

}  // namespace quillrank
