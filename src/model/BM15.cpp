#include "model/BM15.h"

namespace quillrank {

void BM15::set_tf(double k) {
    weigh_by_presence(statistics(), tf_, [=](double f, double) { return ((1 + k) * f) / (f + k); });
}

void BM15::set_model(const Corpus& corpus, double k) {
    this->k = k;
    fit(corpus);
}

void BM15::save_model(const std::string& filepath) {
    save_with_parameters(filepath, {{"k", k}}, true);
}

void BM15::load_model(const std::string& filepath) {
    load_with_parameters(filepath, {{"k", &k}}, true);
}

}  // namespace quillrank
