#include "model/TfIdf.h"

#include <cmath>

namespace quillrank {

void TFIDF::set_idf() {
    TFIDF::set_idf_for(doc_n);
}

// The IDF formulas other than the designed one replace TF-IDF's own as they replace Base's.
void TFIDF::set_idf_for(std::uint64_t documents) {
    if (idf_formula_ != IdfFormula::designed) {
        Base::set_idf_for(documents);
        return;
    }
    const double count = static_cast<double>(documents);
    df_.for_each([&](TermId term, double df) { idf_.set(term, std::log(count) - std::log(1.0 + df)); });
}

void TFIDF::set_tf() {
    weigh_terms(statistics(), tf_, [](double p, double L) { return p / L; });
}

void TFIDF::set_model(const Corpus& corpus) {
    fit(corpus);
}

// The model has no parameters and does not use avgdl, so its files hold neither.
void TFIDF::save_model(const std::string& filepath) {
    require_designed_settings();
    ModelWriter file;
    write_statistics(file, false);
    file.write(filepath);
}

void TFIDF::load_model(const std::string& filepath) {
    ModelReader file(filepath);
    adopt_statistics(read_statistics(file, false), false);
}

}  // namespace quillrank
