/*
 * Turns a missing fit state into a std::invalid_argument before an update can touch the model's
 * tables.
 */
#include "model/Updates.h"

#include <stdexcept>
#include <string>

namespace quillrank {

// `operation` begins the message, so it must be a non-null string; "add" gives "add needs the
// statistics of a fit...".
void require_statistics(FitState state, const char* operation) {
    if (state == FitState::none) {
        throw std::invalid_argument(
            std::string(operation) +
            " needs the statistics of a fit, and this model holds none it can trust: it was not fitted by "
            "set_model, or its tables were assigned or init was called since, or its model file holds no freq "
            "that matches its dl and df");
    }
}

}  // namespace quillrank
