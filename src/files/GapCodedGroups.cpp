#include "files/GapCodedGroups.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <iterator>
#include <map>
#include <unordered_map>
#include <utility>

#include "files/GapCoding.h"
#include "files/SectionChecks.h"

namespace quillrank {
namespace gap_coded {

std::uint64_t form_of(const Settings& settings) {
    return (settings.weighting == TermWeighting::counts ? counts_weighting : 0) |
           (static_cast<std::uint64_t>(settings.idf_formula) << idf_formula_shift);
}

Settings settings_of(std::uint64_t form) {
    const std::uint64_t idf_code = (form & idf_formula_bits) >> idf_formula_shift;
    try {
        return {(form & counts_weighting) != 0 ? TermWeighting::counts : TermWeighting::presence,
                idf_formula_of_code(idf_code)};
    } catch (const std::invalid_argument& unknown) {
        throw FormatError(std::string("section 'FORM': ") + unknown.what());
    }
}

namespace {

using layout::tag;
using layout::tag_name;
using namespace section_checks;

// Equality of these bits is stricter than == on the doubles: 0.0 and -0.0 differ, while a NaN
// equals a NaN of the same bits. A value that is left out because its bits match another one is
// thus restored exactly.
std::uint64_t bits_of(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> CountTable::key(std::size_t i) const {
    return {bits_of(document_weights_[i]), counts_[i]};
}

void CountTable::expect_ascending() const {
    for (std::size_t i = 1; i < size_; ++i) {
        if (!(key(i - 1) < key(i))) {
            throw FormatError("section 'TFKN': the entries of 'TFKB' and 'TFKN' are not strictly ascending");
        }
    }
}

double CountTable::weight(double document_weight, std::uint64_t count, std::uint32_t document) const {
    const double* found = find(document_weight, count);
    if (found == nullptr) {
        throw FormatError("section 'TFKW' holds no weight for count " + std::to_string(count) + " of document " +
                          std::to_string(document));
    }
    return *found;
}

const double* CountTable::find(double document_weight, std::uint64_t count) const {
    const std::pair<std::uint64_t, std::uint64_t> wanted{bits_of(document_weight), count};
    std::size_t low = 0;
    std::size_t high = size_;
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (key(middle) < wanted) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low == size_ || key(low) != wanted ? nullptr : weights_ + low;
}

namespace {

using layout::tag;

// The first eight bytes of a token as a number that orders like them (a
// shorter token padded with zeros), so that most comparisons of a sort
// are one integer comparison.
std::uint64_t prefix_key(std::string_view token) {
    // The first byte takes the highest bits: "ab" gives 0x6162000000000000, which is below "b"
    // with 0x6200000000000000. Equal keys do not prove equal tokens, since "a" and "a" followed by
    // a zero byte share one, so a tie has to be settled on the whole tokens.
    std::uint64_t key = 0;
    const std::size_t length = std::min<std::size_t>(token.size(), 8);
    for (std::size_t i = 0; i < length; ++i) {
        // The cast to unsigned char places bytes from 0x80 up after the ASCII ones, as the
        // comparison of string_view does; both orders have to agree.
        key |= std::uint64_t{static_cast<unsigned char>(token[i])} << (56 - 8 * i);
    }
    return key;
}

// Sorts by the keys alone, a byte at a time from the lowest: a comparison
// sort mispredicts about every other comparison of random tokens, while
// this moves each pair once per byte, without a branch on the keys. A byte
// that every key shares moves nothing and is skipped.
void sort_by_key(std::vector<std::pair<std::uint64_t, TermId>>& keyed) {
    // One pass counts all eight digits beforehand. The counts stay valid while the passes below
    // reorder the pairs, because how often a byte value occurs does not depend on the order.
    constexpr int digits = 8;
    std::vector<std::array<std::size_t, 256>> counts(digits);
    for (const auto& [key, term] : keyed) {
        for (int digit = 0; digit < digits; ++digit) {
            ++counts[digit][(key >> (8 * digit)) & 0xFFu];
        }
    }
    std::vector<std::pair<std::uint64_t, TermId>> moved(keyed.size());
    for (int digit = 0; digit < digits; ++digit) {
        std::array<std::size_t, 256>& next = counts[digit];
        // A count equal to the number of pairs means that one byte value holds them all. With no
        // pairs at all every count is zero and matches too, so each pass is skipped.
        if (std::find(next.begin(), next.end(), keyed.size()) != next.end()) {
            continue;
        }
        std::size_t start = 0;
        for (std::size_t& slot : next) {
            // Turns counts into the first position of each byte value: counts 2, 0, 3 become 0, 2,
            // 2, and start ends at 5.
            start += std::exchange(slot, start);
        }
        for (const auto& pair : keyed) {
            // Pairs are taken in their present order and each slot moves up by one, so pairs with
            // the same digit keep their order. The result of the lower digits survives only
            // because of this stability.
            moved[next[(pair.first >> (8 * digit)) & 0xFFu]++] = pair;
        }
        // The swap leaves the latest result in `keyed` however many passes were skipped, and the
        // old storage serves as scratch room for the next pass.
        keyed.swap(moved);
    }
}

// The bytes that put_documents writes for the ascending documents [begin, end).
std::uint64_t document_bytes(const std::uint32_t* begin, const std::uint32_t* end) {
    // Each document counts as its distance from one past the document before: 3, 4, 9 become the
    // gaps 3, 0, 4. `next` has 64 bits so that the document 2^32 - 1 plus one does not wrap to
    // zero. The sum must equal what put_documents writes, since write_term_lists stores starts and
    // asks for room by it.
    std::uint64_t bytes = 0;
    std::uint64_t next = 0;
    for (const std::uint32_t* document = begin; document != end; ++document) {
        bytes += varint_size(*document - next);
        next = std::uint64_t{*document} + 1;
    }
    return bytes;
}

// The shared exception lists: documents and weights cut by the same
// starts, already checked against both.
void add_exception_lists(WeightTable::Builder& built, const std::vector<std::uint64_t>& list_starts,
                         const std::vector<std::uint32_t>& list_documents, const std::vector<double>& list_weights) {
    for (std::size_t list = 0; list + 1 < list_starts.size(); ++list) {
        const std::uint32_t* begin = list_documents.data() + list_starts[list];
        const std::uint32_t* end = list_documents.data() + list_starts[list + 1];
        expect_ascending(begin, end, tag("TFXD"));
        built.add_exceptions({std::vector<std::uint32_t>(begin, end),
                              std::vector<double>(list_weights.begin() + list_starts[list],
                                                  list_weights.begin() + list_starts[list + 1])});
    }
}

// Offsets of a group that may be left out: none, or one per column plus one.
std::vector<std::uint64_t> take_optional_starts(SectionReader& file, std::uint32_t section, std::size_t columns) {
    // An empty result is valid and means that the group was left out, so callers must test for it
    // before they index by column.
    std::vector<std::uint64_t> starts = file.take_offsets(section);
    if (!starts.empty()) {
        expect_count(starts, section, columns + 1);
    }
    return starts;
}

// 'TFKS' is where each term's counts start in 'FRQC', which a mapped model
// reads; a full read checks it against the counts it has read.
// The table's entries, held here.
struct HeldCountTable {
    std::vector<double> document_weights;
    std::vector<std::uint64_t> counts;
    std::vector<double> weights;
    CountTable view() const { return {document_weights.data(), counts.data(), weights.data(), weights.size()}; }
};

// The bytes beyond one per posting that the varints of a term's counts
// take. A count byte below 0x80 is the count, a varint of one byte: nearly
// every one is, so eight count bytes are tested at once.
std::uint64_t extra_count_bytes(const DocumentTerms& freq, TermId term) {
    const std::uint8_t* bytes = freq.lists().counts().bytes() + freq.lists().start(term);
    const std::uint64_t postings = freq.lists().end(term) - freq.lists().begin(term);
    const auto extra_at = [&](std::uint64_t position) -> std::uint64_t {
        return bytes[position] < 0x80 ? 0 : varint_size(freq.count(term, position)) - 1;
    };
    std::uint64_t extra = 0;
    std::uint64_t position = 0;
    for (; position + 8 <= postings; position += 8) {
        std::uint64_t eight;
        std::memcpy(&eight, bytes + position, sizeof eight);
        for (std::uint64_t i = 0; (eight & 0x8080808080808080u) != 0 && i < 8; ++i) {
            extra += extra_at(position + i);
        }
    }
    for (; position < postings; ++position) {
        extra += extra_at(position);
    }
    return extra;
}

HeldCountTable read_count_table(SectionReader& file, const DocumentTerms& freq, std::size_t vocabulary_size) {
    const std::vector<std::uint64_t> starts = file.take_offsets(tag("TFKS"));
    HeldCountTable table{file.take<double>(tag("TFKB")), file.take<std::uint64_t>(tag("TFKN")),
                         file.take<double>(tag("TFKW"))};
    expect_count(table.counts, tag("TFKN"), table.document_weights.size());
    expect_count(table.weights, tag("TFKW"), table.document_weights.size());
    table.view().expect_ascending();
    if (starts.empty() != table.weights.empty()) {
        throw FormatError("section 'TFKS' must be empty exactly when 'TFKW' is");
    }
    if (!starts.empty()) {
        expect_count(starts, tag("TFKS"), vocabulary_size + 1);
        std::uint64_t start = 0;
        for (TermId term = 0; term < vocabulary_size; ++term) {
            if (starts[term] != start) {
                throw FormatError("section 'TFKS': the counts of term " + std::to_string(term) +
                                  " do not start where 'FRQC' holds them");
            }
            start += (freq.lists().end(term) - freq.lists().begin(term)) + extra_count_bytes(freq, term);
        }
        if (starts[vocabulary_size] != start) {
            throw FormatError("section 'TFKS' does not end where 'FRQC' does");
        }
    }
    return table;
}

// Documents of equal weight bits share a number: the counted weights of a
// column depend on the document through its weight only.
std::vector<std::uint32_t> distinct_weight_of_documents(const std::vector<double>& by_document) {
    std::unordered_map<std::uint64_t, std::uint32_t> distinct_of_bits;
    std::vector<std::uint32_t> distinct(by_document.size());
    for (std::size_t document = 0; document < by_document.size(); ++document) {
        distinct[document] = distinct_of_bits.emplace(bits_of(by_document[document]),
                                                      static_cast<std::uint32_t>(distinct_of_bits.size()))
                                 .first->second;
    }
    return distinct;
}

}  // namespace

// Returns two permutations that undo each other. For the tokens "c", "a", "b" with the model ids
// 0, 1, 2, model_term is {1, 2, 0} (rank to model id) and file_term is {2, 0, 1} (model id to
// rank).
TermOrder order_terms(const Vocabulary& vocabulary) {
    const std::size_t count = vocabulary.size();
    std::vector<std::string_view> tokens(count);
    std::vector<std::pair<std::uint64_t, TermId>> keyed(count);
    for (TermId term = 0; term < count; ++term) {
        tokens[term] = vocabulary.token(term);
        keyed[term] = {prefix_key(tokens[term]), term};
    }
    const auto before = [&](const auto& a, const auto& b) {
        if (a.first != b.first) {
            return a.first < b.first;
        }
        return tokens[a.second] < tokens[b.second];
    };
    // A model read from a file holds its terms in this order already.
    if (!std::is_sorted(keyed.begin(), keyed.end(), before)) {
        sort_by_key(keyed);
        // Tokens that share their first eight bytes, ordered by the rest.
        for (auto run = keyed.begin(); run != keyed.end();) {
            // The search starts at `run` itself, which matches its own key, so run_end lies at
            // least one further and the loop advances.
            const auto run_end = std::find_if(run, keyed.end(), [&](const auto& next) { return next.first != run->first; });
            if (run_end - run > 1) {
                std::sort(run, run_end, before);
            }
            run = run_end;
        }
    }
    TermOrder order;
    order.model_term.resize(count);
    order.file_term.resize(count);
    for (TermId rank = 0; rank < count; ++rank) {
        order.model_term[rank] = keyed[rank].second;
        order.file_term[keyed[rank].second] = rank;
    }
    return order;
}

// Only the ends are stored, as a token starts where the one before it ends: "a" and "bc" give the
// bytes "abc" and the ends 1 and 3.
void write_vocabulary(SectionWriter& file, const Vocabulary& vocabulary, const TermOrder& order) {
    std::uint8_t* const bytes = file.begin_bytes(tag("TOKB"), vocabulary.byte_count());
    std::uint8_t* written = bytes;
    std::vector<std::uint64_t> ends;
    ends.reserve(order.model_term.size());
    for (TermId term : order.model_term) {
        const std::string_view token = vocabulary.token(term);
        // An empty string_view may hold a null pointer, which memcpy must not be given even for
        // zero bytes.
        if (!token.empty()) {
            std::memcpy(written, token.data(), token.size());
        }
        written += token.size();
        ends.push_back(written - bytes);
    }
    file.end_bytes(written);
    file.add_offsets(tag("TOKE"), ends);
}

// Demands strictly ascending tokens, so that a term's id is its rank by bytes. Writing the model
// again then finds the order already sorted, and the check for duplicates costs no lookup.
void read_vocabulary(SectionReader& file, Vocabulary& vocabulary) {
    const Offsets bytes_view = [&] {
        const auto [first, count] = file.view<std::uint8_t>(tag("TOKB"));
        return Offsets{first, count, 1};
    }();
    const std::vector<std::uint64_t> ends = file.take_offsets(tag("TOKE"));
    const char* bytes = reinterpret_cast<const char*>(bytes_view.bytes);
    std::uint64_t start = 0;
    std::string_view previous;
    for (std::size_t term = 0; term < ends.size(); ++term) {
        // Testing against `start` first keeps the length below from wrapping. An end equal to
        // `start` passes here as an empty token, which the order check then admits as the first
        // token alone, because nothing sorts before it.
        if (ends[term] < start || ends[term] > bytes_view.count) {
            throw FormatError("section 'TOKE': token " + std::to_string(term) + " ends outside the token bytes");
        }
        const std::string_view token(bytes + start, ends[term] - start);
        // The first token is exempt: `previous` is still empty then, and an empty first token
        // would not compare greater.
        if (term > 0 && !(previous < token)) {
            throw FormatError("section 'TOKB': token " + std::to_string(term) +
                              " does not follow the one before it in byte order");
        }
        previous = token;
        start = ends[term];
    }
    // This also catches a file with token bytes but no ends, where the loop does not run and
    // `start` is still 0.
    if (start != bytes_view.count) {
        throw FormatError("section 'TOKB' holds bytes after its last token");
    }
    // Strictly ascending, hence distinct.
    vocabulary.assign_distinct(std::string_view(bytes, bytes_view.count), ends);
}

// Chooses between two layouts that read_values tells apart by the terms section: no terms but some
// values means one value per term in file order, otherwise the two sections run in parallel. An
// empty vocabulary takes the second layout with both sections empty.
void write_values(SectionWriter& file, const TermValues& values, const TermOrder& order, const char (&terms_tag)[5],
                  const char (&values_tag)[5]) {
    const std::size_t vocabulary_size = order.model_term.size();
    std::vector<TermId> terms;
    std::vector<double> held;
    if (values.count() == vocabulary_size && vocabulary_size > 0) {
        // A value for every term: the terms go without saying.
        held.resize(vocabulary_size);
        // Each value goes straight to its file id, so this layout needs no sort, whatever order
        // for_each follows.
        values.for_each([&](TermId term, double value) { held[order.file_term[term]] = value; });
    } else {
        std::vector<std::pair<TermId, double>> pairs;
        pairs.reserve(values.count());
        values.for_each([&](TermId term, double value) { pairs.emplace_back(order.file_term[term], value); });
        // Translating the ids can break the order in which for_each gave them, and read_values
        // demands ascending terms.
        std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [term, value] : pairs) {
            terms.push_back(term);
            held.push_back(value);
        }
    }
    file.add(tag(terms_tag), terms);
    file.add(tag(values_tag), held);
}

TermValues read_values(SectionReader& file, std::size_t vocabulary_size, const char (&terms_tag)[5],
                       const char (&values_tag)[5]) {
    const auto terms = file.take<TermId>(tag(terms_tag));
    const auto held = file.take<double>(tag(values_tag));
    TermValues values;
    if (terms.empty() && !held.empty()) {
        expect_count(held, tag(values_tag), vocabulary_size);
        values.reserve(vocabulary_size);
        for (TermId term = 0; term < vocabulary_size; ++term) {
            values.set(term, held[term]);
        }
        return values;
    }
    expect_count(held, tag(values_tag), terms.size());
    expect_terms(terms, tag(terms_tag), vocabulary_size);
    expect_ascending(terms.data(), terms.data() + terms.size(), tag(terms_tag));
    values.reserve(terms.empty() ? 0 : std::size_t{terms.back()} + 1);
    for (std::size_t i = 0; i < terms.size(); ++i) {
        values.set(terms[i], held[i]);
    }
    return values;
}

// True only if there is a value for every term and each has the bits of its list's length, cast as
// df_of_postings casts it. That function can then rebuild the values from the lists. An empty set
// gives false.
bool df_follows_postings(const TermValues& df, const TermOrder& order, const DocumentTerms& freq) {
    if (df.count() != order.model_term.size() || df.count() == 0) {
        return false;
    }
    const PostingLists& lists = freq.lists();
    bool follows = true;
    df.for_each([&](TermId term, double value) {
        // for_each has no early exit here, so after the first mismatch the && merely skips the
        // remaining comparisons.
        follows = follows && bits_of(value) == bits_of(static_cast<double>(lists.end(term) - lists.begin(term)));
    });
    return follows;
}

// A term without postings gets an explicit 0, so each term below the limit has a value.
TermValues df_of_postings(const DocumentTerms& freq) {
    const PostingLists& lists = freq.lists();
    TermValues df;
    df.reserve(lists.term_limit());
    for (TermId term = 0; term < lists.term_limit(); ++term) {
        df.set(term, static_cast<double>(lists.end(term) - lists.begin(term)));
    }
    return df;
}

// ------------------------------------------------------------ freq

void write_term_lists(SectionWriter& file, const DocumentTerms& freq, const TermOrder& order) {
    const std::uint64_t document_count = freq.document_count();
    // Documents 0 to 2^32 - 1 fit 32 bits, so a count of exactly 2^32 is still allowed. The sum is
    // done in 64 bits, since in 32 it would wrap to zero.
    if (document_count > std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1) {
        throw std::length_error("freq holds more documents than a model file can number (2^32)");
    }
    const PostingLists& lists = freq.lists();
    file.add(tag("FRQN"), &document_count, 1);
    const std::size_t posting_count = lists.posting_count();
    if (posting_count * max_document_bytes <= std::numeric_limits<std::uint32_t>::max()) {
        // However the gaps fall, the starts fit 4 bytes, as add_offsets
        // would store them: they are written as the documents are, in one
        // pass, into room kept in front of them.
        const std::size_t starts_section = file.add_narrow_offsets_later(tag("FRQS"), order.model_term.size() + 1);
        std::uint8_t* const documents = file.begin_bytes(tag("FRQD"), posting_count * max_document_bytes);
        std::uint8_t* starts = file.narrow_offsets(starts_section);
        std::uint8_t* written = documents;
        const auto put_start = [&] {
            const auto start = static_cast<std::uint32_t>(written - documents);
            // `starts` is a byte pointer, and memcpy stores the four bytes without relying on its
            // alignment.
            std::memcpy(starts, &start, sizeof start);
            starts += sizeof start;
        };
        // One start before the loop and one after each term make one more start than terms: lists
        // of 3, 0 and 2 bytes give 0, 3, 3, 5. An empty list shows as two equal starts.
        put_start();
        for (TermId term : order.model_term) {
            written = put_documents(written, lists.begin(term), lists.end(term) - lists.begin(term));
            put_start();
        }
        file.end_bytes(written);
    } else {
        // Here 4 bytes may not hold every start, so the lists are walked twice: once to add up
        // their sizes, which also gives the exact room for the documents, and once to write them.
        std::vector<std::uint64_t> starts;
        starts.reserve(order.model_term.size() + 1);
        starts.push_back(0);
        for (TermId term : order.model_term) {
            starts.push_back(starts.back() + document_bytes(lists.begin(term), lists.end(term)));
        }
        file.add_offsets(tag("FRQS"), starts);
        std::uint8_t* written = file.begin_bytes(tag("FRQD"), starts.back());
        for (TermId term : order.model_term) {
            written = put_documents(written, lists.begin(term), lists.end(term) - lists.begin(term));
        }
        file.end_bytes(written);
    }
    // A count below 0x80 is its own one-byte varint: nearly always, every
    // count is, and each term's counts are copied as they lie.
    const std::uint8_t* small_counts = freq.counts_if_below(0x80);
    // Asks for the longest encoding of every count; end_bytes is then told where the counts really
    // end.
    std::uint8_t* written = file.begin_bytes(tag("FRQC"), posting_count * max_varint_bytes);
    // The counts have no starts of their own. They must follow the terms in the same order as the
    // documents, because the reader pairs the n-th count with the n-th posting.
    for (TermId term : order.model_term) {
        if (small_counts != nullptr) {
            // The counts in memory lie in the model's term order, one byte per posting, so a
            // list's own start and length also cut out its counts.
            const std::uint64_t first = lists.start(term);
            const std::uint64_t length = lists.start(term + 1) - first;
            std::memcpy(written, small_counts + first, length);
            written += length;
        } else {
            freq.for_each_posting(term,
                                  [&](std::uint32_t, std::uint64_t count) { written = put_varint(written, count); });
        }
    }
    file.end_bytes(written);
}

DocumentTerms read_term_lists(SectionReader& file, std::size_t vocabulary_size, std::uint64_t document_bound) {
    const std::uint64_t document_count = take_exactly<std::uint64_t>(file, tag("FRQN"), 1)[0];
    if (document_count > document_bound || document_count > std::uint64_t{1} << 32) {
        throw FormatError("section 'FRQN' claims " + std::to_string(document_count) +
                          " documents, more than the file's size and its lengths justify");
    }
    const Offsets starts = file.offsets(tag("FRQS"));
    const auto [documents, documents_size] = file.view<std::uint8_t>(tag("FRQD"));
    const auto [counts, counts_size] = file.view<std::uint8_t>(tag("FRQC"));
    expect_count(starts, tag("FRQS"), vocabulary_size + 1);
    expect_starts(starts, tag("FRQS"), documents_size);
    // Sized once, exactly: every posting is one number of 'FRQD'.
    UnfilledVector<std::uint32_t> decoded(varints_ending_in(documents, documents + documents_size));
    std::vector<std::uint64_t> list_starts(vocabulary_size + 1);
    std::uint32_t* written = decoded.data();
    const std::uint32_t* room_end = decoded.data() + decoded.size();
    for (TermId term = 0; term < vocabulary_size; ++term) {
        list_starts[term] = written - decoded.data();
        const GapResult result =
            get_documents(documents + starts[term], documents + starts[term + 1], document_count, written, room_end);
        if (result != GapResult::done) {
            throw_gap_error(result, tag("FRQD"), "term " + std::to_string(term), document_count);
        }
    }
    const std::size_t postings = written - decoded.data();
    list_starts[vocabulary_size] = postings;
    decoded.resize(postings);

    // Counts below 0x80 (nearly always all of them) are varints of one
    // byte that are their own count byte.
    SmallCounts held;
    if (counts_size != postings || !held.assign_if_below(counts, postings, 0x80)) {
        held.resize(postings);
        const std::uint8_t* at = counts;
        for (std::size_t posting = 0; posting < postings; ++posting) {
            std::uint64_t count;
            if (!get_varint(at, counts + counts_size, count)) {
                throw FormatError("section 'FRQC' holds fewer counts than there are postings");
            }
            held.set(posting, count);
        }
        if (at != counts + counts_size) {
            throw FormatError("section 'FRQC' holds more counts than there are postings");
        }
        held.sort_exceptions();
    }
    return DocumentTerms::from_lists(PostingLists(std::move(list_starts), std::move(decoded), std::move(held)),
                                     document_count);
}

// ------------------------------------------------------------ tf

namespace {

// Document weights are stored by class when there are at most this many.
constexpr std::size_t class_limit = 256;

// The view points into the weight table, which must stay unchanged as long as the plan is in use.
// The kind starts at 0 and is settled once the document weights are known.
struct PlannedColumn {
    TermId term;        // file term id
    TermId model_term;
    ColumnView view;
    std::uint8_t kind;
};

// The distinct weights of the documents, numbered in order of first sight
// until there are more than class_limit: open addressing over twice that
// many slots, as a lookup per document is the whole cost.
class WeightClasses {
public:
    // The class of `weight`, a new one if it is new.
    std::size_t class_of(double weight, std::vector<double>& class_weights) {
        // Weights are told apart by their bits and numbered by the size of class_weights, so the
        // same vector must be passed each time: 0.5, 0.7, 0.5 get the classes 0, 1, 0. The caller
        // stops once there are more than class_limit classes, so at most 257 of the 1024 slots
        // fill and every probe ends.
        const std::uint64_t bits = bits_of(weight);
        // Keeps the top 10 bits of the product, a slot from 0 to 1023. The top bits depend on all
        // bits of the weight, whereas the low bits of many doubles are zero.
        std::size_t slot = (bits * 0x9e3779b97f4a7c15u) >> (64 - slot_bits);
        while (classes_[slot] != empty && bits_[slot] != bits) {
            // The mask wraps slot 1023 to slot 0, which works because slot_count is a power of
            // two.
            slot = (slot + 1) & (slot_count - 1);
        }
        if (classes_[slot] == empty) {
            bits_[slot] = bits;
            classes_[slot] = static_cast<std::uint16_t>(class_weights.size());
            class_weights.push_back(weight);
        }
        return classes_[slot];
    }

private:
    static constexpr unsigned slot_bits = 10;
    static constexpr std::size_t slot_count = std::size_t{1} << slot_bits;
    static_assert(slot_count >= 2 * (class_limit + 1));
    // Class numbers end at 256, so this mark cannot be taken for one of them.
    static constexpr std::uint16_t empty = 0xffff;
    // Zero bits are also the weight 0.0, so whether a slot is free is read from classes_ and not
    // from here.
    std::uint64_t bits_[slot_count] = {};
    std::uint16_t classes_[slot_count];

public:
    WeightClasses() { std::fill(std::begin(classes_), std::end(classes_), empty); }
};

// The weights of the postings of a count other than 1 in a counts model's
// columns, by their document's weight (the one it has in the columns that
// share weights by document) and the count: a fit gives every such posting
// the weight its count and length give, so that one entry serves all the
// columns. A column tried and refused takes back what it added.
class CountWeights {
public:
    // Whether `weight` is the entry's (made with it if new).
    bool agrees(double document_weight, std::uint64_t count, double weight) {
        const Key key{bits_of(document_weight), count};
        const auto [found, inserted] = weights_.emplace(key, weight);
        if (inserted) {
            added_.push_back(key);
        }
        return bits_of(found->second) == bits_of(weight);
    }
    void keep_column() { added_.clear(); }
    void refuse_column() {
        for (const Key& key : added_) {
            weights_.erase(key);
        }
        added_.clear();
    }
    bool empty() const { return weights_.empty(); }
    // The entries ascending by document weight bits, then count.
    void write(SectionWriter& file) const {
        std::vector<double> document_weights;
        std::vector<std::uint64_t> counts;
        std::vector<double> weights;
        for (const auto& [key, weight] : weights_) {
            document_weights.push_back(bit_cast_double(key.first));
            counts.push_back(key.second);
            weights.push_back(weight);
        }
        file.add(tag("TFKB"), document_weights);
        file.add(tag("TFKN"), counts);
        file.add(tag("TFKW"), weights);
    }

private:
    using Key = std::pair<std::uint64_t, std::uint64_t>;
    static double bit_cast_double(std::uint64_t bits) {
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    std::map<Key, double> weights_;
    std::vector<Key> added_;
};

// Where each term's counts start in 'FRQC', in file term order.
std::vector<std::uint64_t> count_starts(const DocumentTerms& freq, const TermOrder& order) {
    std::vector<std::uint64_t> starts{0};
    starts.reserve(order.model_term.size() + 1);
    for (TermId term : order.model_term) {
        std::uint64_t bytes = 0;
        freq.for_each_posting(term, [&](std::uint32_t, std::uint64_t count) { bytes += varint_size(count); });
        starts.push_back(starts.back() + bytes);
    }
    return starts;
}

}  // namespace

void write_weight_table(SectionWriter& file, const WeightTable& tf, const TermOrder& order, const DocumentTerms& freq,
                        std::uint64_t doc_n, bool column_per_term, bool counts) {
    // In file term order: a term has at most one column.
    std::vector<PlannedColumn> columns;
    columns.reserve(tf.column_count());
    for (TermId term = 0; term < order.model_term.size(); ++term) {
        if (tf.contains(order.model_term[term])) {
            columns.push_back({term, order.model_term[term], tf.column(order.model_term[term]), 0});
        }
    }

    // A posting's weight is stored once per document when every posting of
    // its column carries the weight that the document carries in all such
    // columns (as after a fit, where it depends on the document's length
    // alone); other columns store a weight per posting. The columns that
    // share the table's weight per document agree by construction: only
    // their documents are marked. A column with weights of its own is
    // stored by document if its weights agree with those.
    // Under counts weighting, a column's postings of a count other than 1
    // weigh what CountWeights holds for their document and count, when it
    // holds their weights; the counts are then freq's.
    const auto shares_document_weights = [](const ColumnView& view) {
        return view.weights == nullptr && view.counted.codes == nullptr;
    };
    const double* shared_weights = nullptr;
    std::size_t marked_limit = 0;
    for (const PlannedColumn& column : columns) {
        const ColumnView& view = column.view;
        if (view.weights == nullptr && view.posting_count > 0) {
            shared_weights = view.document_weights;
            marked_limit = std::max<std::size_t>(marked_limit, std::size_t{view.documents[view.posting_count - 1]} + 1);
        }
    }
    // Columns with counts mark their documents with the weight they have
    // by document too. A byte per document, not a bit: every posting marks
    // one, and a byte is stored without reading it first.
    std::vector<std::uint8_t> assigned(marked_limit, false);
    for (const PlannedColumn& column : columns) {
        const ColumnView& view = column.view;
        if (view.weights == nullptr) {
            for (std::size_t i = 0; i < view.posting_count; ++i) {
                assigned[view.documents[i]] = true;
            }
        }
    }
    std::vector<double> by_document(marked_limit, 0.0);
    for (std::size_t document = 0; document < marked_limit; ++document) {
        if (assigned[document]) {
            by_document[document] = shared_weights[document];
        }
    }
    const PostingLists& lists = freq.lists();
    // First the postings of count 1, which give each document its weight;
    // then, with every document's weight known, the postings of other
    // counts. Judged while documents were still being given their weights,
    // they would be judged otherwise in a model read back from the file,
    // whose count-1 weights are shared by document from the start, and that
    // model would write other bytes than the one it was read from.
    struct Verdict {
        bool same_documents = false;
        bool counting = false;
        bool derived = true;
        bool counted = false;
    };
    std::vector<Verdict> verdicts(columns.size());
    for (std::size_t index = 0; index < columns.size(); ++index) {
        const PlannedColumn& column = columns[index];
        const ColumnView& view = column.view;
        Verdict& verdict = verdicts[index];
        const std::uint32_t* freq_documents = lists.begin(column.model_term);
        verdict.same_documents =
            static_cast<std::size_t>(lists.end(column.model_term) - freq_documents) == view.posting_count &&
            (view.documents == freq_documents ||
             std::equal(view.documents, view.documents + view.posting_count, freq_documents));
        verdict.counting = counts && verdict.same_documents;
        for (std::size_t i = 0; !shares_document_weights(view) && i < view.posting_count && verdict.derived; ++i) {
            const std::uint32_t document = view.documents[i];
            if (document >= by_document.size()) {
                by_document.resize(std::size_t{document} + 1, 0.0);
                assigned.resize(std::size_t{document} + 1, false);
            }
            if (verdict.counting && freq.count(column.model_term, i) != 1) {
                verdict.counted = true;
                continue;
            }
            const double weight = view.posting_weight(i);
            if (!assigned[document]) {
                assigned[document] = true;
                by_document[document] = weight;
            }
            verdict.derived = bits_of(by_document[document]) == bits_of(weight);
        }
    }
    bool any_exceptions = false;
    bool lengths_are_doc_n = true;
    bool one_fallback = true;
    bool any_kind = false;
    const double first_fallback = columns.empty() ? 0.0 : columns.front().view.fallback;
    CountWeights count_weights;
    for (std::size_t index = 0; index < columns.size(); ++index) {
        PlannedColumn& column = columns[index];
        const ColumnView& view = column.view;
        const bool same_documents = verdicts[index].same_documents;
        bool derived = verdicts[index].derived;
        const bool counted = verdicts[index].counted;
        for (std::size_t i = 0; counted && i < view.posting_count && derived; ++i) {
            const std::uint64_t count = freq.count(column.model_term, i);
            if (count != 1) {
                const std::uint32_t document = view.documents[i];
                derived = assigned[document] && count_weights.agrees(by_document[document], count, view.posting_weight(i));
            }
        }
        if (derived) {
            count_weights.keep_column();
        } else {
            count_weights.refuse_column();
        }
        column.kind = (derived ? (counted ? counted_weights : 0) : own_weights) | (same_documents ? 0 : own_documents);
        any_kind = any_kind || column.kind != 0;
        any_exceptions = any_exceptions || tf.exceptions_of(column.model_term) != WeightTable::no_exceptions;
        lengths_are_doc_n = lengths_are_doc_n && view.length == doc_n;
        one_fallback = one_fallback && bits_of(view.fallback) == bits_of(first_fallback);
    }

    std::vector<TermId> terms;
    std::vector<double> fallbacks;
    std::vector<std::uint64_t> lengths;
    std::vector<std::uint32_t> exception_index;
    std::vector<std::uint8_t> kinds;
    std::vector<std::uint64_t> document_starts{0};
    std::vector<std::uint8_t> documents;
    std::vector<std::uint64_t> weight_starts{0};
    std::vector<double> weights;
    for (const PlannedColumn& column : columns) {
        const ColumnView& view = column.view;
        if (!column_per_term) {
            terms.push_back(column.term);
        }
        if (!one_fallback || fallbacks.empty()) {
            fallbacks.push_back(view.fallback);
        }
        if (!lengths_are_doc_n) {
            lengths.push_back(view.length);
        }
        if (any_exceptions) {
            exception_index.push_back(tf.exceptions_of(column.model_term));
        }
        if (any_kind) {
            kinds.push_back(column.kind);
        }
        if (column.kind & own_documents) {
            put_documents(documents, view.documents, view.posting_count);
        }
        if (column.kind & own_weights) {
            for (std::size_t i = 0; i < view.posting_count; ++i) {
                weights.push_back(view.posting_weight(i));
            }
        }
        document_starts.push_back(documents.size());
        weight_starts.push_back(weights.size());
    }
    if (documents.empty()) {
        document_starts.clear();
    }
    if (weights.empty()) {
        weight_starts.clear();
    }

    // Document weights by class: a byte per document names one of few
    // distinct weights (a fit gives one per document length).
    std::vector<std::uint8_t> classes;
    std::vector<double> class_weights;
    WeightClasses distinct;
    classes.reserve(by_document.size());
    for (std::size_t document = 0; document < by_document.size() && class_weights.size() <= class_limit;
         ++document) {
        classes.push_back(assigned[document]
                              ? static_cast<std::uint8_t>(distinct.class_of(by_document[document], class_weights))
                              : 0);
    }
    if (class_weights.size() > class_limit || class_weights.empty()) {
        classes.clear();
        class_weights = std::move(by_document);
    }

    std::vector<std::uint64_t> list_starts{0};
    std::vector<std::uint32_t> list_documents;
    std::vector<double> list_weights;
    for (const DocumentWeights& list : tf.exception_lists()) {
        list_documents.insert(list_documents.end(), list.documents.begin(), list.documents.end());
        list_weights.insert(list_weights.end(), list.weights.begin(), list.weights.end());
        list_starts.push_back(list_documents.size());
    }
    file.add(tag("TFCT"), terms);
    file.add(tag("TFCF"), fallbacks);
    file.add(tag("TFCL"), lengths);
    file.add(tag("TFCE"), exception_index);
    file.add(tag("TFCK"), kinds);
    file.add_offsets(tag("TFOS"), document_starts);
    file.add(tag("TFOD"), documents);
    file.add_offsets(tag("TFCP"), weight_starts);
    file.add(tag("TFPW"), weights);
    file.add(tag("TFDC"), classes);
    file.add(tag("TFDW"), class_weights);
    file.add(tag("TFXS"), list_starts);
    file.add(tag("TFXD"), list_documents);
    file.add(tag("TFXW"), list_weights);
    if (counts) {
        file.add_offsets(tag("TFKS"), count_weights.empty() ? std::vector<std::uint64_t>{} : count_starts(freq, order));
        count_weights.write(file);
    }
}

WeightTable read_weight_table(SectionReader& file, const DocumentTerms& freq, std::size_t vocabulary_size,
                              std::uint64_t doc_n, bool column_per_term, bool counts) {
    const PostingLists& lists = freq.lists();
    const auto terms = file.take<TermId>(tag("TFCT"));
    const std::size_t columns = column_per_term ? vocabulary_size : terms.size();
    if (column_per_term) {
        expect_count(terms, tag("TFCT"), 0);
    }
    expect_terms(terms, tag("TFCT"), vocabulary_size);
    expect_ascending(terms.data(), terms.data() + terms.size(), tag("TFCT"));
    const auto fallbacks = file.take<double>(tag("TFCF"));
    if (fallbacks.size() != 1 && fallbacks.size() != columns) {
        expect_count(fallbacks, tag("TFCF"), columns);
    }
    const auto lengths = file.take<std::uint64_t>(tag("TFCL"));
    if (!lengths.empty()) {
        expect_count(lengths, tag("TFCL"), columns);
    }
    const auto exception_index = file.take<std::uint32_t>(tag("TFCE"));
    if (!exception_index.empty()) {
        expect_count(exception_index, tag("TFCE"), columns);
    }
    const auto kinds = file.take<std::uint8_t>(tag("TFCK"));
    if (!kinds.empty()) {
        expect_count(kinds, tag("TFCK"), columns);
    }
    const auto document_starts = take_optional_starts(file, tag("TFOS"), columns);
    const auto [documents, documents_size] = file.view<std::uint8_t>(tag("TFOD"));
    expect_starts(document_starts.empty() ? std::vector<std::uint64_t>{0} : document_starts, tag("TFOS"),
                  documents_size);
    const auto weight_starts = take_optional_starts(file, tag("TFCP"), columns);
    const auto weights = file.take<double>(tag("TFPW"));
    expect_starts(weight_starts.empty() ? std::vector<std::uint64_t>{0} : weight_starts, tag("TFCP"),
                  weights.size());
    const auto classes = file.take<std::uint8_t>(tag("TFDC"));
    auto class_weights = file.take<double>(tag("TFDW"));
    const auto list_starts = file.take<std::uint64_t>(tag("TFXS"));
    const auto list_documents = file.take<std::uint32_t>(tag("TFXD"));
    const auto list_weights = file.take<double>(tag("TFXW"));
    expect_starts(list_starts, tag("TFXS"), list_documents.size());
    expect_count(list_weights, tag("TFXW"), list_documents.size());
    const HeldCountTable held_count_table = counts ? read_count_table(file, freq, vocabulary_size) : HeldCountTable();
    const CountTable count_table = held_count_table.view();

    std::vector<double> by_document;
    if (classes.empty()) {
        by_document = std::move(class_weights);
    } else {
        by_document.resize(classes.size());
        for (std::size_t document = 0; document < classes.size(); ++document) {
            if (classes[document] >= class_weights.size()) {
                throw FormatError("section 'TFDC': document " + std::to_string(document) + " names weight class " +
                                  std::to_string(classes[document]) + " of " + std::to_string(class_weights.size()));
            }
            by_document[document] = class_weights[classes[document]];
        }
    }

    // Columns that take their term's freq list hold freq's own lists, unless
    // some column has documents of its own or a term with postings has no
    // column (the lists would then hold postings of no column).
    bool shares_lists = std::none_of(kinds.begin(), kinds.end(), [](std::uint8_t kind) { return kind & own_documents; });
    for (std::size_t term = 0, column = 0; term < vocabulary_size && shares_lists && !column_per_term; ++term) {
        const bool has_column = column < terms.size() && terms[column] == term;
        column += has_column ? 1 : 0;
        shares_lists = has_column || lists.begin(term) == lists.end(term);
    }

    WeightTable::Builder built;
    add_exception_lists(built, list_starts, list_documents, list_weights);
    const std::size_t list_count = list_starts.size() - 1;
    built.reserve_postings(shares_lists ? 0 : lists.posting_count(), weights.size());
    if (shares_lists) {
        built.use_postings(freq.shared_lists());
    }
    const std::size_t document_weight_count = by_document.size();
    // The weights of the count table by distinct document weight and count
    // (below SmallCounts::escaped), each looked up at its first posting.
    std::vector<std::uint32_t> distinct_of_document;
    struct KnownWeights {
        std::vector<double> weights;
        std::vector<bool> known;
    };
    std::vector<KnownWeights> known_of_distinct;
    if (count_table.size() != 0) {
        distinct_of_document = distinct_weight_of_documents(by_document);
        built.count_by_length_class(distinct_of_document);
        // Numbered from 0 in order of first sight.
        known_of_distinct.resize(distinct_of_document.empty()
                                     ? 0
                                     : *std::max_element(distinct_of_document.begin(), distinct_of_document.end()) + 1);
    }
    const auto counted_weight = [&](std::uint32_t document, std::uint64_t count) {
        if (count >= SmallCounts::escaped) {
            return count_table.weight(by_document[document], count, document);
        }
        KnownWeights& known = known_of_distinct[distinct_of_document[document]];
        if (count >= known.known.size()) {
            known.weights.resize(count + 1);
            known.known.resize(count + 1);
        }
        if (!known.known[count]) {
            known.weights[count] = count_table.weight(by_document[document], count, document);
            known.known[count] = true;
        }
        return known.weights[count];
    };
    // The columns that hold freq's own lists take their codes from its
    // count bytes. A pass over their postings marks, without a branch on
    // the count, which class and count byte occur (a bit each, in a class
    // number of 16 bits where one fits, so that the read per posting stays
    // in cache); each pair met then gets its weight once. Only the
    // postings of a count no code names are listed one by one.
    std::vector<std::uint64_t> met(shares_lists ? known_of_distinct.size() * 4 : 0, 0);
    std::vector<std::uint16_t> narrow_class;
    if (shares_lists && known_of_distinct.size() <= 0x10000) {
        narrow_class.assign(distinct_of_document.begin(), distinct_of_document.end());
    }
    std::vector<TermId> counted_terms;
    const auto mark_counts = [&](const auto& class_of, TermId term) {
        const std::uint8_t* count_bytes = lists.counts().bytes() + lists.start(term);
        const std::uint32_t* documents = lists.begin(term);
        const std::uint64_t postings = lists.end(term) - documents;
        for (std::uint64_t position = 0; position < postings; ++position) {
            const std::uint8_t byte = count_bytes[position];
            const std::uint64_t bit = std::uint64_t{class_of[documents[position]]} * 256 + byte;
            met[bit / 64] |= std::uint64_t{1} << (bit % 64);
            if (!CountedWeights::codes_count(byte) && byte != CountedWeights::shared) {
                const std::uint32_t document = documents[position];
                const std::uint64_t count = freq.count(term, position);
                built.list_count(position, count_table.weight(by_document[document], count, document));
            }
        }
    };
    const auto add_counts_by_bytes = [&](TermId term) {
        built.count_by_bytes();
        counted_terms.push_back(term);
        if (!narrow_class.empty()) {
            mark_counts(narrow_class, term);
        } else {
            mark_counts(distinct_of_document, term);
        }
    };
    // Names the first posting, in column order, of a class and count byte
    // that the table has no weight for.
    const auto refuse_missing_weight = [&](std::uint32_t length_class, std::uint8_t byte) {
        for (TermId term : counted_terms) {
            const std::uint8_t* count_bytes = lists.counts().bytes() + lists.start(term);
            for (const std::uint32_t* document = lists.begin(term); document != lists.end(term); ++document) {
                if (distinct_of_document[*document] == length_class && count_bytes[document - lists.begin(term)] == byte) {
                    count_table.weight(by_document[*document], byte, *document);
                }
            }
        }
        throw std::logic_error("a count without its weight was met at no posting");
    };
    const auto weigh_met_counts = [&]() {
        std::vector<double> weight_of_class(known_of_distinct.size());
        for (std::size_t document = 0; document < distinct_of_document.size(); ++document) {
            weight_of_class[distinct_of_document[document]] = by_document[document];
        }
        for (std::uint32_t length_class = 0; length_class < weight_of_class.size(); ++length_class) {
            for (std::uint32_t byte = CountedWeights::first_code; byte < CountedWeights::listed; ++byte) {
                const std::uint64_t bit = std::uint64_t{length_class} * 256 + byte;
                if ((met[bit / 64] & (std::uint64_t{1} << (bit % 64))) == 0) {
                    continue;
                }
                const double* weight = count_table.find(weight_of_class[length_class], byte);
                if (weight == nullptr) {
                    refuse_missing_weight(length_class, static_cast<std::uint8_t>(byte));
                }
                built.give_count_weight(length_class, static_cast<std::uint8_t>(byte), *weight);
            }
        }
    };
    std::vector<std::uint32_t> own;
    for (std::size_t column = 0; column < columns; ++column) {
        // Built only for an error: a column is read per term.
        const auto which = [column] { return "column " + std::to_string(column); };
        const TermId term = column_per_term ? static_cast<TermId>(column) : terms[column];
        const std::uint64_t length = lengths.empty() ? doc_n : lengths[column];
        if (length > std::numeric_limits<std::uint32_t>::max()) {
            throw FormatError("section 'TFCL': " + which() + " describes " + std::to_string(length) +
                              " documents, more than can be indexed");
        }
        const std::uint32_t exceptions = exception_index.empty() ? WeightTable::no_exceptions : exception_index[column];
        if (exceptions != WeightTable::no_exceptions && exceptions >= list_count) {
            throw FormatError("section 'TFCE': " + which() + " names exception list " + std::to_string(exceptions) +
                              " of " + std::to_string(list_count));
        }
        const std::uint8_t kind = kinds.empty() ? 0 : kinds[column];
        if ((kind & ~(own_weights | own_documents | counted_weights)) != 0 ||
            ((kind & counted_weights) && (kind != counted_weights || count_table.size() == 0))) {
            throw FormatError("section 'TFCK': " + which() + " has the unknown kind " + std::to_string(kind));
        }
        const std::uint32_t* begin;
        const std::uint32_t* end;
        if (kind & own_documents) {
            if (document_starts.empty()) {
                throw FormatError("section 'TFOS' is empty, yet " + which() + " has documents of its own");
            }
            own.clear();
            const GapResult result = get_documents(documents + document_starts[column],
                                                   documents + document_starts[column + 1], length, own);
            if (result != GapResult::done) {
                throw_gap_error(result, tag("TFOD"), which(), length);
            }
            begin = own.data();
            end = own.data() + own.size();
        } else {
            if (!document_starts.empty() && document_starts[column] != document_starts[column + 1]) {
                throw FormatError("section 'TFOS' gives documents to " + which() + ", which has none of its own");
            }
            begin = lists.begin(term);
            end = lists.end(term);
            if (begin != end && end[-1] >= length) {
                throw FormatError("section 'FRQD': " + which() + " lists document " + std::to_string(end[-1]) +
                                  " beyond its length " + std::to_string(length));
            }
        }
        const std::uint64_t own_count = (kind & own_weights) ? end - begin : 0;
        const std::uint64_t weights_first = weight_starts.empty() ? 0 : weight_starts[column];
        if ((weight_starts.empty() && own_count != 0) ||
            (!weight_starts.empty() && weight_starts[column + 1] - weights_first != own_count)) {
            throw FormatError("section 'TFCP': the weights of " + which() + " are not one per posting");
        }
        const double fallback = fallbacks.size() == 1 ? fallbacks[0] : fallbacks[column];
        const bool shared = (kind & own_weights) == 0;
        built.begin_column(term, fallback, length, exceptions, shared);
        if (shared) {
            if (begin != end && end[-1] >= document_weight_count) {
                throw FormatError("section 'TFDW' holds no weight for document " + std::to_string(end[-1]));
            }
            for (const std::uint32_t* document = begin; document != end && !shares_lists; ++document) {
                built.add_document(*document);
            }
            // A count byte below SmallCounts::escaped is the count itself.
            const std::uint8_t* count_bytes = lists.counts().bytes() + lists.start(term);
            if ((kind & counted_weights) && shares_lists) {
                add_counts_by_bytes(term);
                continue;
            }
            for (std::uint64_t position = 0; (kind & counted_weights) && begin + position != end; ++position) {
                if (count_bytes[position] != 1) {
                    const std::uint64_t count = count_bytes[position] != SmallCounts::escaped
                                                    ? count_bytes[position]
                                                    : freq.count(term, position);
                    built.add_count(position, begin[position], count, counted_weight(begin[position], count));
                }
            }
        } else {
            for (std::size_t i = 0; begin + i != end; ++i) {
                if (shares_lists) {
                    built.add_weight(weights[weights_first + i]);
                } else {
                    built.add_posting(begin[i], weights[weights_first + i]);
                }
            }
        }
    }
    if (!counted_terms.empty()) {
        weigh_met_counts();
    }
    built.share_document_weights(std::move(by_document));
    WeightTable tf;
    tf.replace_columns(std::move(built));
    return tf;
}

}  // namespace gap_coded
}  // namespace quillrank
