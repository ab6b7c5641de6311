/*
 * Turns term presence and relative document length into the weights in tf_.
 */
#include "model/BM11.h"

namespace quillrank {

void BM11::set_tf(double k) {
    // A local copy, so the lambda captures the number and not `this`.
    const double avgdl = this->avgdl;
    weigh_terms(statistics(), tf_, [=](double f, double L) { return (f * (k + 1)) / ((L / avgdl) * k + f); });
}

void BM11::set_model(const Corpus& corpus, double k) {
    fit_with(corpus, k);
}

}  // namespace quillrank
