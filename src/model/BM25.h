#pragma once

#include "model/DescribedModel.h"

namespace quillrank {

// BM25: the weight of a term in a document is
//     (f * (k + 1)) / (((L * b) / avgdl + (1 - b)) * k + f)
// with f the term's presence (1.0 or 0.0, never its count) and L the
// document's length; the IDF is Base's ln(doc_n + 1) - ln(df + 0.5).
class BM25 : public Described<BM25> {
public:
    double k = 0.0;
    double b = 0.0;

    // What the class is, for the module, its files and quillrank.distributed.
    static const auto& description() {
        static const auto described = describe_model<BM25>(
            "BM25", "BM25", 2, &BM25::set_tf,
            parameter("k", &BM25::k, 1.5),
            parameter("b", &BM25::b, 0.75));
        return described;
    }

    static double term_weight(double f, double L, double k, double b, double avgdl) {
        return (f * (k + 1)) / (((L * b) / avgdl + (1 - b)) * k + f);
    }

    void set_tf(double k, double b) override;
    void set_model(const Corpus& corpus, double k, double b) override;
};

}  // namespace quillrank
