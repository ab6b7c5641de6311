/*
 * Turns two input bytes into a fitted model of one of eight classes and finds where two such
 * models differ. model_choice_of maps any pair of bytes to a usable choice, fitted builds that
 * class, sets its weighting and IDF formula and then calls its set_model, and first_difference
 * walks the tables of two results. Doubles are compared by their bits, so two ways of building a
 * model have to agree exactly and not just closely.
 */
#include "fuzz/ModelFits.h"

#include <array>
#include <cstring>

#include "model/BM11.h"
#include "model/BM15.h"
#include "model/BM25.h"
#include "model/BM25L.h"
#include "model/BM25Plus.h"
#include "model/BM25T.h"
#include "model/TfIdf.h"

namespace quillrank::fuzzing {

namespace {

// Has to agree with the switch in fitted, where cases 0 to 6 name their class and 7 falls to the
// default.
constexpr unsigned class_count = 8;  // TFIDF to BM25F
constexpr unsigned field_class = 7;

// The weighting and the formula are set here so that they are in place before fitted calls
// set_model.
template <class Model>
std::unique_ptr<Model> made(const ModelChoice& choice) {
    auto model = std::make_unique<Model>();
    model->set_weighting(choice.weighting);
    model->set_idf_formula(choice.idf_formula);
    return model;
}

// A NaN equals itself here if its payload is the same, and 0.0 differs from -0.0; == would decide
// both the other way.
bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Equal sizes plus every token of `a` found in `b` mean the same token set, so one direction is
// enough and iteration order does not matter.
bool same_values(const TermMap<double>& a, const TermMap<double>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (const auto& [token, value] : a) {
        const auto found = b.find(token);
        if (found == b.end() || !same_bits(value, found->second)) {
            return false;
        }
    }
    return true;
}

bool same_columns(const TermMap<std::vector<double>>& a, const TermMap<std::vector<double>>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (const auto& [token, column] : a) {
        const auto found = b.find(token);
        // The lengths are compared before memcmp so that it cannot read past the shorter column,
        // and empty columns skip it because their data() may be null.
        if (found == b.end() || found->second.size() != column.size() ||
            (!column.empty() && std::memcmp(column.data(), found->second.data(), column.size() * sizeof(double)))) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool ModelChoice::has_fields() const {
    return model_class == field_class;
}

// The BM25F case of fitted passes two b values and two field weights, so this count has to change
// together with them.
std::size_t ModelChoice::field_count() const {
    return has_fields() ? 2 : 1;
}

ModelChoice model_choice_of(std::uint8_t class_byte, std::uint8_t parameter_byte) {
    static constexpr std::array<double, 8> k{1.5, 1.2, 0.0, 2.0, 1e-300, 1e300, -0.5, 0.9};
    static constexpr std::array<double, 4> b{0.75, 0.0, 1.0, -1.0};
    static constexpr std::array<double, 2> delta{1.0, 0.0};
    static constexpr std::array<std::uint32_t, 2> max_iter{100, 1};
    ModelChoice choice;
    // The low three bits pick the class, bit 3 the weighting and the high four bits, modulo 3, the
    // formula. Byte 27 (16 + 8 + 3) gives class 3, BM15, with counts and formula 1.
    choice.model_class = class_byte % class_count;
    choice.weighting = (class_byte & 8) != 0 ? TermWeighting::counts : TermWeighting::presence;
    choice.idf_formula = static_cast<IdfFormula>((class_byte >> 4) % 3);
    // Bits 0 to 2 index k, 3 and 4 b, 5 delta, 6 eps and 7 max_iter. Byte 74 (64 + 8 + 2) gives k
    // 0.0, b 0.0, delta 1.0, eps 1e-9 and 100 iterations; byte 0 gives the defaults of
    // ModelChoice.
    choice.k = k[parameter_byte & 7];
    choice.b = b[(parameter_byte >> 3) & 3];
    choice.delta = delta[(parameter_byte >> 5) & 1];
    choice.eps = (parameter_byte >> 6) & 1 ? 1e-9 : 0.05;
    choice.max_iter = max_iter[parameter_byte >> 7];
    return choice;
}

// Needs at least one corpus, since front() is taken before the class is known. Only BM25F reads
// beyond the first.
std::unique_ptr<Base> fitted(const ModelChoice& choice, const FieldCorpus& corpora) {
    const Corpus& corpus = corpora.front();
    switch (choice.model_class) {
        case 0: {
            auto model = made<TFIDF>(choice);
            model->set_model(corpus);
            return model;
        }
        case 1: {
            auto model = made<BM25>(choice);
            model->set_model(corpus, choice.k, choice.b);
            return model;
        }
        case 2: {
            auto model = made<BM11>(choice);
            model->set_model(corpus, choice.k);
            return model;
        }
        case 3: {
            auto model = made<BM15>(choice);
            model->set_model(corpus, choice.k);
            return model;
        }
        case 4: {
            auto model = made<BM25L>(choice);
            model->set_model(corpus, choice.k, choice.b, choice.delta);
            return model;
        }
        case 5: {
            auto model = made<BM25Plus>(choice);
            model->set_model(corpus, choice.k, choice.b, choice.delta);
            return model;
        }
        case 6: {
            auto model = made<BM25T>(choice);
            model->set_model(corpus, choice.k, choice.b, choice.eps, choice.max_iter);
            return model;
        }
        default: {
            auto model = made<BM25F>(choice);
            // Only the first field's b comes from the input; the second field keeps 0.5, and the
            // first weighs three times as much.
            model->set_model(corpora, choice.k, {choice.b, 0.5}, {3.0, 1.0});
            return model;
        }
    }
}

const char* first_difference(const Base& a, const Base& b) {
    if (a.doc_n != b.doc_n || a.dl != b.dl || !same_bits(a.avgdl, b.avgdl)) {
        return "doc_n, dl or avgdl";
    }
    if (!same_values(a.df_table(), b.df_table())) {
        return "df";
    }
    if (!same_values(a.idf_table(), b.idf_table())) {
        return "idf";
    }
    if (!same_columns(a.tf_table(), b.tf_table())) {
        return "tf";
    }
    if (a.freq_table() != b.freq_table()) {
        return "freq";
    }
    if (const auto* field_a = dynamic_cast<const BM25F*>(&a)) {
        // The reference cast throws std::bad_cast if `b` is of another class, so both models
        // should come from the same ModelChoice. The memcmp below takes its length from `a`, which
        // likewise presumes equal field counts.
        const auto& field_b = dynamic_cast<const BM25F&>(b);
        if (!same_values(field_a->total_df_table(), field_b.total_df_table()) ||
            field_a->field_freq_table() != field_b.field_freq_table() || field_a->field_dl != field_b.field_dl ||
            std::memcmp(field_a->field_avgdl.data(), field_b.field_avgdl.data(),
                        field_a->field_avgdl.size() * sizeof(double)) != 0) {
            return "a field table";
        }
    }
    if (const auto* bm25t_a = dynamic_cast<const BM25T*>(&a)) {
        if (!same_values(bm25t_a->optk_set_table(), dynamic_cast<const BM25T&>(b).optk_set_table())) {
            return "optk_set";
        }
    }
    return nullptr;
}

}  // namespace quillrank::fuzzing
