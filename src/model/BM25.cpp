#include "model/BM25.h"

namespace quillrank {

void BM25::set_tf(double k, double b) {
    const double avgdl = this->avgdl;
    weigh_by_presence(statistics(), tf_, [=](double f, double L) { return term_weight(f, L, k, b, avgdl); });
}

void BM25::set_model(const Corpus& corpus, double k, double b) {
    this->k = k;
    this->b = b;
    fit(corpus);
}

void BM25::save_model(const std::string& filepath) {
    save_with_parameters(filepath, {{"k", k}, {"b", b}}, true);
}

void BM25::load_model(const std::string& filepath) {
    load_with_parameters(filepath, {{"k", &k}, {"b", &b}}, true);
}

}  // namespace quillrank
