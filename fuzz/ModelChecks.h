#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "files/CompactLayout.h"
#include "model/Base.h"

namespace quillrank::fuzzing {

// The parts of `text` between separators, empty ones too.
std::vector<std::string_view> split(std::string_view text, char separator);

// Ends the run with a report that libFuzzer records as a crash.
[[noreturn]] void fail(const std::string& what);

// A copy of compact model bytes with every checksum that the header and the
// section table locate made right, so that a mutation reaches the checks
// behind them instead of stopping at the first checksum.
std::vector<std::uint8_t> with_checksums_made_right(const std::uint8_t* data, std::size_t size);

// Calls read(bytes, size) with the input as it is and, when that differs,
// with its checksums made right.
template <class Read>
void read_as_given_and_signed(const std::uint8_t* data, std::size_t size, Read&& read) {
    read(data, size);
    const std::vector<std::uint8_t> signed_bytes = with_checksums_made_right(data, size);
    if (!std::equal(signed_bytes.begin(), signed_bytes.end(), data)) {
        read(signed_bytes.data(), signed_bytes.size());
    }
}

// The tokens a query of `model` should reach: every token its df and idf
// tables hold (loaded into memory first if the model is mapped), or, when
// that is too many, the first of them.
std::vector<std::string> tokens_of(Base& model);

// Reads the weight of every posting and exception of every column a term
// source has, below `term_limit` (the reader's bounds checks at work).
void read_every_column(const TermSource& terms, std::size_t term_limit);

// Runs every query entry point on `model` with `extra` queries and queries
// of `tokens` plus tokens it does not hold, and checks that the ranked answers agree bit for
// bit with the dense scores. Lets only std::bad_alloc (an answer too large
// for memory) and FormatError (a mapped file's damage found by a query)
// escape; anything else fails the run.
void query_everything(const Base& model, const std::vector<std::string>& tokens, const Queries& extra = {});

// Runs `step`, which may fail only with FormatError (the bytes refused) or
// std::bad_alloc (a table or an answer too large for memory); true if it
// returned. Any other exception fails the run, naming `what`. A query may
// also refuse tables that contradict each other (`query`): a file may hold
// any tables that could be assigned by hand, and scoring refuses those with
// std::invalid_argument naming them (a ValueError in Python).
template <class Step>
bool refused_or_done(const char* what, Step&& step, bool query = false) {
    try {
        step();
        return true;
    } catch (const FormatError&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::invalid_argument& error) {
        if (!query || std::string(error.what()).rfind("inconsistent tables", 0) != 0) {
            fail(std::string(what) + " threw std::invalid_argument: " + error.what());
        }
        return false;
    } catch (const std::exception& error) {
        fail(std::string(what) + " threw " + typeid(error).name() + ": " + error.what());
    }
}

template <class Step>
bool answered_or_refused(const char* what, Step&& step) {
    return refused_or_done(what, step, true);
}

// Runs `step`, which may fail only with std::bad_alloc; true if it returned.
template <class Step>
bool done_or_out_of_memory(const char* what, Step&& step) {
    try {
        step();
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::exception& error) {
        fail(std::string(what) + " threw " + typeid(error).name() + ": " + error.what());
    }
}

// Equal scores: the same bits, or NaN both (see the definition).
bool same_scores(const double* a, const double* b, std::size_t count);

// The compact bytes `model` writes.
std::vector<std::uint8_t> compact_bytes(const Base& model);

// A model read back from the bytes it writes must write the same bytes.
void check_round_trip(const Base& model);

}  // namespace quillrank::fuzzing
