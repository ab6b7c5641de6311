/*
 * Feeds model bytes and query answers through checks that end the run on a contradiction. Input
 * bytes can have their checksums repaired, a term source can have its columns read through, and a
 * model can be written, decoded and written again for comparison. For queries, query_everything
 * takes the dense get_scores answer as the reference: score must match it directly, and get_topk
 * and search must match a ranking sorted from it. Work on the model runs inside the wrappers that
 * turn a permitted exception into false, so a refused step is skipped, while a mismatch goes to
 * fail and aborts.
 */
#include "fuzz/ModelChecks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "files/Checksum.h"
#include "files/ModelCodec.h"

namespace quillrank::fuzzing {

namespace {

using namespace layout;

// More tokens than this make a query's cost, not the reader, the bulk of a run.
constexpr std::size_t most_tokens = 64;
// Dense answers are compared with the ranked ones up to this many documents.
constexpr std::uint64_t most_compared_documents = std::uint64_t{1} << 16;

// Goes through memcpy because an offset inside input bytes need not be aligned for T. The value is
// taken in the host's byte order, and the caller must already know that sizeof(T) bytes are there.
template <class T>
T read_at(const std::uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

void write_u32(std::uint8_t* at, std::uint32_t value) {
    std::memcpy(at, &value, sizeof value);
}

// The same score: the same bits, or NaN both. Where several NaN meet in a
// sum, which payload survives depends on the operand order that each path
// chose, and the scoring promise (and the tests) treat every NaN alike.
bool same_score(double a, double b) {
    // Comparing bits keeps 0.0 and -0.0 apart, which == would call equal.
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}


// %a prints the exact bits of the score in hexadecimal, so two scores that differ only in their
// last bit also look different in the report.
std::string describe(const Ranked& ranked) {
    char text[64];
    std::snprintf(text, sizeof text, "(%a, %llu)", ranked.first, static_cast<unsigned long long>(ranked.second));
    return text;
}

// The best `kept` (score, document) pairs of `documents` by the dense scores.
std::vector<Ranked> best_of_dense(const std::vector<double>& dense, const std::vector<std::uint64_t>& documents,
                                  std::uint64_t kept) {
    std::vector<Ranked> ranked;
    ranked.reserve(documents.size());
    for (std::uint64_t document : documents) {
        ranked.emplace_back(dense[document], document);
    }
    // partial_sort needs a middle iterator within the range, so asking for 7 of 3 documents ranks
    // 3.
    kept = std::min<std::uint64_t>(kept, ranked.size());
    // partial_sort is not stable, so the places of equal scores rest on ranks_before alone, which
    // also has to order NaN scores consistently.
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept), ranked.end(), ranks_before);
    ranked.resize(kept);
    return ranked;
}

// Compares place by place, so tied documents in another order count as a difference. The sizes are
// compared first because the loop indexes both lists by the length of `expected`.
void expect_same_ranking(const char* call, std::size_t query, const std::vector<Ranked>& expected,
                         const std::vector<Ranked>& got) {
    if (expected.size() != got.size()) {
        fail(std::string(call) + ": query " + std::to_string(query) + " ranked " + std::to_string(got.size()) +
             " documents, the dense scores give " + std::to_string(expected.size()));
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (expected[i].second != got[i].second || !same_score(expected[i].first, got[i].first)) {
            fail(std::string(call) + ": query " + std::to_string(query) + " place " + std::to_string(i) + " holds " +
                 describe(got[i]) + ", the dense scores give " + describe(expected[i]));
        }
    }
}

// Takes 8 bytes a document. Both callers ask for it only when dense scores are being compared,
// which caps it at 65536 documents or 512 KiB.
std::vector<std::uint64_t> every_document(std::uint64_t doc_n) {
    std::vector<std::uint64_t> documents(doc_n);
    for (std::uint64_t document = 0; document < doc_n; ++document) {
        documents[document] = document;
    }
    return documents;
}

// Both matrices are stored row by row: with 3 columns, query 2 starts at value 6.
std::vector<Ranked> row_of(const SearchResult& result, std::size_t query) {
    std::vector<Ranked> row;
    for (std::uint64_t i = 0; i < result.scores.columns; ++i) {
        row.emplace_back(result.scores.values[query * result.scores.columns + i],
                         static_cast<std::uint64_t>(result.documents.values[query * result.documents.columns + i]));
    }
    return row;
}

// search over `subset` (whose documents, sorted and without repeats, are
// `documents`) must give the dense ranking of those documents.
void check_search(const Base& model, const Queries& queries, const ScoreVectors* dense, const Subset& subset,
                  const std::vector<std::uint64_t>& documents, std::uint64_t k, std::uint64_t threads) {
    SearchResult result;
    if (!answered_or_refused("search", [&] { result = model.search(queries, k, threads, subset); })) {
        return;
    }
    // Without a reference the search was still worth running: an exception that is not permitted
    // has already failed the run in the wrapper.
    if (dense == nullptr) {
        return;
    }
    for (std::size_t query = 0; query < queries.size(); ++query) {
        expect_same_ranking("search", query, best_of_dense((*dense)[query], documents, k), row_of(result, query));
    }
}

}  // namespace

