// libFuzzer harness: what a corpus becomes in the core once the binding has
// read it from Python values (that reading needs the Python C API and is
// left to bench/fuzz_files.py): the tokens' bytes interned into a corpus,
// a fit of every class, updates, and queries.
//
// An input is two bytes choosing the class (with its weighting and IDF
// formula) and its parameters, then lines:
//   "+tokens"  a document added by `add` after the fit
//   "-bytes"   a delete, each byte a document index
//   "?tokens"  a query
//   other      a document of the fitted corpus
// Tokens are separated by spaces (empty tokens too); a BM25F document's
// fields by tabs (two fields). A fit must succeed; its statistics must
// describe the corpus; its answers must agree with the dense scores; an
// update must leave exactly the model a fit of the resulting corpus gives
// (the same compact bytes), or fail as the rules say and change nothing.
#include <cstring>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "files/ModelCodec.h"
#include "fuzz/ModelChecks.h"
#include "fuzz/ModelFits.h"
#include "model/BM25F.h"

using namespace quillrank;
using namespace quillrank::fuzzing;

namespace {

constexpr std::size_t field_count = 2;

using Tokens = std::vector<std::string_view>;
// A document: its tokens per field (one field but for BM25F).
using Fields = std::vector<Tokens>;

struct Input {
    ModelChoice choice;
    std::vector<Fields> documents;
    std::vector<Fields> added;
    std::vector<std::vector<std::int64_t>> deletes;
    Queries queries;
};

Fields fields_of(std::string_view line, bool field_model) {
    Fields fields;
    if (!field_model) {
        fields.push_back(split(line, ' '));
        return fields;
    }
    Tokens texts = split(line, '\t');
    texts.resize(field_count);
    for (std::string_view text : texts) {
        fields.push_back(text.empty() ? Tokens{} : split(text, ' '));
    }
    return fields;
}

Input parse(const std::uint8_t* data, std::size_t size) {
    Input input;
    if (size < 2) {
        return input;
    }
    input.choice = model_choice_of(data[0], data[1]);
    const bool field_model = input.choice.has_fields();
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
    for (std::string_view line : split(text, '\n')) {
        if (!line.empty() && line[0] == '+') {
            input.added.push_back(fields_of(line.substr(1), field_model));
        } else if (!line.empty() && line[0] == '-') {
            std::vector<std::int64_t> indices;
            for (unsigned char index : line.substr(1)) {
                indices.push_back(index);
            }
            input.deletes.push_back(std::move(indices));
        } else if (!line.empty() && line[0] == '?') {
            Document query;
            for (std::string_view token : split(line.substr(1), ' ')) {
                query.emplace_back(token);
            }
            input.queries.push_back(std::move(query));
        } else {
            input.documents.push_back(fields_of(line, field_model));
        }
    }
    return input;
}

// The corpus of each field, read as the binding reads one: every token's
// bytes in one run, interned on the way.
FieldCorpus corpora_of(const std::vector<Fields>& documents, std::size_t fields) {
    FieldCorpus corpora(fields);
    for (std::size_t field = 0; field < fields; ++field) {
        std::vector<TokenBytes> views;
        std::vector<std::uint64_t> lengths;
        for (const Fields& document : documents) {
            for (std::string_view token : document[field]) {
                views.emplace_back().set(token.data(), token.size());
            }
            lengths.push_back(document[field].size());
        }
        corpora[field].reserve(documents.size(), views.size());
        corpora[field].add_documents(views.data(), views.size(), lengths);
    }
    return corpora;
}

std::unique_ptr<Base> fitted(const Input& input, const std::vector<Fields>& documents) {
    return fitted(input.choice, corpora_of(documents, input.choice.field_count()));
}

// Changes run under the model's write lock, as the binding runs them: the
// lock also drops the bounds that queries cached.
void add_to(Base& model, const ModelChoice& choice, const std::vector<Fields>& documents) {
    const FieldCorpus corpora = corpora_of(documents, choice.field_count());
    const auto guard = model.writing();
    if (choice.has_fields()) {
        static_cast<BM25F&>(model).add(corpora);
    } else {
        model.add(corpora.front());
    }
}

void check_statistics(const Base& model, const std::vector<Fields>& documents, bool field_model) {
    if (model.doc_n != documents.size() || model.dl.size() != (field_model ? model.dl.size() : documents.size())) {
        fail("a fit of " + std::to_string(documents.size()) + " documents holds doc_n " + std::to_string(model.doc_n));
    }
    for (std::size_t document = 0; !field_model && document < documents.size(); ++document) {
        if (model.dl[document] != documents[document][0].size()) {
            fail("document " + std::to_string(document) + " has dl " + std::to_string(model.dl[document]) +
                 ", not its " + std::to_string(documents[document][0].size()) + " tokens");
        }
    }
}

std::vector<std::string> query_tokens(const Input& input) {
    std::set<std::string> tokens;
    for (const Document& query : input.queries) {
        tokens.insert(query.begin(), query.end());
    }
    for (const Fields& document : input.documents) {
        for (const Tokens& field : document) {
            tokens.insert(field.begin(), field.end());
        }
    }
    std::vector<std::string> chosen(tokens.begin(), tokens.end());
    chosen.resize(std::min<std::size_t>(chosen.size(), 64));
    return chosen;
}

void expect_fit_of(const Base& model, const Input& input, const std::vector<Fields>& documents, const char* update) {
    std::unique_ptr<Base> expected;
    if (!done_or_out_of_memory("fit", [&] { expected = fitted(input, documents); })) {
        return;
    }
    if (const char* table = first_difference(model, *expected)) {
        fail(std::string(update) + " left a model whose " + table + " differs from the fit of the resulting corpus");
    }
}

// A delete of `indices` out of range or listed twice must fail with
// std::out_of_range and leave the model as it was.
bool valid_delete(const std::vector<std::int64_t>& indices, std::uint64_t doc_n) {
    std::set<std::int64_t> seen;
    for (std::int64_t index : indices) {
        if (static_cast<std::uint64_t>(index) >= doc_n || !seen.insert(index).second) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Input input = parse(data, size);
    if (size < 2) {
        return 0;
    }
    const bool field_model = input.choice.has_fields();
    std::unique_ptr<Base> model;
    if (!done_or_out_of_memory("fit", [&] { model = fitted(input, input.documents); })) {
        return 0;
    }
    check_statistics(*model, input.documents, field_model);
    check_round_trip(*model);
    query_everything(*model, query_tokens(input), input.queries);

    std::vector<Fields> documents = input.documents;
    if (!input.added.empty()) {
        if (!done_or_out_of_memory("add", [&] { add_to(*model, input.choice, input.added); })) {
            return 0;
        }
        documents.insert(documents.end(), input.added.begin(), input.added.end());
        expect_fit_of(*model, input, documents, "add");
    }
    for (const std::vector<std::int64_t>& indices : input.deletes) {
        if (!valid_delete(indices, model->doc_n)) {
            const std::vector<std::uint8_t> before = compact_bytes(*model);
            try {
                const auto guard = model->writing();
                model->delete_documents(indices);
                fail("a delete of an index out of range or listed twice succeeded");
            } catch (const std::out_of_range&) {
            }
            if (compact_bytes(*model) != before) {
                fail("a refused delete changed the model");
            }
            continue;
        }
        if (!done_or_out_of_memory("delete", [&] {
                const auto guard = model->writing();
                model->delete_documents(indices);
            })) {
            return 0;
        }
        std::vector<Fields> kept;
        const std::set<std::int64_t> removed(indices.begin(), indices.end());
        for (std::size_t document = 0; document < documents.size(); ++document) {
            if (removed.count(static_cast<std::int64_t>(document)) == 0) {
                kept.push_back(documents[document]);
            }
        }
        documents = std::move(kept);
        expect_fit_of(*model, input, documents, "delete");
    }
    if (!input.added.empty() || !input.deletes.empty()) {
        query_everything(*model, query_tokens(input), input.queries);
    }
    return 0;
}
