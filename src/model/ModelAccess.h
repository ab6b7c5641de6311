#pragma once

#include <mutex>
#include <shared_mutex>

#include "query/ColumnBounds.h"
#include "query/ModelLock.h"

namespace quillrank {

// Concurrency (docs/threads.md): the reader/writer lock of one model and the
// column bounds that its queries cache. Every read of the model's state runs
// under reading(), every change under writing(), which also forgets the
// cached bounds. Neither is reentrant, and a thread that holds the
// interpreter lock must release it before it waits for them. Both belong to
// one object: a copied or moved model gets fresh ones.
class ModelAccess {
public:
    ModelAccess() = default;
    ModelAccess(const ModelAccess&) {}
    // Assigned under the target's write lock, which stays as it is.
    ModelAccess& operator=(const ModelAccess&) {
        bounds_.clear();
        return *this;
    }

    std::shared_lock<ModelLock> reading() const { return std::shared_lock<ModelLock>(lock_); }
    std::unique_lock<ModelLock> writing() {
        std::unique_lock<ModelLock> guard(lock_);
        bounds_.clear();
        return guard;
    }
    const ColumnBoundsCache& bounds() const { return bounds_; }

private:
    mutable ModelLock lock_;
    ColumnBoundsCache bounds_;
};

}  // namespace quillrank
