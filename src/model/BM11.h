#pragma once

#include "model/Base.h"

namespace quillrank {

// BM11: BM25 with full length normalisation (b fixed at 1):
//     (f * (k + 1)) / ((L / avgdl) * k + f)
// f is the term's presence (1.0 or 0.0), L the document's length.
class BM11 : public Base {
public:
    double k = 0.0;

    void set_tf(double k);
    void set_model(const Corpus& corpus, double k);
    void save_model(const std::string& filepath) override;
    void load_model(const std::string& filepath) override;

protected:
    void reweigh() override;
};

}  // namespace quillrank
