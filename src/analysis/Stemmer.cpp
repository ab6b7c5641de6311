#include "analysis/Stemmer.h"

#include <libstemmer.h>

#include <new>
#include <stdexcept>

namespace quillrank {

Stemmer::Stemmer(const std::string& language) : stemmer(nullptr) {
    // The library also answers to ISO codes and old names ("en", "eng",
    // "porter" aside); only its own list is accepted, so that one language
    // has one name in a stored description.
    bool listed = false;
    for (const std::string& name : languages()) {
        listed = listed || name == language;
    }
    if (listed) {
        stemmer = sb_stemmer_new(language.c_str(), "UTF_8");
        if (stemmer == nullptr) {
            throw std::bad_alloc();
        }
        return;
    }
    std::string message = "unknown language '" + language + "'; the languages are:";
    for (const std::string& name : languages()) {
        message += " " + name;
    }
    throw std::invalid_argument(message);
}

Stemmer::~Stemmer() {
    sb_stemmer_delete(stemmer);
}

std::string_view Stemmer::stem(std::string_view word) {
    const sb_symbol* stemmed =
        sb_stemmer_stem(stemmer, reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
    if (stemmed == nullptr) {
        throw std::bad_alloc();
    }
    return {reinterpret_cast<const char*>(stemmed), static_cast<std::size_t>(sb_stemmer_length(stemmer))};
}

std::vector<std::string> Stemmer::languages() {
    std::vector<std::string> names;
    for (const char** name = sb_stemmer_list(); *name != nullptr; ++name) {
        names.emplace_back(*name);
    }
    return names;
}

}  // namespace quillrank
