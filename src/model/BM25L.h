#pragma once

#include "model/Base.h"

namespace quillrank {

// BM25L: the length-normalised presence is shifted by delta before saturation,
//     c = x / norm,  s = c + delta,  weight = (s * (k + 1)) / (s + k)
// so a document without the term still weighs (delta * (k + 1)) / (delta + k).
// x is the term's presence (1.0 or 0.0), L the document's length and
// norm = (1 - b) + (L * b) / avgdl.
class BM25L : public Base {
public:
    double k = 0.0;
    double b = 0.0;
    double delta = 0.0;

    void set_tf(double k, double b, double delta);
    void set_model(const Corpus& corpus, double k, double b, double delta);
    void save_model(const std::string& filepath) override;
    void load_model(const std::string& filepath) override;

protected:
    void reweigh() override;
};

}  // namespace quillrank
