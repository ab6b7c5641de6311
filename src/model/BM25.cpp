/*
 * Fills tf_ through term_weight, where b sets how much length counts.
 */
#include "model/BM25.h"

namespace quillrank {

void BM25::set_tf(double k, double b) {
    const double avgdl = this->avgdl;
    // With b = 0.75 and L = 2 * avgdl, k is scaled by 1.75.
    weigh_terms(statistics(), tf_, [=](double f, double L) { return term_weight(f, L, k, b, avgdl); });
}

void BM25::set_model(const Corpus& corpus, double k, double b) {
    fit_with(corpus, k, b);
}

}  // namespace quillrank
