#include "model/BM25Plus.h"

#include "weighting/LengthNorm.h"

namespace quillrank {

void BM25Plus::set_tf(double k, double b, double delta) {
    const double avgdl = this->avgdl;
    weigh_by_presence(statistics(), tf_, [=](double x, double L) {
        return (x * (k + 1)) / (length_norm(L, b, avgdl) * k + x) + delta;
    });
}

void BM25Plus::set_model(const Corpus& corpus, double k, double b, double delta) {
    this->k = k;
    this->b = b;
    this->delta = delta;
    fit(corpus);
}

void BM25Plus::save_model(const std::string& filepath) {
    save_with_parameters(filepath, {{"k", k}, {"b", b}, {"delta", delta}}, true);
}

void BM25Plus::load_model(const std::string& filepath) {
    load_with_parameters(filepath, {{"k", &k}, {"b", &b}, {"delta", &delta}}, true);
}

}  // namespace quillrank
