#pragma once

#include "model/Base.h"

namespace quillrank {

// TF-IDF with length-normalised presence:
//     idf[t] = ln(doc_n) - ln(1 + df[t]),   tf[t][d] = p / L
// with p the term's presence in the document (1.0 or 0.0) and L its length.
// Unlike Base's IDF there is no +1 on the document count, so a term found in
// every document has a negative IDF.
class TFIDF : public Base {
public:
    void set_tf();
    void set_idf();
    void set_model(const Corpus& corpus);
    void save_model(const std::string& filepath) override;
    void load_model(const std::string& filepath) override;

protected:
    void reweigh() override;
};

}  // namespace quillrank