bool same_scores(const double* a, const double* b, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (!same_score(a[i], b[i])) {
            return false;
        }
    }
    return true;
}

// A text with n separators gives n + 1 parts, so an empty text gives one empty part and "a,,b" cut
// at ',' gives "a", "" and "b". The parts point into `text` and must not outlive its bytes.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        // After a trailing separator `start` equals the text's size, which find and substr both
        // accept, so the last part comes out empty.
        start = end + 1;
    }
}

// Aborts instead of throwing, so a failure raised inside a step cannot be caught by the wrapper
// around that step and mistaken for a refusal.
void fail(const std::string& what) {
    std::fprintf(stderr, "fuzzing: %s\n", what.c_str());
    std::abort();
}

// Works from the inside out: section checksums are stored in the table entries, so the table's
// checksum can be computed only after them, and the header's comes last. Input shorter than a
// header comes back unchanged, and read_as_given_and_signed then skips its second read.
std::vector<std::uint8_t> with_checksums_made_right(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    if (size < layout::header_size) {
        return bytes;
    }
    const std::uint64_t count = read_at<std::uint32_t>(data + section_count_at);
    // Dividing the room left avoids a product of count and entry size, and the size check above
    // keeps the subtraction from wrapping. A count too large for the input leaves the table alone,
    // but the header is still signed.
    if (count <= (size - layout::header_size) / layout::table_entry_size) {
        std::uint8_t* table = bytes.data() + layout::header_size;
        for (std::uint64_t index = 0; index < count; ++index) {
            std::uint8_t* entry = table + index * layout::table_entry_size;
            const auto offset = read_at<std::uint64_t>(entry + entry_offset_at);
            const auto length = read_at<std::uint64_t>(entry + entry_length_at);
            // Testing offset first keeps size - offset from wrapping, and no sum of offset and
            // length is formed that could overflow near 2^64. A section reaching outside the input
            // keeps the checksum it had.
            if (offset <= size && length <= size - offset) {
                write_u32(entry + entry_checksum_at, crc32c(bytes.data() + offset, length));
            }
        }
        write_u32(bytes.data() + table_checksum_at, crc32c(table, count * layout::table_entry_size));
    }
    write_u32(bytes.data() + header_checksum_at, crc32c(bytes.data(), header_checksum_at));
    return bytes;
}

// The two tables may hold different tokens, so their union is taken. The set sorts it, which makes
// the choice the same on each run. If reading is refused halfway, the tokens gathered until then
// are still used.
std::vector<std::string> tokens_of(Base& model) {
    std::set<std::string> tokens;
    refused_or_done("reading df and idf", [&] {
        const auto guard = model.reading_tables();
        for (const auto& [token, df] : model.df_table()) {
            tokens.insert(token);
        }
        for (const auto& [token, idf] : model.idf_table()) {
            tokens.insert(token);
        }
    });
    std::vector<std::string> chosen(tokens.begin(), tokens.end());
    // The minimum means resize only ever shortens: 70 tokens become 64, while 10 stay 10 instead
    // of being padded with empty strings.
    chosen.resize(std::min(chosen.size(), most_tokens));
    return chosen;
}

void read_every_column(const TermSource& terms, std::size_t term_limit) {
    for (std::size_t term = 0; term < term_limit; ++term) {
        // Each term has its own wrapper, so one refused column does not keep the later ones from
        // being read.
        refused_or_done("reading a column", [&] {
            // Nothing uses the sum; volatile keeps the compiler from dropping it and the reads
            // that feed it.
            volatile double sum = terms.idf_or(static_cast<TermId>(term), 0.0);
            ColumnView column;
            if (!terms.column(static_cast<TermId>(term), column)) {
                return;
            }
            for (std::size_t i = 0; i < column.posting_count; ++i) {
                sum = sum + column.posting_weight(i) + column.weight(column.documents[i]);
            }
            for (std::size_t i = 0; i < column.exceptions.count; ++i) {
                sum = sum + column.exceptions.weights[i] + column.weight(column.exceptions.documents[i]);
            }
            if (column.block_largest != nullptr) {
                // Rounds up, since a last block that is only partly filled has its own bound:
                // bound_block postings make one block, one more makes two, none makes zero.
                const std::size_t blocks = (column.posting_count + ColumnView::bound_block - 1) / ColumnView::bound_block;
                for (std::size_t block = 0; block < blocks; ++block) {
                    sum = sum + column.block_largest[block];
                }
            }
        });
    }
}

