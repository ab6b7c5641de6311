#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/Vocabulary.h"
#include "support/UnfilledVector.h"

namespace quillrank {

// A query: an ordered list of tokens.
using Document = std::vector<std::string>;

// A tokenised corpus, held as the corpus's own vocabulary (its distinct
// tokens in first-occurrence order) and one id per token: each token is
// hashed once, while it is read (on several threads, see
// Vocabulary::intern_each), and its bytes are kept once however often it
// occurs. A fit then only has to intern the distinct tokens, in id order,
// which gives the ids a pass token by token would.
class Corpus {
public:
    std::size_t size() const { return document_ends_.size(); }
    std::uint64_t document_length(std::size_t document) const {
        return document_ends_[document] - document_start(document);
    }

    // Visits the tokens of one document in order, as ids of vocabulary().
    template <class Visit>
    void for_each_term(std::size_t document, Visit&& visit) const {
        for (std::uint64_t token = document_start(document); token < document_ends_[document]; ++token) {
            visit(terms_[token]);
        }
    }

    const Vocabulary& vocabulary() const { return vocabulary_; }
    std::uint64_t token_count() const { return terms_.size(); }
    void reserve(std::size_t documents, std::size_t tokens) {
        document_ends_.reserve(documents);
        terms_.reserve(tokens);
    }
    // Appends documents given as all their tokens one after the other and
    // the number of tokens of each; the tokens' bytes are copied (once per
    // distinct token) before it returns.
    void add_documents(const TokenBytes* tokens, std::size_t token_count,
                       const std::vector<std::uint64_t>& lengths) {
        vocabulary_.intern_each(tokens, token_count, append_documents(token_count, lengths));
    }
    // For a reader that interns its tokens itself (see intern): appends
    // documents of `token_count` tokens in all, `lengths` of them in each,
    // and returns where their ids go, which the caller writes, every one,
    // before the corpus is read.
    TermId* append_documents(std::size_t token_count, const std::vector<std::uint64_t>& lengths) {
        const std::size_t first = terms_.size();
        terms_.resize(first + token_count);
        for (std::uint64_t length : lengths) {
            document_ends_.push_back((document_ends_.empty() ? 0 : document_ends_.back()) + length);
        }
        return terms_.data() + first;
    }
    TermId intern(std::string_view token) { return vocabulary_.intern(token); }
    void clear() { *this = Corpus(); }

private:
    std::uint64_t document_start(std::size_t document) const {
        return document == 0 ? 0 : document_ends_[document - 1];
    }

    Vocabulary vocabulary_;
    UnfilledVector<TermId> terms_;              // by token, over all documents
    std::vector<std::uint64_t> document_ends_;  // by document, in tokens
};

}  // namespace quillrank
