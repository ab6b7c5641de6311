#include "model/TfIdf.h"

#include <cmath>

namespace quillrank {

void TFIDF::set_idf() {
    const double documents = static_cast<double>(doc_n);
    df_.for_each([&](TermId term, double df) { idf_.set(term, std::log(documents) - std::log(1.0 + df)); });
}

void TFIDF::set_tf() {
    weigh_by_presence(statistics(), tf_, [](double p, double L) { return p / L; });
}

void TFIDF::set_model(const Corpus& corpus) {
    fit(corpus);
}

void TFIDF::reweigh() {
    set_idf();
    set_tf();
}

// The model has no parameters and does not use avgdl, so its files hold neither.
void TFIDF::save_model(const std::string& filepath) {
    save_with_parameters(filepath, {}, false);
}

void TFIDF::load_model(const std::string& filepath) {
    load_with_parameters(filepath, {}, false);
}

}  // namespace quillrank
