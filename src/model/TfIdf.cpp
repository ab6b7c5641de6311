#include "model/TfIdf.h"

#include <cmath>

namespace quillrank {

void TFIDF::set_idf() {
    TFIDF::set_idf_for(doc_n);
}

void TFIDF::set_idf_for(std::uint64_t documents) {
    const double count = static_cast<double>(documents);
    df_.for_each([&](TermId term, double df) { idf_.set(term, std::log(count) - std::log(1.0 + df)); });
}

void TFIDF::set_tf() {
    weigh_by_presence(statistics(), tf_, [](double p, double L) { return p / L; });
}

void TFIDF::set_model(const Corpus& corpus) {
    fit(corpus);
}

// The model has no parameters and does not use avgdl, so its files hold neither.
void TFIDF::save_model(const std::string& filepath) {
    save_with_parameters(filepath, {}, false);
}

void TFIDF::load_model(const std::string& filepath) {
    load_with_parameters(filepath, {}, false);
}

}  // namespace quillrank
