#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "files/ModelFile.h"
#include "model/ModelDescription.h"
#include "model/ModelAccess.h"
#include "model/ModelIndex.h"
#include "model/Updates.h"
#include "query/Domain.h"
#include "query/Ranking.h"
#include "storage/DocumentTerms.h"
#include "storage/TermValues.h"
#include "storage/Vocabulary.h"
#include "storage/WeightTable.h"
#include "weighting/PresenceWeighting.h"
#include "weighting/WeightingChoices.h"

namespace quillrank {

using ScoreVectors = std::vector<std::vector<double>>;
using TopK = std::pair<ScoreVectors, std::vector<std::vector<std::uint64_t>>>;

// A rows x columns matrix in row-major order, handed over without a copy.
template <class T>
struct Matrix {
    std::uint64_t rows = 0;
    std::uint64_t columns = 0;
    std::unique_ptr<T[]> values;
};

// search: per query the kept scores and documents, best first.
struct SearchResult {
    Matrix<double> scores;
    Matrix<std::int64_t> documents;
};

// The root of every ranking model: the corpus statistics all models share
// and the two tables that scoring reads, `idf` and `tf`. A document's score
// for a query is the sum over the query's tokens of tf[token][document] *
// idf[token].
//
// The term tables are held compactly (see TermValues, WeightTable,
// DocumentTerms) and take their dense dictionary form only at the module
// boundary, through the *_table accessors.
//
// Beside the statistics and their fit, a model has three parts of one job
// each: the index that queries read (ModelIndex), its concurrency
// (ModelAccess) and the transaction of its updates (Updates).
class Base {
public:
    Base() = default;
    // A model changes owner by a move: its tables are moved, not copied.
    Base(const Base&) = default;
    Base(Base&&) = default;
    Base& operator=(const Base&) = default;
    Base& operator=(Base&&) = default;
    virtual ~Base() = default;

    // What the class is, for the module, its files and quillrank.distributed.
    static const auto& description() {
        static const auto described = describe_model<Base>("Base", "", 0, nullptr);
        return described;
    }

    std::uint64_t doc_n = 0;
    double avgdl = 0.0;
    std::vector<std::uint64_t> dl;
    // How raw text became the model's tokens, as the text front door
    // describes its analyzer; empty for a model fitted from tokens. Model
    // files and pickles carry it, so that queries are analysed as the
    // documents were; nothing in the model reads it.
    std::string text_analysis;

    // reset_tables, init, then reweigh: a fit by the stored parameters,
    // which is what set_model does after storing them (not for BM25F,
    // whose corpus has fields).
    void fit(const Corpus& corpus);

    // Replaces the statistics with those of `corpus`: doc_n, dl, freq, df, avgdl.
    void init(const Corpus& corpus);
    // idf[t] = ln(doc_n + 1) - ln(df[t] + 0.5) for every token of df.
    void set_idf();

    // The steps of a fit after the counting, for a reweigh and for a model
    // that holds one shard of a larger corpus (quillrank.distributed): the
    // class's own IDF with `documents` for the document count (a shard
    // keeps its own doc_n), and tf by the parameters the model stores
    // (nothing for Base, which has none).
    virtual void set_idf_for(std::uint64_t documents);
    virtual void weigh_tf() {}

    virtual void set_tf(double k, double b);
    virtual void set_model(const Corpus& corpus, double k, double b);
    virtual void save_model(const std::string& filepath);
    virtual void load_model(const std::string& filepath);

    // What the weighting formulas read (presence or counts) and which IDF
    // the IDF steps compute; both are read by the fit, set_tf, set_idf and
    // every reweigh. Assigned on a model whose statistics a fit (or a model
    // file holding them consistently) gave, they recompute at once the
    // tables they change from the stored statistics, which keep the counts
    // anyway: a weighting tf (and BM25T's optk_set), an IDF formula idf.
    TermWeighting weighting() const { return weighting_; }
    IdfFormula idf_formula() const { return idf_formula_; }
    void set_weighting(TermWeighting weighting);
    void set_idf_formula(IdfFormula formula);
    // The dictionary files of save_model have a fixed row of keys and no
    // place for the settings: a model with others is saved in the compact
    // format (save, pickling) instead.
    void require_designed_settings() const;

