// libFuzzer harness: the mapped model reader (quillrank.load(path,
// mmap=True)). Each input, as it is and with its checksums made right, is
// written to an in-memory file and mapped; every column the mapped tables
// hold is read, every query entry point runs, and the model is then loaded
// whole from its mapping. When a full read of the same bytes accepts them,
// the mapped model must accept them too and answer exactly as the loaded
// one, before and after it loads itself from its mapping.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "files/ModelCodec.h"
#include "fuzz/ModelChecks.h"

using namespace quillrank;
using namespace quillrank::fuzzing;

namespace {

// Tokens of the seed models (fuzz/make_seeds.py), for queries of files
// whose tokens only a full read could list.
std::vector<std::string> seed_tokens() {
    std::vector<std::string> tokens;
    for (int i = 0; i < 12; ++i) {
        tokens.push_back("t" + std::to_string(i));
    }
    return tokens;
}

// The path of an in-memory file holding `data`; one file, rewritten for each input.
std::string in_memory_file(const std::uint8_t* data, std::size_t size) {
    static const int descriptor = memfd_create("quillrank-fuzz-mapped", MFD_CLOEXEC);
    if (descriptor < 0 || ftruncate(descriptor, 0) != 0) {
        fail("cannot make the in-memory file");
    }
    std::size_t written = 0;
    while (written < size) {
        const ssize_t done = pwrite(descriptor, data + written, size - written, static_cast<off_t>(written));
        if (done <= 0) {
            fail("cannot write the in-memory file");
        }
        written += static_cast<std::size_t>(done);
    }
    return "/proc/self/fd/" + std::to_string(descriptor);
}

void expect_same_answers(const Base& mapped, const Base& loaded, const std::vector<std::string>& tokens) {
    const Queries queries{tokens, {tokens.empty() ? std::string() : tokens.front()}};
    ScoreVectors from_mapped;
    ScoreVectors from_loaded;
    const bool mapped_done = answered_or_refused("mapped get_scores", [&] {
        const auto guard = mapped.reading();
        from_mapped = mapped.get_scores(queries);
    });
    if (!answered_or_refused("loaded get_scores", [&] { from_loaded = loaded.get_scores(queries); })) {
        return;
    }
    if (!mapped_done) {
        fail("a mapped model refused a query that the same bytes loaded whole answer");
    }
    for (std::size_t query = 0; query < queries.size(); ++query) {
        if (!same_scores(from_mapped[query].data(), from_loaded[query].data(), loaded.doc_n)) {
            fail("query " + std::to_string(query) + ": the mapped model's scores differ from the loaded model's");
        }
    }
}

void read_mapped(const std::uint8_t* data, std::size_t size) {
    std::unique_ptr<Base> loaded;
    const bool loads = refused_or_done("decode", [&] { loaded = ModelCodec::decode(data, size); });
    const std::vector<std::string> tokens = loads ? tokens_of(*loaded) : seed_tokens();

    const std::string path = in_memory_file(data, size);
    std::unique_ptr<Base> mapped;
    if (!refused_or_done("map", [&] { mapped = load_model_file(path, true); })) {
        if (loads) {
            fail("the mapped reader refused bytes that a full read accepts");
        }
        return;
    }
    if (const PendingTables* tables = mapped->pending_tables()) {
        read_every_column(*tables, tables->term_limit());
    }
    query_everything(*mapped, tokens);
    if (loads) {
        expect_same_answers(*mapped, *loaded, tokens);
    }
    // Any use beyond a query loads the whole file from its mapping, which
    // must then answer as the same bytes read whole (whose queries the
    // compact reader harness checks in full).
    if (!refused_or_done("loading a mapped model", [&] { mapped->writing(); })) {
        if (loads) {
            fail("loading from the mapping refused bytes that a full read accepts");
        }
        return;
    }
    if (loads) {
        expect_same_answers(*mapped, *loaded, tokens);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    read_as_given_and_signed(data, size, read_mapped);
    return 0;
}
