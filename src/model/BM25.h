#pragma once

#include "model/Base.h"

namespace quillrank {

// BM25: the weight of a term in a document is
//     (f * (k + 1)) / (((L * b) / avgdl + (1 - b)) * k + f)
// with f the term's presence (1.0 or 0.0, never its count) and L the
// document's length; the IDF is Base's ln(doc_n + 1) - ln(df + 0.5).
class BM25 : public Base {
public:
    double k = 0.0;
    double b = 0.0;

    static double term_weight(double f, double L, double k, double b, double avgdl) {
        return (f * (k + 1)) / (((L * b) / avgdl + (1 - b)) * k + f);
    }

    void set_tf(double k, double b) override;
    void set_model(const Corpus& corpus, double k, double b) override;
    void save_model(const std::string& filepath) override;
    void load_model(const std::string& filepath) override;

protected:
    void reweigh() override;
};

}  // namespace quillrank
