/*
 * Hands weigh_terms the BM25+ formula, with delta added after saturation: presence 1 at norm 1
 * weighs 1 + delta, whatever the nonnegative k.
 */
#include "model/BM25Plus.h"

#include "weighting/LengthNorm.h"

namespace quillrank {

void BM25Plus::set_tf(double k, double b, double delta) {
    const double avgdl = this->avgdl;
    weigh_terms(statistics(), tf_, [=](double x, double L) {
        return (x * (k + 1)) / (length_norm(L, b, avgdl) * k + x) + delta;
    });
}

void BM25Plus::set_model(const Corpus& corpus, double k, double b, double delta) {
    fit_with(corpus, k, b, delta);
}

}  // namespace quillrank