    // Appends documents, numbered after the existing ones, or removes
    // documents (the others keep their order and close the gaps); either
    // way the model then holds exactly the tables that set_model with the
    // model's parameters gives on the resulting corpus. Only a model whose
    // statistics come from a fit (or from a model file that holds them
    // consistently) can be updated; a failure leaves the model as it was.
    virtual void add(const Corpus& corpus);
    virtual void delete_documents(const std::vector<std::int64_t>& indices);
    // Tables assigned by hand describe no corpus that an update could extend.
    void forget_fit() { fit_state_ = FitState::none; }

    // The number of distinct tokens the model weighs.
    std::size_t token_count() const {
        const HeldIndex held = held_index();
        return index(held).token_count();
    }

    ScoreVectors get_scores(const Queries& queries) const;
    TopK get_topk(const Queries& queries, std::uint64_t n) const;
    // The get_scores matrix; `threads`: how many threads share the queries
    // (none: the cores available to the process).
    Matrix<double> score(const Queries& queries, std::optional<std::uint64_t> threads) const;
    // The best min(k, candidates) documents of `subset` for each query.
    SearchResult search(const Queries& queries, std::uint64_t k, std::optional<std::uint64_t> threads,
                        const Subset& subset) const;
    std::vector<std::vector<std::string>> get_topk_docs(const Queries& queries,
                                                         const std::vector<std::string>& docs,
                                                         std::uint64_t n) const;

    // Concurrency (ModelAccess): every read of the model's state runs under
    // reading(), every change under writing(). A writer works on tables the
    // model holds: pending tables are loaded first.
    std::shared_lock<ModelLock> reading() const { return access_.reading(); }
    std::unique_lock<ModelLock> writing() {
        std::unique_lock<ModelLock> guard = access_.writing();
        index_.hold_in(*this);
        return guard;
    }
    // reading() for callers that read tables beyond those a query reads:
    // pending tables are loaded first.
    std::shared_lock<ModelLock> reading_tables() {
        {
            auto guard = reading();
            if (index_.held()) {
                return guard;
            }
        }
        writing();
        return reading();
    }
    // Queries read `pending` (the scalar fields and parameters are set, every
    // table stays empty) until a writer or reading_tables() loads them.
    void await_tables(std::shared_ptr<const PendingTables> pending) { index_.await(std::move(pending)); }
    const PendingTables* pending_tables() const { return index_.pending(); }

    TermMap<double> df_table() const { return df_.to_map(vocabulary_); }
    TermMap<double> idf_table() const { return idf_.to_map(vocabulary_); }
    TermMap<std::vector<double>> tf_table() const { return tf_.to_map(vocabulary_); }
    std::vector<TermMap<std::uint64_t>> freq_table() const { return freq_.to_maps(vocabulary_); }
    void set_df_table(const TermMap<double>& df) {
        df_ = TermValues::from_map(df, vocabulary_);
        forget_fit();
    }
    void set_idf_table(const TermMap<double>& idf) {
        idf_ = TermValues::from_map(idf, vocabulary_);
        forget_fit();
    }
    void set_tf_table(const TermMap<std::vector<double>>& tf) {
        tf_ = WeightTable::from_map(tf, vocabulary_);
        forget_fit();
    }
    void set_freq_table(const std::vector<TermMap<std::uint64_t>>& freq) {
        freq_ = DocumentTerms::from_maps(freq, vocabulary_);
        forget_fit();
    }

protected:
    // Compact model files read and write every table as it is held.
    friend class ModelCodec;

