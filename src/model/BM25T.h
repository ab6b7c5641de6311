#pragma once

#include <cstdint>

#include "model/DescribedModel.h"

namespace quillrank {

// BM25T: BM25 with a saturation parameter of each term's own. For term t the
// search of compute_optimal_k finds optk where g(k) = (k / (k - 1)) * ln(k)
// meets the target (1 + sum_log_c) / df[t], sum_log_c being the sum over the
// documents containing t of ln(1 / ((L / avgdl) * b + (1 - b))); the weight
// is then BM25's with k = optk.
class BM25T : public Described<BM25T> {
public:
    double k = 0.0;
    double b = 0.0;
    double eps = 0.0;
    std::uint32_t max_iter = 0;

    // What the class is, for the module, its files and quillrank.distributed.
    static const auto& description() {
        static const auto described = describe_model<BM25T>(
            "BM25T", "BM25T", 7, &BM25T::set_tf,
            parameter("k", &BM25T::k, 1.5),
            parameter("b", &BM25T::b, 0.75),
            parameter("eps", &BM25T::eps, 0.05),
            parameter("max_iter", &BM25T::max_iter, 100));
        return described;
    }

    void set_tf(double k, double b, double eps, std::uint32_t max_iter);
    // A corpus split into consecutive shards gets one machine's sum_log_c by
    // handing each term's running sum from shard to shard, in document
    // order: this continues the sums of `running` (0.0 for a term not in
    // it) over this model's documents and returns the sums of the terms
    // they contain. Reads dl, freq, df and avgdl, which a shard holds with
    // the corpus-wide df and avgdl.
    TermMap<double> continue_sum_log_c(double b, const TermMap<double>& running) const;
    // weigh_tf with each term's sum_log_c given (0.0 for a term not in it)
    // instead of summed over this model's own documents.
    void weigh_tf_with_sum_log_c(const TermMap<double>& sum_log_c);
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
    // Adds ln(c) to each term's sum, per containing document in ascending order.
    void add_log_c(const PresenceColumns& columns, double b, TermValues& sums) const;
    void weigh(PresenceColumns& columns, double k, double b, double eps, std::uint32_t max_iter,
               const TermValues& sum_log_c);
    friend class ModelCodec;

    TermValues optk_set_;
};

// Newton steps on (g(k) - target)^2 with a step-size guard and a damping
// factor that halves on every rejected step and is never reset.
double optimal_k(double df, double k, double sum_log_c, double eps, std::uint32_t max_iter);

}  // namespace quillrank
