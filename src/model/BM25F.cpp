/*
 * Weighs, updates, stores and reloads a ranking model whose documents are split into fields.
 * Counting fills parallel tables of lengths, frequencies and document counts, indexed by field
 * number, under one vocabulary and one doc_n. Weighting reads those tables, merges a term's
 * postings across the fields, sums the contributions per document and saturates that sum once,
 * which gives one column per term in tf_. The idf comes from total_df_, which counts fields, not
 * documents. Additions and deletions prepare new statistics on the side, install them in one step
 * and then weigh everything anew.
 */
#include "model/BM25F.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "storage/Incremental.h"

namespace quillrank {

namespace {

std::string count_text(const char* what, std::size_t count) {
    return std::string(what) + " holds " + std::to_string(count);
}

// One field's part of the weights: per distinct length of the field, the
// normalised, weighted presence of a document that contains the term and of
// one that does not, and the field's postings.
struct FieldWeights {
    // The declaration order matters: members are initialised in it, and weights needs classes,
    // absent_fallback needs both, and absent_exceptions needs all three.
    LengthClasses classes;
    ClassWeights weights;
    SharedPostings postings;
    // The contribution of a field that lacks the term, as a fallback with
    // exceptions (NaN where the norm is zero, for example).
    double absent_fallback;
    DocumentWeights absent_exceptions;

    FieldWeights(const std::vector<std::uint64_t>& field_dl, const DocumentTerms& field_freq, const TermValues& field_df,
                 std::uint64_t doc_n, double b, double w, double field_avgdl, TermWeighting weighting)
        : classes(field_dl, doc_n),
          weights(evaluate_presence(classes, [=](double x, double L) { return contribution(x, L, b, w, field_avgdl); })),
          postings(postings_of(field_freq, doc_n, field_df)),
          absent_fallback(classes.majority(weights.absent)),
          absent_exceptions(classes.differing(weights.absent, absent_fallback)),
          freq(field_freq),
          counted(weighting == TermWeighting::counts),
          b(b),
          w(w),
          field_avgdl(field_avgdl) {}

