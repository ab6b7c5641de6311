#pragma once

namespace quillrank {

// The length norm of the lower-bounded BM25 variants, in their own operation
// order: (1 - b) + (L * b) / avgdl.
inline double length_norm(double L, double b, double avgdl) {
    return (1 - b) + (L * b) / avgdl;
}

}  // namespace quillrank
