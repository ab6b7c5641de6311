#include "model/BM25T.h"

#include <cmath>

#include "model/BM25.h"

namespace quillrank {

// Every stop test is a less-than comparison, so a NaN anywhere lets the
// search run on rather than stop; with eps <= 0 and k <= 1 it divides by a
// zero f_prime and returns a non-finite k, unreported, as the method defines.
double optimal_k(double df, double k, double sum_log_c, double eps, std::uint32_t max_iter) {
    double alpha = 1.0;
    double upper_bound = k;
    for (std::uint32_t i = 0; i < max_iter; ++i) {
        double g_value = k;
        double g_prime = 0.0;
        // At k <= 1 the slope stays 0, so with a positive eps the test below returns k at once.
        if (k > 1) {
            g_value = (k / (k - 1)) * std::log(k);
            g_prime = ((k - 1) - std::log(k)) / ((k - 1) * (k - 1));
        }
        if (std::fabs(g_prime) < eps) {
            return k;
        }
        const double target = (1 + sum_log_c) / df;
        const double f_value = (g_value - target) * (g_value - target);
        const double f_prime = ((g_value - target) + (g_value - target)) * g_prime;
        // For k > 1 g_prime is positive, so a g below the target gives a negative f_prime and,
        // with a positive eps, ends the search: k = 2 has g = 1.386, and a target of 2 returns 2.
        if (f_prime < eps) {
            return k;
        }
        // From k = 2 with target 1, f_value is 0.149 and f_prime 0.237, so the step is 0.629 and
        // k_new 1.371.
        const double k_new = k - f_value / f_prime;
        if (std::fabs(k_new - k) < eps) {
            return k_new;
        }
        // upper_bound starts at k and shrinks to each accepted step, so a step must be shorter
        // than the last accepted one; a longer one is applied scaled by alpha and leaves the bound
        // alone.
        if (std::fabs(k_new - k) < upper_bound) {
            upper_bound = std::fabs(k_new - k);
            k = k_new;
        } else {
            alpha = alpha * 0.5;
            k = k - (f_value / f_prime) * alpha;
        }
    }
    return k;
}

double BM25T::compute_optimal_k(const std::string& word, double k, double sum_log_c, double eps,
                                std::uint32_t max_iter) const {
    // A word outside df reads as df 0, without adding it to df.
    const auto term = vocabulary_.find(word);
    // With df 0, a positive eps and a sum above -1, the target is infinite and k comes back
    // unchanged.
    const double df = term ? df_.value_or(*term, 0.0) : 0.0;
    return optimal_k(df, k, sum_log_c, eps, max_iter);
}

void BM25T::add_log_c(const PresenceColumns& columns, double b, TermValues& sums) const {
    const double avgdl = this->avgdl;
    const LengthClasses& classes = columns.classes();
    // The length norm of a document, per distinct length.
    const std::vector<double> norm_of_class = classes.evaluate([=](double L) { return (L / avgdl) * b + (1 - b); });
    df_.for_each([&](TermId term, double) {
        const std::uint32_t* postings = columns.postings_begin(term);
        if (postings == columns.postings_end(term)) {
            return;
        }
        double sum_log_c = sums.value_or(term, 0.0);
        for (std::uint64_t position = 0; postings + position != columns.postings_end(term); ++position) {
            const double c = columns.posting_value(term, position) / norm_of_class[classes.class_of(postings[position])];
            if (c > 0) {
                sum_log_c += std::log(c);
            }
        }
        sums.set(term, sum_log_c);
    });
}

void BM25T::weigh(PresenceColumns& columns, double k, double b, double eps, std::uint32_t max_iter,
                  const TermValues& sum_log_c) {
    const double avgdl = this->avgdl;
    const LengthClasses& classes = columns.classes();
    df_.for_each([&](TermId term, double df) {
        const double optk = optimal_k(df, k, sum_log_c.value_or(term, 0.0), eps, max_iter);
        optk_set_.set(term, optk);
        const auto formula = [=](double x, double L) { return BM25::term_weight(x, L, optk, b, avgdl); };
        const ClassWeights weights = evaluate_presence(classes, formula);
        columns.add_column(term, weights, columns.background(weights), formula);
    });
    columns.install(tf_);
}

void BM25T::set_tf(double k, double b, double eps, std::uint32_t max_iter) {
    PresenceColumns columns(statistics(), false);
    TermValues sum_log_c;
    add_log_c(columns, b, sum_log_c);
    weigh(columns, k, b, eps, max_iter, sum_log_c);
}

// The sums of the terms this model knows; a sum for any other term could
// not reach a weight.
static TermValues known_sums(const TermMap<double>& sums, const Vocabulary& vocabulary) {
    TermValues known;
    for (const auto& [token, sum] : sums) {
        if (const auto term = vocabulary.find(token)) {
            known.set(*term, sum);
        }
    }
    return known;
}

TermMap<double> BM25T::continue_sum_log_c(double b, const TermMap<double>& running) const {
    const PresenceColumns columns(statistics(), false);
    TermValues sums = known_sums(running, vocabulary_);
    add_log_c(columns, b, sums);
    TermMap<double> continued;
    df_.for_each([&](TermId term, double) {
        // A term absent from this shard is left out, so the caller must keep its earlier running
        // sum for the next shard.
        if (columns.postings_begin(term) != columns.postings_end(term)) {
            continued.emplace(std::string(vocabulary_.token(term)), sums.at(term));
        }
    });
    return continued;
}

void BM25T::weigh_tf_with_sum_log_c(const TermMap<double>& sum_log_c) {
    PresenceColumns columns(statistics(), false);
    weigh(columns, k, b, eps, max_iter, known_sums(sum_log_c, vocabulary_));
}

void BM25T::set_model(const Corpus& corpus, double k, double b, double eps, std::uint32_t max_iter) {
    fit_with(corpus, k, b, eps, max_iter);
}

// optk_set starts empty as in a fit on a new object, so that terms no
// document holds any more lose their entry; a failure puts it back.
void BM25T::reweigh() {
    TermValues held = std::move(optk_set_);
    try {
        optk_set_ = TermValues();
        Described::reweigh();
    } catch (...) {
        optk_set_ = std::move(held);
        throw;
    }
}

void BM25T::save_model(const std::string& filepath) {
    require_designed_settings();
    ModelWriter file;
    put_parameters(file);
    file.put("optk_set", optk_set_table());
    write_statistics(file, true);
    file.write(filepath);
}

void BM25T::load_model(const std::string& filepath) {
    ModelReader file(filepath);
    const auto parameters = get_parameters(file);
    const auto optk_set = file.get<TermMap<double>>("optk_set");
    const StoredStatistics stored = read_statistics(file, true);
    set_parameters(parameters);
    TermValues loaded_optk_set = TermValues::from_map(optk_set, vocabulary_);
    adopt_statistics(stored, true);
    optk_set_ = std::move(loaded_optk_set);
}

}  // namespace quillrank
