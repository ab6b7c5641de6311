#pragma once

#include <string>
#include <string_view>
#include <vector>

struct sb_stemmer;

namespace quillrank {

// One Snowball stemmer of a language, working on UTF-8 words. A stemmer
// keeps its working state between calls, so each thread needs its own.
class Stemmer {
public:
    // Throws std::invalid_argument naming the languages when `language` is
    // not one of them.
    explicit Stemmer(const std::string& language);
    ~Stemmer();
    Stemmer(const Stemmer&) = delete;
    Stemmer& operator=(const Stemmer&) = delete;

    // The stem of `word`, valid until the next call.
    std::string_view stem(std::string_view word);

    // The languages the Snowball library offers, in its order.
    static std::vector<std::string> languages();

private:
    sb_stemmer* stemmer;
};

}  // namespace quillrank
