/*
 * Turns a tokenised corpus into term statistics and weight tables, then ranks documents for
 * queries from them. A fit counts the corpus into `doc_n`, `dl`, `df_` and `freq_`, and the
 * virtual `reweigh` derives `idf_` and `tf_` from those. Adding or deleting documents builds the
 * new statistics aside, then installs them and reweighs as one transaction. `fit_state_` links
 * these paths: updates and setting changes rely on it to know that the statistics describe a real
 * corpus. Queries only read, through a view of the held or pending tables.
 */
#include "model/Base.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "storage/Incremental.h"
#include "support/MemoryBudget.h"
#include "support/Workers.h"

namespace quillrank {

// `weighting_` and `idf_formula_` are left alone, so a refit still uses the settings chosen
// earlier.
void Base::reset_tables() {
    fit_state_ = FitState::none;
    doc_n = 0;
    avgdl = 0.0;
    dl.clear();
    vocabulary_.clear();
    df_.clear();
    idf_.clear();
    tf_.clear();
    freq_ = DocumentTerms();
}

void Base::fit(const Corpus& corpus) {
    reset_tables();
    init(corpus);
    reweigh();
    // Set last: if counting or reweighing throws, the state stays `none` and later updates are
    // refused.
    fit_state_ = FitState::statistics;
}

// Called on its own, this replaces the statistics but not `idf_` or `tf_`, so the state stays
// `none` until a full fit.
void Base::init(const Corpus& corpus) {
    fit_state_ = FitState::none;
    CorpusCounts counts = count_corpus(corpus, vocabulary_);
    doc_n = corpus.size();
    dl = std::move(counts.dl);
    freq_ = std::move(counts.freq);
    df_ = std::move(counts.df);
    avgdl = counts.avgdl;
}

void Base::set_idf_from(const TermValues& counts, std::uint64_t documents) {
    idf_.reserve(std::max(idf_.term_limit(), counts.term_limit()));
    if (idf_formula_ != IdfFormula::designed) {
        const double document_count = static_cast<double>(documents);
        counts.for_each(
            [&](TermId term, double count) { idf_.set(term, chosen_idf(idf_formula_, document_count, count)); });
        return;
    }
    // documents + 1 is formed as an integer before the conversion, as written.
    const double log_documents_plus_one = std::log(static_cast<double>(documents + 1));
    // With 9 documents, a term found in 1 gets ln 10 - ln 1.5 = 1.897 and a term found in all 9
    // gets ln 10 - ln 9.5 = 0.051. The value stays positive as long as the count does not exceed
    // `documents`.
    counts.for_each([&](TermId term, double count) {
        idf_.set(term, log_documents_plus_one - std::log(count + 0.5));
    });
}

void Base::set_weighting(TermWeighting weighting) {
    const TermWeighting held = weighting_;
    weighting_ = weighting;
    // Without fitted statistics there is nothing to recompute from, so the choice is just stored
    // for the next fit.
    if (fit_state_ == FitState::statistics && weighting != held) {
        reweigh_fitted();
    }
}

void Base::set_idf_formula(IdfFormula formula) {
    const IdfFormula held = idf_formula_;
    idf_formula_ = formula;
    if (fit_state_ == FitState::statistics && formula != held) {
        // The formula affects only idf, so tf is not rebuilt. The call is virtual, so a derived
        // model applies its own counts.
        set_idf_for(doc_n);
    }
}

void Base::require_designed_settings() const {
    if (weighting_ != TermWeighting::presence || idf_formula_ != IdfFormula::designed) {
        throw std::invalid_argument(std::string("save_model writes the dictionary format, which cannot hold weighting='") +
                                    weighting_name(weighting_) + "' and idf_formula='" +
                                    idf_formula_name(idf_formula_) + "'; save the model with save() or pickle");
    }
}

// A model's tables recomputed from its statistics as they are, all or nothing.
void Base::reweigh_fitted() {
    all_or_nothing([&] { reweigh(); }, idf_, tf_);
}

// Base's own formula also when it is called on a derived model.
void Base::set_idf() {
    Base::set_idf_for(doc_n);
}

void Base::set_idf_for(std::uint64_t documents) {
    set_idf_from(df_, documents);
}

// A plain Base has no parameters and no dictionary file, so these four defaults do nothing and
// report no error; derived models override them.
void Base::set_tf(double, double) {}
void Base::set_model(const Corpus&, double, double) {}
void Base::save_model(const std::string&) {}
void Base::load_model(const std::string&) {}

void Base::add(const Corpus& corpus) {
    require_statistics("add");
    // Checked before counting, so a refused corpus adds no tokens to the vocabulary.
    check_document_limit(doc_n, corpus.size());
    // New tokens enter the vocabulary here; until a table names them they are invisible.
    const CorpusCounts added = count_corpus(corpus, vocabulary_);
    // Everything is assembled in `next` while the model's own tables stay untouched. Lengths {3,
    // 5} plus an added {4} become {3, 5, 4}, which numbers the new document 2.
    UpdatedStatistics next;
    next.doc_n = doc_n + corpus.size();
    next.dl = concatenated(dl, added.dl);
    next.df = counts_added(df_, added.df);
    next.freq = DocumentTerms::joined(freq_, added.freq);
    reweigh_with(std::move(next));
}

void Base::delete_documents(const std::vector<std::int64_t>& indices) {
    require_statistics("delete");
    const RemovedDocuments removed(indices, doc_n);
    UpdatedStatistics next;
    next.doc_n = removed.kept_count();
    next.dl = kept_lengths(dl, removed);
    next.freq = kept_documents(freq_, removed);
    // Reads `next.freq`, so the kept documents must be computed first.
    next.df = counts_kept(df_, next.freq);
    reweigh_with(std::move(next));
}

// The members listed after the lambda are the ones put back on failure. A member newly changed
// inside the lambda must join that list, or a failed update would leave it altered.
void Base::reweigh_with(UpdatedStatistics next) {
    all_or_nothing(
        [&] {
            doc_n = next.doc_n;
            dl = std::move(next.dl);
            avgdl = average_length(dl);
            df_ = std::move(next.df);
            freq_ = std::move(next.freq);
            // Must follow the assignments, because the virtual `reweigh` reads the members and not
            // `next`.
            reweigh();
        },
        doc_n, avgdl, dl, df_, idf_, tf_, freq_);
    fit_state_ = FitState::statistics;
}

ScoreVectors Base::get_scores(const Queries& queries) const {
    // Each score, and the caller's copy of it in a list.
    check_result_fits(queries.size(), doc_n, sizeof(double) + copy_costs().listed_number);
    // `index()` may hand back a reference to `held` itself, so `held` has to outlive `tables` and
    // the scoring loop.
    const HeldIndex held = held_index();
    const ScoringTables tables = scoring_tables(held);
    ScoreVectors scores;
    scores.reserve(queries.size());
    for (const Document& query : queries) {
        score_into(tables, query, scores.emplace_back(doc_n).data());
    }
    return scores;
}

static void check_n(std::uint64_t n, std::uint64_t doc_n) {
    // n equal to `doc_n` is allowed: with 5 documents, 5 passes and 6 throws.
    if (n > doc_n) {
        throw std::out_of_range("Parameter 'n' exceeds the document length.");
    }
}

void check_documents_cover(std::size_t document_count, std::uint64_t doc_n) {
    // Surplus entries are accepted, since ranked indices stay below `doc_n`; too few would make
    // `pick_documents` read past the end of `docs`.
    if (document_count < doc_n) {
        throw std::invalid_argument("docs holds " + std::to_string(document_count) +
                                    " documents but the model ranks doc_n = " + std::to_string(doc_n));
    }
}

TopK Base::get_topk(const Queries& queries, std::uint64_t n) const {
    check_n(n, doc_n);
    // Each kept score and index, and the caller's copies of them in lists.
    check_result_fits(queries.size(), n, sizeof(double) + sizeof(std::uint64_t) + 2 * copy_costs().listed_number);
    const HeldIndex held = held_index();
    const ScoringTables tables = scoring_tables(held);
    const Domain domain(Subset{}, doc_n);
    TopK result;
    result.first.reserve(queries.size());
    result.second.reserve(queries.size());
    for (const Document& query : queries) {
        const std::vector<Ranked> ranked = best(tables, query, n, domain);
        // The two lists run in parallel: entry i of `indices` is the document that earned entry i
        // of `scores`.
        auto& scores = result.first.emplace_back();
        auto& indices = result.second.emplace_back();
        scores.reserve(ranked.size());
        indices.reserve(ranked.size());
        for (const auto& [score, document] : ranked) {
            scores.push_back(score);
            indices.push_back(document);
        }
    }
    return result;
}

static std::uint64_t thread_count(std::optional<std::uint64_t> threads) {
    // Tests for presence first: an absent value means all available cores, while an explicit 0 is
    // an error.
    if (threads && *threads == 0) {
        throw std::invalid_argument("threads must be at least 1 (or None for the available cores)");
    }
    return threads ? *threads : available_cores();
}

Matrix<double> Base::score(const Queries& queries, std::optional<std::uint64_t> threads) const {
    const std::uint64_t workers = thread_count(threads);
    check_result_fits(queries.size(), doc_n, sizeof(double));
    // not value-initialised: every entry is written once, by score_into
    Matrix<double> matrix{queries.size(), doc_n, std::unique_ptr<double[]>(new double[queries.size() * doc_n])};
    const HeldIndex held = held_index();
    const ScoringTables tables = scoring_tables(held);
    // Each query writes only its own row, so the threads need no lock. With `doc_n` = 4, query 2
    // fills entries 8 to 11.
    run_on_threads(queries.size(), workers,
                   [&](std::size_t query) { score_into(tables, queries[query], &matrix.values[query * doc_n]); });
    return matrix;
}

SearchResult Base::search(const Queries& queries, std::uint64_t k, std::optional<std::uint64_t> threads,
                          const Subset& subset) const {
    const std::uint64_t workers = thread_count(threads);
    const Domain domain(subset, doc_n, queries.size());
    // Unlike `get_topk`, a large k is cut down and not refused: k = 10 over 3 candidates gives 3
    // columns.
    const std::uint64_t kept = std::min(k, domain.size());
    check_result_fits(queries.size(), kept, sizeof(double) + sizeof(std::int64_t));
    // These arrays start zeroed, unlike the one in `score`, because the loop below fills only as
    // many entries as `best` returns.
    SearchResult result{{queries.size(), kept, std::make_unique<double[]>(queries.size() * kept)},
                        {queries.size(), kept, std::make_unique<std::int64_t[]>(queries.size() * kept)}};
    const HeldIndex held = held_index();
    const ScoringTables tables = scoring_tables(held);
    run_on_threads(queries.size(), workers, [&](std::size_t query) {
        const std::vector<Ranked> ranked = best(tables, queries[query], kept, domain);
        for (std::size_t i = 0; i < ranked.size(); ++i) {
            result.scores.values[query * kept + i] = ranked[i].first;
            result.documents.values[query * kept + i] = static_cast<std::int64_t>(ranked[i].second);
        }
    });
    return result;
}

std::vector<std::vector<std::uint64_t>> Base::rank(const Queries& queries, std::uint64_t n) const {
    // Scores are computed and dropped; the limit on n is the one `get_topk` enforces.
    return get_topk(queries, n).second;
}

std::vector<std::vector<std::string>> Base::get_topk_docs(const Queries& queries,
                                                           const std::vector<std::string>& docs,
                                                           std::uint64_t n) const {
    return pick_documents(queries, docs, n);
}

// Tables are written keyed by token text through the `*_table` accessors, because term ids have
// meaning only within this model's vocabulary. `with_avgdl` must match the flag used when reading.
void Base::write_statistics(ModelWriter& file, bool with_avgdl) const {
    file.put("dl", dl);
    if (with_avgdl) {
        file.put("avgdl", avgdl);
    }
    file.put("doc_n", doc_n);
    file.put("freq", freq_table());
    file.put("df", df_table());
    file.put("tf", tf_table());
    file.put("idf", idf_table());
}

// Static, so it cannot touch a model: a missing key throws before `load_model` has changed
// anything.
Base::StoredStatistics Base::read_statistics(ModelReader& file, bool with_avgdl) {
    StoredStatistics stored;
    stored.dl = file.get<std::vector<std::uint64_t>>("dl");
    if (with_avgdl) {
        stored.avgdl = file.get<double>("avgdl");
    }
    stored.doc_n = file.get<std::uint64_t>("doc_n");
    stored.freq = file.get<std::vector<TermMap<std::uint64_t>>>("freq");
    stored.df = file.get<TermMap<double>>("df");
    stored.tf = file.get<TermMap<std::vector<double>>>("tf");
    stored.idf = file.get<TermMap<double>>("idf");
    return stored;
}

void Base::adopt_statistics(const StoredStatistics& stored, bool with_avgdl) {
    dl = stored.dl;
    if (with_avgdl) {
        avgdl = stored.avgdl;
    }
    doc_n = stored.doc_n;
    set_freq_table(stored.freq);
    set_df_table(stored.df);
    set_tf_table(stored.tf);
    set_idf_table(stored.idf);
    // Must come last, since each table setter above resets the state through `forget_fit`.
    trust_statistics_if_consistent();
}

bool Base::statistics_describe_corpus() const {
    // `idf_` and `tf_` are not compared, as an update recomputes them from these four.
    return describes_corpus(doc_n, dl, freq_, df_);
}

}  // namespace quillrank
