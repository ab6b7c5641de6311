#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "query/Ranking.h"
#include "storage/TermValues.h"
#include "storage/Vocabulary.h"
#include "storage/WeightTable.h"

namespace quillrank {

class Base;

// The index that queries read: a model's vocabulary, the tf column and idf
// of each term (TermSource), and the number of distinct tokens the model
// weighs. Queries read it under the model's read lock, so it does not change
// while they do. Two kinds: HeldIndex over the tables a model holds in
// memory, and PendingTables, read elsewhere until the model needs them.
class ModelIndex : public TermSource {
public:
    virtual std::size_t token_count() const = 0;
};

// The index of the tables a model holds.
class HeldIndex final : public ModelIndex {
public:
    HeldIndex(const Vocabulary& vocabulary, const WeightTable& tf, const TermValues& idf, std::size_t token_count)
        : vocabulary_(vocabulary), tf_(tf), idf_(idf), token_count_(token_count) {}

    std::optional<TermId> find(std::string_view token) const override { return vocabulary_.find(token); }
    bool column(TermId term, ColumnView& column) const override {
        if (!tf_.contains(term)) {
            return false;
        }
        column = tf_.column(term);
        return true;
    }
    double idf_or(TermId term, double absent) const override { return idf_.value_or(term, absent); }
    std::size_t term_limit() const override { return vocabulary_.size(); }
    std::size_t token_count() const override { return token_count_; }

private:
    const Vocabulary& vocabulary_;
    const WeightTable& tf_;
    const TermValues& idf_;
    std::size_t token_count_;
};

// Tables a model does not hold yet, read in place from where they are (a
// mapped model file, files/MappedModel): queries read them through this
// index, and any other use of the model first has them loaded.
class PendingTables : public ModelIndex {
public:
    // Replaces every table of `model` (of the class the tables belong to) by
    // these, verified as a full load verifies them; `model` then holds its
    // tables and reads these no more.
    virtual void load_into(Base& model) const = 0;
};

// Which index a model's queries read: that of the tables it holds, or
// pending tables that stand in for them until the model needs them.
class QueryIndex {
public:
    // Queries read `pending` until hold_in loads it.
    void await(std::shared_ptr<const PendingTables> pending) { pending_ = std::move(pending); }
    const PendingTables* pending() const { return pending_.get(); }
    bool held() const { return pending_ == nullptr; }
    const ModelIndex& of(const HeldIndex& held) const {
        return pending_ ? static_cast<const ModelIndex&>(*pending_) : held;
    }
    // Loads pending tables into `model`, the owner of this index, which
    // then holds its tables.
    void hold_in(Base& model) const {
        if (pending_) {
            // Loading replaces this index: the pending tables must outlive the call.
            const std::shared_ptr<const PendingTables> pending = pending_;
            pending->load_into(model);
        }
    }

private:
    std::shared_ptr<const PendingTables> pending_;
};

}  // namespace quillrank
