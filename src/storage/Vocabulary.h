#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/NarrowOffsets.h"

namespace quillrank {

using TermId = std::uint32_t;

// Interns tokens to dense ids so that every table keyed by token can be a
// flat array. Tokens are compared byte for byte. The bytes live in one arena
// and the hash table stores ids only, which keeps the cost per distinct token
// to a few machine words instead of a heap-allocated string per table.
class Vocabulary {
public:
    // Orders the table only, never the ids; callers that meet a token more
    // than once (see intern_each) hash it once and pass the hash along.
    static std::uint64_t hash(std::string_view token);

    TermId intern(std::string_view token) { return intern(token, hash(token)); }
    TermId intern(std::string_view token, std::uint64_t hash);
    std::optional<TermId> find(std::string_view token) const { return find(token, hash(token)); }
    std::optional<TermId> find(std::string_view token, std::uint64_t hash) const;
    // Asks the processor to load the slot where a search for the hash
    // starts, so that searches for several tokens overlap their misses.
    void prefetch(std::uint64_t hash) const;

    // Interns tokens[i] into ids[i] for every i, giving each new token the
    // id a pass in token order gives (first-occurrence order), whatever
    // the number of threads that share the work. The bytes the views show
    // need to stay alive only for the call.
    void intern_each(const std::vector<std::string_view>& tokens, TermId* ids);
    std::string_view token(TermId id) const;
    std::size_t size() const { return starts_.size() - 1; }
    // The bytes of all tokens together.
    std::size_t byte_count() const { return bytes_.size(); }
    // Room for `tokens` more tokens of `bytes` bytes in all, so that
    // interning a known vocabulary rehashes nothing.
    void reserve(std::size_t tokens, std::size_t bytes);
    // For a vocabulary that stops growing for a while (after a fit): no
    // spare capacity, and a hash table as full as lookups allow. The next
    // intern grows the table back to the room that interning keeps.
    void shrink_to_fit();
    // Becomes the vocabulary of `tokens`, which are distinct (a model
    // file's, which stores them in strictly ascending order); token i is
    // bytes[ends[i - 1], ends[i]), from 0, and gets id i. Compacted as
    // shrink_to_fit leaves it, with each token hashed once.
    void assign_distinct(std::string_view bytes, const std::vector<std::uint64_t>& ends);
    void clear();

private:
    // A slot holds id + 1 in its low half (0: empty) and the high half of
    // the token's hash, so that most probes are settled without reading
    // the token's bytes.
    static constexpr std::uint64_t empty_slot = 0;

    std::size_t slot_of(std::string_view token, std::uint64_t hash) const;
    void place(std::uint64_t slot_value);
    void grow();
    void rehash(std::size_t slot_count);

    std::string bytes_;
    NarrowOffsets starts_ = NarrowOffsets(std::vector<std::uint64_t>{0});  // of each token in bytes_, and the end of the last
    std::vector<std::uint64_t> slots_;
};

}  // namespace quillrank
