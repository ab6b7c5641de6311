/*
 * Turns weights worked out per document length into columns of weights per document. LengthClasses
 * numbers the distinct lengths, so a formula's values are held once per class and found through a
 * document's class. SharedBackgrounds reduces the weights of documents without a term to a
 * fallback and a list of exceptions, reused when the same weights recur. PresenceColumns checks
 * the corpus and owns the one builder that receives both exceptions and columns; a background is
 * resolved before the columns that name it.
 */
#include "weighting/PresenceWeighting.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace quillrank {

LengthClasses::LengthClasses(const std::vector<std::uint64_t>& lengths, std::uint64_t document_count)
    : class_of_(document_count) {
    std::uint64_t longest = 0;
    for (std::uint64_t document = 0; document < document_count; ++document) {
        longest = std::max(longest, lengths[document]);
    }
    // A table by length costs a word per length up to the longest: taken
    // when that is at most one per document (as in a corpus of any size),
    // a hash map otherwise.
    if (longest <= document_count) {
        // One slot more than the longest length, which is itself an index: lengths up to 7 need 8
        // slots.
        std::vector<std::uint32_t> class_of_length(longest + 1, no_class);
        classify(lengths, [&](std::uint64_t length) -> std::uint32_t& { return class_of_length[length]; });
    } else {
        std::unordered_map<std::uint64_t, std::uint32_t> class_of_length;
        classify(lengths, [&](std::uint64_t length) -> std::uint32_t& {
            return class_of_length.try_emplace(length, no_class).first->second;
        });
    }
}

template <class ClassOfLength>
void LengthClasses::classify(const std::vector<std::uint64_t>& lengths, ClassOfLength&& class_of_length) {
    // Lengths 5, 3, 5 give classes 0, 1, 0, with lengths_ {5, 3} and documents_per_class_ {2, 1}.
    // The new class is written through the reference into the caller's table, which is how the
    // second 5 finds class 0.
    for (std::uint64_t document = 0; document < class_of_.size(); ++document) {
        std::uint32_t& length_class = class_of_length(lengths[document]);
        if (length_class == no_class) {
            length_class = static_cast<std::uint32_t>(lengths_.size());
            lengths_.push_back(lengths[document]);
            documents_per_class_.push_back(0);
        }
        class_of_[document] = length_class;
        ++documents_per_class_[length_class];
    }
}

double LengthClasses::majority(const std::vector<double>& by_class) const {
    std::unordered_map<std::uint64_t, std::uint64_t> documents_per_value;
    double best = 0.0;
    std::uint64_t best_count = 0;
    for (std::size_t length_class = 0; length_class < size(); ++length_class) {
        std::uint64_t& count = documents_per_value[weight_bits(by_class[length_class])];
        count += documents_per_class_[length_class];
        if (count > best_count) {
            best_count = count;
            best = by_class[length_class];
        }
    }
    return best;
}

DocumentWeights LengthClasses::differing(const std::vector<double>& by_class, double fallback) const {
    DocumentWeights differing;
    for (std::uint32_t document = 0; document < class_of_.size(); ++document) {
        const double value = by_class[class_of_[document]];
        if (!same_bits(value, fallback)) {
            differing.documents.push_back(document);
            differing.weights.push_back(value);
        }
    }
    return differing;
}

SharedBackgrounds::Background SharedBackgrounds::resolve(const LengthClasses& classes,
                                                         const std::vector<double>& absent_by_class,
                                                         WeightTable::Builder& builder) {
    // Bit patterns give the map a strict order even for NaN, which doubles as keys would not.
    std::vector<std::uint64_t> pattern(absent_by_class.size());
    for (std::size_t length_class = 0; length_class < pattern.size(); ++length_class) {
        pattern[length_class] = weight_bits(absent_by_class[length_class]);
    }
    auto found = known_.find(pattern);
    if (found != known_.end()) {
        // The exceptions index came from the builder of an earlier call, so one SharedBackgrounds
        // must stay with one builder and one set of classes.
        return found->second;
    }
    // The majority value as fallback leaves the fewest documents to list as exceptions.
    const double fallback = classes.majority(absent_by_class);
    DocumentWeights exceptions = classes.differing(absent_by_class, fallback);
    const Background background{fallback, exceptions.documents.empty()
                                               ? WeightTable::no_exceptions
                                               : builder.add_exceptions(std::move(exceptions))};
    known_.emplace(std::move(pattern), background);
    return background;
}

// Runs while doc_n_, the first member, is initialized, so a short dl throws before classes_ reads
// doc_n entries of it. Longer tables pass.
static std::uint64_t checked_document_count(const PresenceCorpus& corpus) {
    if (corpus.dl.size() < corpus.doc_n) {
        throw std::invalid_argument("inconsistent tables: dl holds " + std::to_string(corpus.dl.size()) +
                                    " lengths but doc_n is " + std::to_string(corpus.doc_n));
    }
    if (corpus.freq.document_count() < corpus.doc_n) {
        throw std::invalid_argument("inconsistent tables: freq holds " +
                                    std::to_string(corpus.freq.document_count()) +
                                    " documents but doc_n is " + std::to_string(corpus.doc_n));
    }
    return corpus.doc_n;
}

PresenceColumns::PresenceColumns(const PresenceCorpus& corpus, bool shared)
    : doc_n_(checked_document_count(corpus)),
      freq_(corpus.freq),
      weighting_(corpus.weighting),
      classes_(corpus.dl, corpus.doc_n),
      postings_(postings_of(corpus.freq, corpus.doc_n, corpus.df)) {
    builder_.use_postings(postings_);
    // Shared columns store no weight per posting, so there is nothing to reserve for them.
    builder_.reserve_postings(0, shared ? 0 : postings_->posting_count());
    builder_.reserve_columns(corpus.df.count());
}

SharedBackgrounds::Background PresenceColumns::background(const ClassWeights& weights) {
    return backgrounds_.resolve(classes_, weights.absent, builder_);
}

}  // namespace quillrank

namespace quillrank {

// Spreads the class weights out to one per document, so that a posting's weight can be found by
// its document alone.
void PresenceColumns::share_present_weights(const ClassWeights& weights) {
    std::vector<double> by_document(doc_n_);
    for (std::uint64_t document = 0; document < doc_n_; ++document) {
        by_document[document] = weights.present[classes_.class_of(static_cast<std::uint32_t>(document))];
    }
    builder_.share_document_weights(std::move(by_document));
}

void PresenceColumns::add_shared_column(TermId term, SharedBackgrounds::Background background) {
    builder_.begin_column(term, background.fallback, doc_n_, background.exceptions, true);
}

}  // namespace quillrank