    // With w = 3, b = 0.75 and L = 20 against an average of 10, a presence of 1 gives 3 / (1.5 +
    // 0.25), about 1.71. An empty field with b = 1 and a nonzero average has a norm of 0, so x = 0
    // gives NaN.
    static double contribution(double x, double L, double b, double w, double field_avgdl) {
        return (x * w) / ((L * b) / field_avgdl + (1 - b));
    }
    double absent(std::uint32_t document) const { return weights.absent[classes.class_of(document)]; }
    // The contribution of the field's posting of `term` at `position`, for `document`.
    double present(TermId term, std::uint64_t position, std::uint32_t document) const {
        const std::uint32_t length_class = classes.class_of(document);
        // A value of 1 takes the result precomputed for the length class, and without count
        // weighting each posting is read as 1. Another count, say 3, goes through the formula for
        // this posting alone.
        const double value = counted ? static_cast<double>(freq.count(term, position)) : 1.0;
        return value == 1.0 ? weights.present[length_class]
                            : contribution(value, classes.length(length_class), b, w, field_avgdl);
    }

private:
    // Held by reference, so the table given to the constructor must outlive this object, as
    // field_freq_ does during set_tf.
    const DocumentTerms& freq;
    bool counted;
    double b;
    double w;
    double field_avgdl;
};

// For positive k this rises with c towards 1 + k: with k = 1.5, c = 1 gives 1 and c = 6 gives 2,
// below the ceiling of 2.5. An infinite c gives NaN, not the ceiling.
double saturate(double c, double k) {
    return ((1 + k) * c) / (k + c);
}

// Adds a field's contribution to the running sum of the fields before it;
// the first field of a term starts the sum.
double accumulate(bool first, double sum, double contribution) {
    return first ? contribution : sum + contribution;
}

}  // namespace

// Runs before set_tf indexes anything by field, so a table that is too short becomes an exception.
// Longer tables pass, and their entries past field_n are ignored.
void BM25F::check_fields(std::uint64_t field_n, const std::vector<double>& b, const std::vector<double>& w) const {
    const std::pair<const char*, std::size_t> held[] = {
        {"b", b.size()},
        {"w", w.size()},
        {"field_dl", field_dl.size()},
        {"field_avgdl", field_avgdl.size()},
        {"field_freq", field_freq_.size()},
        {"field_df", field_df_.size()},
    };
    for (const auto& [name, count] : held) {
        if (count < field_n) {
            throw std::invalid_argument("field_n is " + std::to_string(field_n) + " but " + count_text(name, count) +
                                        " entries");
        }
    }
    for (std::size_t field = 0; field < field_n; ++field) {
        if (field_dl[field].size() < doc_n || field_freq_[field].document_count() < doc_n) {
            throw std::invalid_argument("inconsistent tables: field " + std::to_string(field) +
                                        " holds fewer documents than doc_n (" + std::to_string(doc_n) + ")");
        }
    }
}

// Prepares each field's contributions per distinct length, then builds the columns term by term.
// The k, b and w given here are used without being stored in the model. tf_ stays untouched until
// the columns are complete, so an exception before that keeps the old weights.
void BM25F::set_tf(std::uint64_t field_n, double k, const std::vector<double>& b, const std::vector<double>& w) {
    check_fields(field_n, b, w);
    std::vector<FieldWeights> fields;
    fields.reserve(field_n);
    for (std::size_t field = 0; field < field_n; ++field) {
        fields.emplace_back(field_dl[field], field_freq_[field], field_df_[field], doc_n, b[field], w[field],
                            field_avgdl[field], weighting_);
    }
    // The terms of any field, and for each the fields that know it.
    TermValues terms;
    // Used as a set: the stored 0.0 is never read. A term known to several fields is entered once
    // and so gets one column.
    for (std::size_t field = 0; field < field_n; ++field) {
        field_df_[field].for_each([&](TermId term, double) { terms.set(term, 0.0); });
    }

    WeightTable::Builder built;
    // An upper bound, because a document holding the term in several fields yields one merged
    // posting: title postings 1, 4 and body postings 1, 2, 4 count as 5 here but need 3.
    std::size_t posting_bound = 0;
    for (const FieldWeights& field : fields) {
        posting_bound += field.postings->posting_count();
    }
    built.reserve_postings(posting_bound, posting_bound);
    // Documents without the term get the same weight for every term that
    // occurs in the same fields: one background per set of fields.
    std::map<std::vector<bool>, SharedBackgrounds::Background> backgrounds;
    // Takes the fields that know a term and returns the weight of documents lacking it, with a
    // handle to the documents that deviate. The result is computed on first request and then
    // reused; two fields allow at most three such sets, however many terms there are.
    auto background_of = [&](const std::vector<bool>& in_field) {
        auto found = backgrounds.find(in_field);
        if (found != backgrounds.end()) {
            return found->second;
        }
        double fallback = 0.0;
        std::vector<std::uint32_t> listed;
        for (std::size_t field = 0; field < field_n; ++field) {
            if (in_field[field]) {
                const auto& documents = fields[field].absent_exceptions.documents;
                listed.insert(listed.end(), documents.begin(), documents.end());
            }
        }
        // A document can be an exception in several fields; this lists it once, in ascending
        // order.
        std::sort(listed.begin(), listed.end());
        listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
        bool first = true;
        // Adds in the same field order as the per-document sums below. Floating-point addition
        // depends on order, so another order could round differently and create needless
        // exceptions.
        for (std::size_t field = 0; field < field_n; ++field) {
            if (in_field[field]) {
                fallback = accumulate(first, fallback, fields[field].absent_fallback);
                first = false;
            }
        }
        fallback = saturate(fallback, k);
        DocumentWeights exceptions;
        for (std::uint32_t document : listed) {
            double sum = 0.0;
            first = true;
            for (std::size_t field = 0; field < field_n; ++field) {
                if (in_field[field]) {
                    sum = accumulate(first, sum, fields[field].absent(document));
                    first = false;
                }
            }
            const double weight = saturate(sum, k);
            // A plain != would call two NaN weights different and list documents that the fallback
            // already covers.
            if (!same_bits(weight, fallback)) {
                exceptions.documents.push_back(document);
                exceptions.weights.push_back(weight);
            }
        }
        const SharedBackgrounds::Background background{
            fallback, exceptions.documents.empty() ? WeightTable::no_exceptions
                                                   : built.add_exceptions(std::move(exceptions))};
        backgrounds.emplace(in_field, background);
        return background;
    };

    std::vector<bool> in_field(field_n);
    std::vector<const std::uint32_t*> cursor(field_n);
    terms.for_each([&](TermId term, double) {
        for (std::size_t field = 0; field < field_n; ++field) {
            // field_df_ decides, not the postings: a field that knows the term but has no posting
            // for it, as can happen in a shard with corpus-wide counts, still adds its absent
            // contribution.
            in_field[field] = field_df_[field].contains(term);
            cursor[field] = fields[field].postings->begin(term);
        }
        const auto background = background_of(in_field);
        built.begin_column(term, background.fallback, doc_n, background.exceptions);
        // Walk the fields' postings together, by ascending document.
        for (;;) {
            // doc_n is one past the last document number, so it survives the search for the
            // smallest pending document only when the cursors are all at their ends. Postings 1, 4
            // and 1, 2 are visited as 1, 2, 4.
            std::uint64_t document = doc_n;
            for (std::size_t field = 0; field < field_n; ++field) {
                if (cursor[field] != fields[field].postings->end(term)) {
                    document = std::min<std::uint64_t>(document, *cursor[field]);
                }
            }
            if (document == doc_n) {
                break;
            }
            double sum = 0.0;
            bool first = true;
            for (std::size_t field = 0; field < field_n; ++field) {
                if (!in_field[field]) {
                    continue;
                }
                // The document came from at least one cursor, but other fields may stand further
                // on or at their end; they add their absent contribution. The end test comes first
                // because an end cursor must not be read.
                const bool contains =
                    cursor[field] != fields[field].postings->end(term) && *cursor[field] == document;
                const auto at = static_cast<std::uint32_t>(document);
                // Taken before the cursor moves: present needs the offset of this posting among
                // the term's own to look up its count.
                const std::uint64_t position = cursor[field] - fields[field].postings->begin(term);
                sum = accumulate(first, sum,
                                 contains ? fields[field].present(term, position, at) : fields[field].absent(at));
                first = false;
                if (contains) {
                    ++cursor[field];
                }
            }
            built.add_posting(static_cast<std::uint32_t>(document), saturate(sum, k));
        }
    });
    // Rebuilt from the field statistics alone, so repeating set_tf never
    // saturates a weight twice.
    tf_.clear();
    tf_.replace_columns(std::move(built));
}

void BM25F::set_tf_of_fields(double k, const std::vector<double>& b, const std::vector<double>& w) {
    set_tf(field_dl.size(), k, b, w);
}

void BM25F::set_idf() {
    // The qualified name bypasses virtual dispatch, so an override in a derived class would not be
    // called here.
    BM25F::set_idf_for(doc_n);
}

void BM25F::set_idf_for(std::uint64_t documents) {
    set_idf_from(total_df_, documents);
}

// The number of documents of a field corpus whose fields all list the same documents.
static std::size_t documents_of(const FieldCorpus& corpus) {
    for (std::size_t field = 1; field < corpus.size(); ++field) {
        if (corpus[field].size() != corpus[0].size()) {
            throw std::invalid_argument("every field must list the same documents, but field 0 holds " +
                                        std::to_string(corpus[0].size()) + " documents and field " +
                                        std::to_string(field) + " holds " + std::to_string(corpus[field].size()));
        }
    }
    return corpus.empty() ? 0 : corpus[0].size();
}

void BM25F::set_model(const FieldCorpus& corpus, double k, std::vector<double> b, std::vector<double> w) {
    const std::size_t field_n = corpus.size();
    // Called for its exception alone, before k, b or w changes.
    documents_of(corpus);
    const auto& [k_parameter, b_parameter, w_parameter] = description().parameters;
    this->k = k;
    this->b = b_parameter.fitted(std::move(b), field_n);
    this->w = w_parameter.fitted(std::move(w), field_n);
    count_fields(corpus);
    // Passes the members because the parameters b and w were moved from above.
    set_tf(field_n, k, this->b, this->w);
    set_idf();
    fit_state_ = FitState::statistics;
}

void BM25F::count_fields(const FieldCorpus& corpus) {
    // Checked before anything is cleared, so a mismatched corpus leaves the held tables intact.
    documents_of(corpus);
    reset_tables();
    field_dl.clear();
    field_avgdl.clear();
    total_df_.clear();
    field_df_.clear();
    field_freq_.clear();
    for (const Corpus& field : corpus) {
        CorpusCounts counts = count_corpus(field, vocabulary_);
        doc_n = field.size();
        // Adds 1 per field, however many documents hold the term there, so a term found in title
        // and body ends at 2. This must precede the move of counts.df below.
        counts.df.for_each([&](TermId term, double) { total_df_.add(term, 1.0); });
        field_dl.push_back(std::move(counts.dl));
        field_avgdl.push_back(counts.avgdl);
        field_df_.push_back(std::move(counts.df));
        field_freq_.push_back(std::move(counts.freq));
    }
}

void BM25F::add(const Corpus&) {
    throw std::invalid_argument("a BM25F model adds documents as a field corpus: corpus[field][document]");
}

void BM25F::add(const FieldCorpus& corpus) {
    require_statistics("add");
    const std::size_t field_n = field_dl.size();
    if (corpus.size() != field_n) {
        throw std::invalid_argument("the model has " + std::to_string(field_n) + " fields but the documents come in " +
                                    std::to_string(corpus.size()));
    }
    const std::size_t added = documents_of(corpus);
    check_document_limit(doc_n, added);
    FieldStatistics next;
    next.doc_n = doc_n + added;
    for (std::size_t field = 0; field < field_n; ++field) {
        // New tokens enter the vocabulary here; until a table names them they are invisible.
        const CorpusCounts counts = count_corpus(corpus[field], vocabulary_);
        next.dl.push_back(concatenated(field_dl[field], counts.dl));
        next.df.push_back(counts_added(field_df_[field], counts.df));
        next.freq.push_back(DocumentTerms::joined(field_freq_[field], counts.freq));
    }
    reweigh_fields(std::move(next));
}

void BM25F::delete_documents(const std::vector<std::int64_t>& indices) {
    require_statistics("delete");
    const RemovedDocuments removed(indices, doc_n);
    FieldStatistics next;
    next.doc_n = removed.kept_count();
    for (std::size_t field = 0; field < field_dl.size(); ++field) {
        next.dl.push_back(kept_lengths(field_dl[field], removed));
        // freq goes before df because counts_kept reads the table just pushed.
        next.freq.push_back(kept_documents(field_freq_[field], removed));
        next.df.push_back(counts_kept(field_df_[field], next.freq.back()));
    }
    reweigh_fields(std::move(next));
}

void BM25F::reweigh_fields(FieldStatistics next) {
    // The arguments after the lambda name the state it changes. A table newly written inside must
    // join them, or a failure could leave it out of step with the rest.
    all_or_nothing(
        [&] {
            doc_n = next.doc_n;
            field_dl = std::move(next.dl);
            field_df_ = std::move(next.df);
            field_freq_ = std::move(next.freq);
            for (const auto& lengths : field_dl) {
                field_avgdl.push_back(average_length(lengths));
            }
            // Derived again from the new field_df_, since an update can bring a term into a field
            // or remove its last document there.
            total_df_ = fields_containing(field_df_);
            weigh_tf();
            set_idf();
        },
        doc_n, field_dl, field_avgdl, field_df_, field_freq_, total_df_, idf_, tf_);
    fit_state_ = FitState::statistics;
}

bool BM25F::statistics_describe_corpus() const {
    const std::size_t field_n = field_dl.size();
    // Without fields there are no lengths to back a document count, so doc_n must then be 0.
    if (field_freq_.size() != field_n || field_df_.size() != field_n || (field_n == 0 && doc_n != 0)) {
        return false;
    }
    for (std::size_t field = 0; field < field_n; ++field) {
        if (!describes_corpus(doc_n, field_dl[field], field_freq_[field], field_df_[field])) {
            return false;
        }
    }
    const TermValues containing = fields_containing(field_df_);
    // Equal counts plus each recomputed term being held with the same value prove the tables
    // identical. Once same is false, the remaining visits skip the lookups.
    bool same = containing.count() == total_df_.count();
    containing.for_each([&](TermId term, double count) {
        same = same && total_df_.contains(term) && total_df_.at(term) == count;
    });
    return same;
}

std::vector<std::vector<FieldDocument>> BM25F::get_topk_docs(const Queries& queries,
                                                             const std::vector<FieldDocument>& docs,
                                                             std::uint64_t n) const {
    return pick_documents(queries, docs, n);
}

std::vector<std::vector<TermMap<std::uint64_t>>> BM25F::field_freq_table() const {
    std::vector<std::vector<TermMap<std::uint64_t>>> table;
    for (const auto& field : field_freq_) {
        table.push_back(field.to_maps(vocabulary_));
    }
    return table;
}

void BM25F::set_field_freq_table(const std::vector<std::vector<TermMap<std::uint64_t>>>& field_freq) {
    // Converted in full before field_freq_ is replaced, so an exception during conversion leaves
    // the old table in place.
    std::vector<DocumentTerms> converted;
    for (const auto& field : field_freq) {
        converted.push_back(DocumentTerms::from_maps(field, vocabulary_));
    }
    field_freq_ = std::move(converted);
    forget_fit();
}

std::vector<TermMap<double>> BM25F::field_df_table() const {
    std::vector<TermMap<double>> table;
    for (const auto& field : field_df_) {
        table.push_back(field.to_map(vocabulary_));
    }
    return table;
}

// Leaves total_df_ as it is; a caller changing which terms a field knows has to set that table to
// match.
void BM25F::set_field_df_table(const std::vector<TermMap<double>>& field_df) {
    std::vector<TermValues> converted;
    for (const auto& field : field_df) {
        converted.push_back(TermValues::from_map(field, vocabulary_));
    }
    field_df_ = std::move(converted);
    forget_fit();
}

void BM25F::save_model(const std::string& filepath) {
    require_designed_settings();
    ModelWriter file;
    put_parameters(file);
    // The weights are written along with the statistics, so loading restores them without weighing
    // again.
    file.put("doc_n", doc_n);
    file.put("field_dl", field_dl);
    file.put("field_avgdl", field_avgdl);
    file.put("field_freq", field_freq_table());
    file.put("field_df", field_df_table());
    file.put("total_df", total_df_table());
    file.put("tf", tf_table());
    file.put("idf", idf_table());
    file.write(filepath);
}

// Reads in its own key order; dl, avgdl, freq and df are not part of the file.
void BM25F::load_model(const std::string& filepath) {
    ModelReader file(filepath);
    // Everything is read into locals first, so a read that throws leaves the model as it was.
    const auto parameters = get_parameters(file);
    const auto field_dl = file.get<std::vector<std::vector<std::uint64_t>>>("field_dl");
    const auto field_avgdl = file.get<std::vector<double>>("field_avgdl");
    const auto doc_n = file.get<std::uint64_t>("doc_n");
    const auto field_freq = file.get<std::vector<std::vector<TermMap<std::uint64_t>>>>("field_freq");
    const auto total_df = file.get<TermMap<double>>("total_df");
    const auto field_df = file.get<std::vector<TermMap<double>>>("field_df");
    const auto tf = file.get<TermMap<std::vector<double>>>("tf");
    const auto idf = file.get<TermMap<double>>("idf");
    set_parameters(parameters);
    this->field_dl = field_dl;
    this->field_avgdl = field_avgdl;
    this->doc_n = doc_n;
    set_field_freq_table(field_freq);
    set_total_df_table(total_df);
    set_field_df_table(field_df);
    set_tf_table(tf);
    set_idf_table(idf);
    // Has to come last, because the setters for field_freq, total_df and field_df each call
    // forget_fit.
    trust_statistics_if_consistent();
}

}  // namespace quillrank
