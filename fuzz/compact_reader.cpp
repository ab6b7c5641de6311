// libFuzzer harness: the compact model file reader, reading whole files
// from bytes (what quillrank.load and unpickling do). Each input is read as
// it is and again with its checksums made right, so that mutations reach
// the checks of every table; a model that loads must answer every query
// entry point consistently and come back from its own bytes unchanged.
#include <cstdint>
#include <memory>

#include "files/ModelCodec.h"
#include "fuzz/ModelChecks.h"

using namespace quillrank;
using namespace quillrank::fuzzing;

namespace {

void read_whole(const std::uint8_t* data, std::size_t size) {
    std::unique_ptr<Base> model;
    if (!refused_or_done("decode", [&] { model = ModelCodec::decode(data, size); })) {
        return;
    }
    check_round_trip(*model);
    query_everything(*model, tokens_of(*model));
    // Reloading an existing model of the class replaces its tables.
    done_or_out_of_memory("reload", [&] { ModelCodec::reload(*model, data, size); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    read_as_given_and_signed(data, size, read_whole);
    return 0;
}
