#pragma once

#include "model/DescribedModel.h"

namespace quillrank {

// TF-IDF with length-normalised presence:
//     idf[t] = ln(doc_n) - ln(1 + df[t]),   tf[t][d] = p / L
// with p the term's presence in the document (1.0 or 0.0) and L its length.
// Unlike Base's IDF there is no +1 on the document count, so a term found in
// every document has a negative IDF.
class TFIDF : public Described<TFIDF> {
public:
    // What the class is, for the module, its files and quillrank.distributed.
    static const auto& description() {
        static const auto described = describe_model<TFIDF>(
            "TFIDF", "TF-IDF", 1, &TFIDF::set_tf);
        return described;
    }

    void set_tf();
    void set_idf();
    void set_idf_for(std::uint64_t documents) override;
    void set_model(const Corpus& corpus);
    void save_model(const std::string& filepath) override;
    void load_model(const std::string& filepath) override;
};

}  // namespace quillrank
