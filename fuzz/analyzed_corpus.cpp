// libFuzzer harness: raw text analysed into a corpus on several threads
// and fitted, as quillrank.Index fits it.
//
// An input is four bytes, then text:
//   byte 0  the analyzer: its language (or none: no stemming), stopwords,
//           accent folding, length bounds that bind
//   byte 1  the model class with its weighting and IDF formula
//   byte 2  the parameters
//   byte 3  the thread count (2 to 5), lowercasing, more length bounds
// The text is cut into batches at each '\x1d' and into texts at each '\n';
// a BM25F document's fields are cut at '\t' (two fields).
//
// Each field's texts are added to an AnalyzedCorpus on one thread batch by
// batch, on several threads in one batch, and on several threads batch by
// batch. Every such corpus must hold, token for token and id for id, the
// tokens of Analyzer::analyze on the general path (no shortcut) interned in
// order; the fit of each must hold the tables, bit for bit, of a fit of
// those token lists; and a model fitted on the first batch to which the
// other batches are added must hold them too.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/AnalyzedCorpus.h"
#include "analysis/Analyzer.h"
#include "analysis/Stemmer.h"
#include "fuzz/ModelChecks.h"
#include "fuzz/ModelFits.h"
#include "storage/Vocabulary.h"

using namespace quillrank;
using namespace quillrank::fuzzing;

namespace {

constexpr char batch_separator = '\x1d';
constexpr std::size_t header_size = 4;

using Texts = std::vector<std::string_view>;
using TokenLists = std::vector<std::vector<std::string>>;

// The texts of each field and where each batch starts among them.
struct Input {
    AnalyzerSettings analysis;
    ModelChoice choice;
    std::uint64_t threads = 2;
    std::vector<Texts> fields;
    std::vector<std::size_t> batch_starts;  // ends with the text count
};

AnalyzerSettings analysis_of(std::uint8_t choice, std::uint8_t more) {
    static const std::vector<std::string> languages = Stemmer::languages();
    AnalyzerSettings settings;
    const std::size_t language = (choice & 31) % (languages.size() + 1);
    settings.stem = language < languages.size();
    settings.language = settings.stem ? languages[language] : "english";
    if ((choice & 32) != 0) {
        settings.stopwords = {"the", "a", "of", "Straße", "café", "και", "и"};
    }
    settings.fold_accents = (choice & 64) != 0;
    settings.lowercase = (more & 4) == 0;
    static constexpr std::size_t bounds[4][2] = {{1, 64}, {2, 6}, {1, 1}, {3, Analyzer::longest_word}};
    const std::size_t bound = (choice & 128) != 0 ? 1 : (more >> 3) & 3;
    settings.min_length = bounds[bound][0];
    settings.max_length = bounds[bound][1];
    return settings;
}

Input parse(const std::uint8_t* data, std::size_t size) {
    Input input;
    input.analysis = analysis_of(data[0], data[3]);
    input.choice = model_choice_of(data[1], data[2]);
    input.threads = 2 + (data[3] & 3);
    input.fields.resize(input.choice.field_count());
    const std::string_view text(reinterpret_cast<const char*>(data + header_size), size - header_size);
    for (std::string_view batch : split(text, batch_separator)) {
        input.batch_starts.push_back(input.fields.front().size());
        for (std::string_view line : split(batch, '\n')) {
            std::vector<std::string_view> texts =
                input.choice.has_fields() ? split(line, '\t') : std::vector<std::string_view>{line};
            texts.resize(input.fields.size());
            for (std::size_t field = 0; field < input.fields.size(); ++field) {
                input.fields[field].push_back(texts[field]);
            }
        }
    }
    input.batch_starts.push_back(input.fields.front().size());
    return input;
}

Texts texts_between(const Texts& texts, std::size_t first, std::size_t last) {
    return Texts(texts.begin() + static_cast<std::ptrdiff_t>(first), texts.begin() + static_cast<std::ptrdiff_t>(last));
}

// How a corpus is built: its thread count and whether the batches are
// added as cut or as one.
struct Building {
    const char* name;
    bool several_threads;
    bool batches_as_cut;
};

constexpr Building buildings[] = {
    {"one thread, batch by batch", false, true},
    {"several threads, one batch", true, false},
    {"several threads, batch by batch", true, true},
};

// Batches [first_batch, last_batch) of `texts` added to `corpus` as `building` says.
void add_batches(AnalyzedCorpus& corpus, const Input& input, const Texts& texts, const Building& building,
                 std::size_t first_batch, std::size_t last_batch) {
    const std::uint64_t threads = building.several_threads ? input.threads : 1;
    if (!building.batches_as_cut) {
        corpus.add(texts_between(texts, input.batch_starts[first_batch], input.batch_starts[last_batch]), threads);
        return;
    }
    for (std::size_t batch = first_batch; batch < last_batch; ++batch) {
        corpus.add(texts_between(texts, input.batch_starts[batch], input.batch_starts[batch + 1]), threads);
    }
}

// The corpus must hold the tokens, and the ids that interning them one by
// one in order gives.
void expect_tokens(const Corpus& corpus, const TokenLists& expected, const char* building) {
    const std::string where = std::string(" (") + building + ")";
    if (corpus.size() != expected.size()) {
        fail("a corpus of " + std::to_string(expected.size()) + " texts holds " + std::to_string(corpus.size()) +
             " documents" + where);
    }
    Vocabulary interned;
    for (std::size_t document = 0; document < expected.size(); ++document) {
        const std::vector<std::string>& tokens = expected[document];
        if (corpus.document_length(document) != tokens.size()) {
            fail("document " + std::to_string(document) + " holds " +
                 std::to_string(corpus.document_length(document)) + " tokens, not " +
                 std::to_string(tokens.size()) + where);
        }
        std::size_t position = 0;
        corpus.for_each_term(document, [&](TermId id) {
            const std::string& token = tokens[position++];
            if (corpus.vocabulary().token(id) != token) {
                fail("document " + std::to_string(document) + " holds '" +
                     std::string(corpus.vocabulary().token(id)) + "' where the analyzer gives '" + token + "'" +
                     where);
            }
            if (id != interned.intern(token)) {
                fail("token '" + token + "' has an id that interning in order does not give" + where);
            }
        });
    }
}

// The corpus of token lists, read as the binding reads a Python one.
Corpus corpus_of(const TokenLists& documents) {
    std::vector<TokenBytes> views;
    std::vector<std::uint64_t> lengths;
    for (const std::vector<std::string>& tokens : documents) {
        for (const std::string& token : tokens) {
            views.emplace_back().set(token.data(), token.size());
        }
        lengths.push_back(tokens.size());
    }
    Corpus corpus;
    corpus.add_documents(views.data(), views.size(), lengths);
    return corpus;
}

void expect_same_tables(const Base& model, const Base& expected, const std::string& how) {
    if (const char* table = first_difference(model, expected)) {
        fail(how + " gives a model whose " + table + " differs from the fit of the analyzer's token lists");
    }
}

// Fits on the first batch, then adds the others, each field analysed on
// several threads.
std::unique_ptr<Base> fitted_then_added(const Input& input, const Analyzer& analyzer) {
    const std::size_t batch_count = input.batch_starts.size() - 1;
    FieldCorpus first;
    FieldCorpus rest;
    for (const Texts& texts : input.fields) {
        AnalyzedCorpus head(analyzer);
        add_batches(head, input, texts, buildings[2], 0, 1);
        first.push_back(head.take());
        AnalyzedCorpus tail(analyzer);
        add_batches(tail, input, texts, buildings[2], 1, batch_count);
        rest.push_back(tail.take());
    }
    std::unique_ptr<Base> model = fitted(input.choice, first);
    const auto guard = model->writing();
    if (input.choice.has_fields()) {
        static_cast<BM25F&>(*model).add(rest);
    } else {
        model->add(rest.front());
    }
    return model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < header_size) {
        return 0;
    }
    const Input input = parse(data, size);
    const Analyzer analyzer(input.analysis);