    FitState fit_state_ = FitState::none;
    // Refuses an update of a model whose statistics cannot be trusted.
    void require_statistics(const char* operation) const { quillrank::require_statistics(fit_state_, operation); }
    // After tables were read from a file: updatable when they describe one corpus.
    void trust_statistics_if_consistent() {
        fit_state_ = statistics_describe_corpus() ? FitState::statistics : FitState::none;
    }
    virtual bool statistics_describe_corpus() const;

    // Recomputes idf and tf (and any table of the model's own) from the
    // statistics with the model's parameters, by the code of its fit.
    virtual void reweigh() {}

    // Back to the state after construction, so that a refit equals a fit on a new object.
    void reset_tables();
    // Fills idf from a count per term (df, or BM25F's total_df) and the document count.
    void set_idf_from(const TermValues& counts, std::uint64_t documents);
    // The `n` best document indices for each query, best first.
    std::vector<std::vector<std::uint64_t>> rank(const Queries& queries, std::uint64_t n) const;
    // Copies the entries of `docs` at the ranked indices, for each query.
    template <class Doc>
    std::vector<std::vector<Doc>> pick_documents(const Queries& queries, const std::vector<Doc>& docs,
                                                 std::uint64_t n) const;

    // The statistics a single-field weighting reads.
    PresenceCorpus statistics() const { return {doc_n, dl, freq_, df_, weighting_}; }

    // The statistics an update installs.
    struct UpdatedStatistics {
        std::uint64_t doc_n = 0;
        std::vector<std::uint64_t> dl;
        TermValues df;
        DocumentTerms freq;
    };
    // Recomputes idf and tf from the statistics held, all or nothing.
    void reweigh_fitted();
    // Installs `next` and reweighs, all or nothing.
    void reweigh_with(UpdatedStatistics next);

    void write_statistics(ModelWriter& file, bool with_avgdl) const;
    struct StoredStatistics {
        std::vector<std::uint64_t> dl;
        double avgdl = 0.0;
        std::uint64_t doc_n = 0;
        std::vector<TermMap<std::uint64_t>> freq;
        TermMap<double> df;
        TermMap<std::vector<double>> tf;
        TermMap<double> idf;
    };
    static StoredStatistics read_statistics(ModelReader& file, bool with_avgdl);
    void adopt_statistics(const StoredStatistics& stored, bool with_avgdl);

    // The tokens the held tables count: those of df (BM25F: of total_df).
    virtual std::size_t held_token_count() const { return df_.count(); }

    HeldIndex held_index() const { return {vocabulary_, tf_, idf_, held_token_count()}; }
    // The index queries read: `held`, or the pending tables.
    const ModelIndex& index(const HeldIndex& held) const { return index_.of(held); }
    ScoringTables scoring_tables(const HeldIndex& held) const { return {doc_n, index(held), access_.bounds()}; }

    TermWeighting weighting_ = TermWeighting::presence;
    IdfFormula idf_formula_ = IdfFormula::designed;
    Vocabulary vocabulary_;
    TermValues df_;
    TermValues idf_;
    WeightTable tf_;
    DocumentTerms freq_;

private:
    ModelAccess access_;
    QueryIndex index_;
};

void check_documents_cover(std::size_t document_count, std::uint64_t doc_n);

template <class Doc>
std::vector<std::vector<Doc>> Base::pick_documents(const Queries& queries, const std::vector<Doc>& docs,
                                                   std::uint64_t n) const {
    check_documents_cover(docs.size(), doc_n);
    const auto ranked = rank(queries, n);
    std::vector<std::vector<Doc>> picked(ranked.size());
    for (std::size_t query = 0; query < ranked.size(); ++query) {
        picked[query].reserve(ranked[query].size());
        for (std::uint64_t document : ranked[query]) {
            picked[query].push_back(docs[document]);
        }
    }
    return picked;
}

}  // namespace quillrank
