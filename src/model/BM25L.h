#pragma once

#include "model/DescribedModel.h"

namespace quillrank {

// BM25L: the length-normalised presence is shifted by delta before saturation,
//     c = x / norm,  s = c + delta,  weight = (s * (k + 1)) / (s + k)
// so a document without the term still weighs (delta * (k + 1)) / (delta + k).
// x is the term's presence (1.0 or 0.0), L the document's length and
// norm = (1 - b) + (L * b) / avgdl.
class BM25L : public Described<BM25L> {
public:
    double k = 0.0;
    double b = 0.0;
    double delta = 0.0;

    // What the class is, for the module, its files and quillrank.distributed.
    static const auto& description() {
        static const auto described = describe_model<BM25L>(
            "BM25L", "BM25L", 5, &BM25L::set_tf,
            parameter("k", &BM25L::k, 1.5),
            parameter("b", &BM25L::b, 0.75),
            parameter("delta", &BM25L::delta, 1.0));
        return described;
    }

    void set_tf(double k, double b, double delta);
    void set_model(const Corpus& corpus, double k, double b, double delta);
};

}  // namespace quillrank
