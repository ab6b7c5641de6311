#pragma once

#include <cstdint>

#include "model/Base.h"

namespace quillrank {

// BM25T: BM25 with a saturation parameter of each term's own. For term t the
// search of compute_optimal_k finds optk where g(k) = (k / (k - 1)) * ln(k)
// meets the target (1 + sum_log_c) / df[t], sum_log_c being the sum over the
// documents containing t of ln(1 / ((L / avgdl) * b + (1 - b))); the weight
// is then BM25's with k = optk.
class BM25T : public Base {
public:
    double k = 0.0;
    double b = 0.0;
    double eps = 0.0;
    std::uint32_t max_iter = 0;

    void set_tf(double k, double b, double eps, std::uint32_t max_iter);
    void set_model(const Corpus& corpus, double k, double b, double eps, std::uint32_t max_iter);
    double compute_optimal_k(const std::string& word, double k, double sum_log_c, double eps,
                             std::uint32_t max_iter) const;
    void save_model(const std::string& filepath) override;
    void load_model(const std::string& filepath) override;

    TermMap<double> optk_set_table() const { return optk_set_.to_map(vocabulary_); }
    void set_optk_set_table(const TermMap<double>& optk_set) {
        optk_set_ = TermValues::from_map(optk_set, vocabulary_);
        forget_fit();
    }

protected:
    void reweigh() override;

private:
    friend class ModelCodec;

    TermValues optk_set_;
};

// Newton steps on (g(k) - target)^2 with a step-size guard and a damping
// factor that halves on every rejected step and is never reset.
double optimal_k(double df, double k, double sum_log_c, double eps, std::uint32_t max_iter);

}  // namespace quillrank
