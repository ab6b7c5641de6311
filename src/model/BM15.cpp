/*
 * Computes the tf_ weights from term presence and k alone, ignoring document length.
 */
#include "model/BM15.h"

namespace quillrank {

void BM15::set_tf(double k) {
    weigh_terms(statistics(), tf_, [=](double f, double) { return ((1 + k) * f) / (f + k); });
}

void BM15::set_model(const Corpus& corpus, double k) {
    fit_with(corpus, k);
}

}  // namespace quillrank
