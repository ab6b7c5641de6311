#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillrank {

// A query: an ordered list of tokens.
using Document = std::vector<std::string>;

// A tokenised corpus, held as the bytes of all its tokens back to back with
// the end of every token and every document: a fit reads each token once, so
// one buffer serves far better than a string object per token.
class Corpus {
public:
    std::size_t size() const { return document_ends_.size(); }
    std::uint64_t document_length(std::size_t document) const {
        return document_ends_[document] - document_start(document);
    }

    // Visits the tokens of one document in order.
    template <class Visit>
    void for_each_token(std::size_t document, Visit&& visit) const {
        const std::string_view bytes(bytes_);
        for (std::uint64_t token = document_start(document); token < document_ends_[document]; ++token) {
            const std::uint64_t start = token == 0 ? 0 : token_ends_[token - 1];
            visit(bytes.substr(start, token_ends_[token] - start));
        }
    }

    std::uint64_t token_count() const { return token_ends_.size(); }
    void reserve(std::size_t documents, std::size_t tokens, std::size_t bytes) {
        document_ends_.reserve(documents);
        token_ends_.reserve(tokens);
        bytes_.reserve(bytes);
    }
    void add_token(std::string_view token) {
        bytes_.append(token);
        token_ends_.push_back(bytes_.size());
    }
    void end_document() { document_ends_.push_back(token_ends_.size()); }
    void clear() { *this = Corpus(); }

private:
    std::uint64_t document_start(std::size_t document) const {
        return document == 0 ? 0 : document_ends_[document - 1];
    }

    std::string bytes_;
    std::vector<std::uint64_t> token_ends_;     // by token, over all documents
    std::vector<std::uint64_t> document_ends_;  // by document, in tokens
};

}  // namespace quillrank
