#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model/DescribedModel.h"

namespace quillrank {

// A field corpus: entry [f][d] holds the tokens of field f of document d.
using FieldCorpus = std::vector<Corpus>;

// A document of a field model as the caller hands it over: its (key, text)
// entries, kept in their order.
struct FieldDocument {
    std::vector<std::pair<std::string, std::string>> entries;
};

// BM25F: presence is normalised per field, weighted, summed over the fields
// and only then saturated:
//     c = sum over fields i containing t anywhere of (x_i * w[i]) / ((L_i * b[i]) / field_avgdl[i] + (1 - b[i]))
//     weight = ((1 + k) * c) / (k + c)
// with x_i the term's presence in field i of the document and L_i that
// field's length; idf[t] = ln(doc_n + 1) - ln(total_df[t] + 0.5), where
// total_df counts the fields in which t occurs.
class BM25F : public Described<BM25F> {
public:
    double k = 0.0;
    std::vector<double> b;
    std::vector<double> w;
    std::vector<std::vector<std::uint64_t>> field_dl;
    std::vector<double> field_avgdl;

    // The defaults of b and w are for two fields, a title and a body.
    static constexpr std::size_t default_field_n = 2;
    // What the class is, for the module, its files and quillrank.distributed.
    static const auto& description() {
        static const auto described = describe_model<BM25F>(
            "BM25F", "BM25F", 8, &BM25F::set_tf_of_fields,
            parameter("k", &BM25F::k, 1.5),
            PerFieldParameter<BM25F>("b", &BM25F::b, default_field_n, 0.75),
            PerFieldParameter<BM25F>("w", &BM25F::w, default_field_n, 1.0, {3.0}));
        return described;
    }

    void set_tf(std::uint64_t field_n, double k, const std::vector<double>& b, const std::vector<double>& w);
    // set_tf over every field the model holds.
    void set_tf_of_fields(double k, const std::vector<double>& b, const std::vector<double>& w);
    void set_idf();
    void set_idf_for(std::uint64_t documents) override;
    void set_model(const FieldCorpus& corpus, double k, std::vector<double> b, std::vector<double> w);
    // The statistics of set_model without the weighting: doc_n, field_dl,
    // field_avgdl, field_df, total_df and field_freq of `corpus`. A shard
    // of a larger corpus counts its documents first, then takes the
    // corpus-wide field_avgdl, field_df and total_df before set_tf.
    void count_fields(const FieldCorpus& corpus);
    // Documents come as a field corpus with the model's fields; see Base::add.
    void add(const FieldCorpus& corpus);
    void add(const Corpus& corpus) override;
    void delete_documents(const std::vector<std::int64_t>& indices) override;
    std::vector<std::vector<FieldDocument>> get_topk_docs(const Queries& queries,
                                                          const std::vector<FieldDocument>& docs,
                                                          std::uint64_t n) const;
    void save_model(const std::string& filepath) override;
    void load_model(const std::string& filepath) override;
    std::size_t held_token_count() const override { return total_df_.count(); }

    TermMap<double> total_df_table() const { return total_df_.to_map(vocabulary_); }
    void set_total_df_table(const TermMap<double>& total_df) {
        total_df_ = TermValues::from_map(total_df, vocabulary_);
        forget_fit();
    }
    std::vector<std::vector<TermMap<std::uint64_t>>> field_freq_table() const;
    void set_field_freq_table(const std::vector<std::vector<TermMap<std::uint64_t>>>& field_freq);
    std::vector<TermMap<double>> field_df_table() const;
    void set_field_df_table(const std::vector<TermMap<double>>& field_df);

private:
    friend class ModelCodec;

    // The per-field statistics an update installs.
    struct FieldStatistics {
        std::uint64_t doc_n = 0;
        std::vector<std::vector<std::uint64_t>> dl;
        std::vector<TermValues> df;
        std::vector<DocumentTerms> freq;
    };
    // Installs `next` and reweighs as set_model does, all or nothing.
    void reweigh_fields(FieldStatistics next);
    bool statistics_describe_corpus() const override;

    void check_fields(std::uint64_t field_n, const std::vector<double>& b, const std::vector<double>& w) const;

    TermValues total_df_;
    std::vector<TermValues> field_df_;
    std::vector<DocumentTerms> field_freq_;
};

}  // namespace quillrank
