/*
 * Fits BM25L by handing weigh_terms a formula of presence and length; avgdl is copied to a local
 * so that the lambda captures its value.
 */
#include "model/BM25L.h"

#include "weighting/LengthNorm.h"

namespace quillrank {

void BM25L::set_tf(double k, double b, double delta) {
    const double avgdl = this->avgdl;
    weigh_terms(statistics(), tf_, [=](double x, double L) {
        const double c = x / length_norm(L, b, avgdl);
        const double s = c + delta;
        return (s * (k + 1)) / (s + k);
    });
}

void BM25L::set_model(const Corpus& corpus, double k, double b, double delta) {
    fit_with(corpus, k, b, delta);
}

}  // namespace quillrank
