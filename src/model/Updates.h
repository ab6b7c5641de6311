#pragma once

#include <tuple>
#include <utility>

namespace quillrank {

// What an update (add, delete) of a model can rely on: nothing, or
// statistics that describe a corpus (after a fit or an update, or loaded
// from a file that holds them consistently).
enum class FitState { none, statistics };

// Refuses `operation` on a model whose statistics cannot be trusted.
void require_statistics(FitState state, const char* operation);

// The transaction of an update: `tables` are moved aside and left empty,
// then `change` fills them; if it fails, they are moved back, which cannot
// fail, so the model is left as it was.
template <class Change, class... Tables>
void all_or_nothing(Change change, Tables&... tables) {
    std::tuple<Tables...> held(std::move(tables)...);
    try {
        ((tables = Tables()), ...);
        change();
    } catch (...) {
        std::tie(tables...) = std::move(held);
        throw;
    }
}

}  // namespace quillrank