std::vector<std::uint8_t> compact_bytes(const Base& model) {
    std::vector<std::uint8_t> bytes;
    write_model_bytes(model, [&bytes](std::size_t size) {
        bytes.resize(size);
        return bytes.data();
    });
    return bytes;
}

// The second step uses done_or_out_of_memory, not refused_or_done, so a FormatError while decoding
// the model's own bytes does not pass as a refusal.
void check_round_trip(const Base& model) {
    std::vector<std::uint8_t> written;
    if (!done_or_out_of_memory("writing a model", [&] { written = compact_bytes(model); })) {
        return;
    }
    std::vector<std::uint8_t> rewritten;
    done_or_out_of_memory("reading a model's own bytes", [&] {
        rewritten = compact_bytes(*ModelCodec::decode(written.data(), written.size()));
        if (rewritten != written) {
            fail("a model read back from its own bytes writes other bytes");
        }
    });
}

void query_everything(const Base& model, const std::vector<std::string>& tokens, const Queries& extra) {
    const auto guard = model.reading();
    const std::uint64_t doc_n = model.doc_n;
    // One query of all tokens, one empty query, and one token starting with byte 0xFF, which UTF-8
    // text cannot contain. The length 8 counts that byte, the space and "absent".
    Queries queries{tokens, {}, {std::string("\xff absent", 8)}};
    if (!tokens.empty()) {
        queries.push_back({tokens.back(), tokens.front(), tokens.back()});
    }
    queries.insert(queries.end(), extra.begin(), extra.end());

    ScoreVectors dense;
    const bool have_dense = answered_or_refused("get_scores", [&] { dense = model.get_scores(queries); });
    // Ranked answers are compared only with this pointer set. The check of score needs no sorting
    // and goes by have_dense alone, whatever the document count.
    const ScoreVectors* compared = have_dense && doc_n <= most_compared_documents ? &dense : nullptr;

    Matrix<double> matrix;
    if (answered_or_refused("score", [&] { matrix = model.score(queries, 1); }) && have_dense) {
        for (std::size_t query = 0; query < queries.size(); ++query) {
            if (!same_scores(&matrix.values[query * doc_n], dense[query].data(), doc_n)) {
                fail("score: query " + std::to_string(query) + " differs from get_scores");
            }
        }
    }

    const std::uint64_t n = std::min<std::uint64_t>(doc_n, 5);
    TopK top;
    if (answered_or_refused("get_topk", [&] { top = model.get_topk(queries, n); }) && compared != nullptr) {
        const std::vector<std::uint64_t> all = every_document(doc_n);
        for (std::size_t query = 0; query < queries.size(); ++query) {
            std::vector<Ranked> got;
            for (std::size_t i = 0; i < top.second[query].size(); ++i) {
                got.emplace_back(top.first[query][i], top.second[query][i]);
            }
            expect_same_ranking("get_topk", query, best_of_dense(dense[query], all, n), got);
        }
    }

    const std::vector<std::uint64_t> all = compared != nullptr ? every_document(doc_n) : std::vector<std::uint64_t>{};
    check_search(model, queries, compared, Subset{}, all, 3, 1);
    check_search(model, queries, compared, Subset{}, all, 7, 2);
    // The subset below starts at doc_n - 1, which would wrap around for a model without documents.
    if (doc_n == 0) {
        return;
    }
    // Deliberately unsorted and with a repeat: 10 documents give 9, 0, 5, 0, which must rank like
    // the set 0, 5, 9. A single document gives 0 four times.
    Subset listed{Subset::Kind::indices, {doc_n - 1, 0, doc_n / 2, 0}, {}};
    const std::set<std::uint64_t> distinct(listed.indices.begin(), listed.indices.end());
    check_search(model, queries, compared, listed, {distinct.begin(), distinct.end()}, 2, 1);
    // The mask takes a byte for each document, so it is built only under the comparison limit. It
    // selects the even ones: 0, 2 and 4 of 5.
    if (compared != nullptr) {
        Subset masked{Subset::Kind::mask, {}, std::vector<std::uint8_t>(doc_n, 0)};
        std::vector<std::uint64_t> documents;
        for (std::uint64_t document = 0; document < doc_n; document += 2) {
            masked.mask[document] = 1;
            documents.push_back(document);
        }
        check_search(model, queries, compared, masked, documents, 4, 1);
    }
}

}  // namespace quillrank::fuzzing