    std::vector<TokenLists> expected_tokens;
    FieldCorpus expected_corpora;
    for (const Texts& texts : input.fields) {
        expected_tokens.push_back(analyzer.analyze(texts, 1, AnalysisPath::general));
        expected_corpora.push_back(corpus_of(expected_tokens.back()));
    }
    std::unique_ptr<Base> expected;
    if (!done_or_out_of_memory("fit of the token lists", [&] { expected = fitted(input.choice, expected_corpora); })) {
        return 0;
    }

    for (const Building& building : buildings) {
        FieldCorpus corpora;
        for (std::size_t field = 0; field < input.fields.size(); ++field) {
            AnalyzedCorpus corpus(analyzer);
            add_batches(corpus, input, input.fields[field], building, 0, input.batch_starts.size() - 1);
            expect_tokens(corpus.corpus(), expected_tokens[field], building.name);
            corpora.push_back(corpus.take());
        }
        std::unique_ptr<Base> model;
        if (!done_or_out_of_memory("fit of an analysed corpus", [&] { model = fitted(input.choice, corpora); })) {
            return 0;
        }
        expect_same_tables(*model, *expected, std::string("a fit of the corpus built ") + building.name);
    }

    if (input.batch_starts.size() > 2) {
        std::unique_ptr<Base> model;
        if (!done_or_out_of_memory("fit and add", [&] { model = fitted_then_added(input, analyzer); })) {
            return 0;
        }
        expect_same_tables(*model, *expected, "a fit of the first batch with the others added");
    }
    return 0;
}
