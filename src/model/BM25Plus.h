#pragma once

#include "model/DescribedModel.h"

namespace quillrank {

// BM25+: the BM25 weight is lifted by delta,
//     weight = (x * (k + 1)) / (norm * k + x) + delta
// so a document without the term weighs exactly delta.
// x is the term's presence (1.0 or 0.0), L the document's length and
// norm = (1 - b) + (L * b) / avgdl.
class BM25Plus : public Described<BM25Plus> {
public:
    double k = 0.0;
    double b = 0.0;
    double delta = 0.0;

    // What the class is, for the module, its files and quillrank.distributed.
    static const auto& description() {
        static const auto described = describe_model<BM25Plus>(
            "BM25Plus", "BM25Plus", 6, &BM25Plus::set_tf,
            parameter("k", &BM25Plus::k, 1.5),
            parameter("b", &BM25Plus::b, 0.75),
            parameter("delta", &BM25Plus::delta, 1.0));
        return described;
    }

    void set_tf(double k, double b, double delta);
    void set_model(const Corpus& corpus, double k, double b, double delta);
};

}  // namespace quillrank
