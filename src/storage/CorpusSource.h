#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "storage/Corpus.h"
#include "storage/Vocabulary.h"

namespace quillrank {

// A tokenised corpus as its caller holds it (for the module, Python lists of
// str), which a fit reads document by document. Its tokens can be read only
// while the corpus is held still, which for Python objects means holding the
// interpreter lock; intern_corpus holds it only while it reads.
class CorpusSource {
public:
    virtual ~CorpusSource() = default;

    virtual std::size_t document_count() const = 0;
    // The tokens of all documents as they stood when the source was made,
    // for room to reserve: the documents may change before they are read.
    virtual std::uint64_t expected_token_count() const = 0;
    // Calls `read` with the corpus held: nothing changes its documents or
    // their tokens until `read` returns. The calls below are made only
    // inside `read`, and the bytes they show stay valid only until it returns.
    virtual void hold(const std::function<void()>& read) const = 0;
    // The number of tokens the document holds now.
    virtual std::uint64_t token_count(std::size_t document) const = 0;
    // Writes records[i] for every token i of the document that any thread
    // can read and whose bytes fit in the record (TokenBytes::held_inside),
    // and calls leave(i) for every other token. Several threads read
    // different documents at once while the holding thread waits.
    virtual void read_records(std::size_t document, TokenBytes* records,
                              const std::function<void(std::size_t)>& leave) const = 0;
    // The bytes of token `index` of the document, read on the holding
    // thread; a token that is none fails by the source's own exception.
    virtual std::string_view token(std::size_t document, std::size_t index) const = 0;
};

// Reads the source in runs of documents and interns their tokens. The
// source is held only while a run is read (by every core, while the holding
// thread waits); the run is interned (by every core) with the source let
// go. A failure leaves nothing behind.
Corpus intern_corpus(const CorpusSource& source);

}  // namespace quillrank
