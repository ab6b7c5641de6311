// libFuzzer harness: the analyzer over arbitrary bytes (mostly mutated
// UTF-8: the seeds and the dictionary are text in many scripts).
//
// An input is one byte choosing the settings, then the text. The analysis
// must not fail, and its tokens must be non-empty UTF-8 without a separator
// in them, within the length bounds when unstemmed, never a stopword before
// stemming, the same whether the text is analysed alone or among others
// on several threads, and the same as the general path's, which takes no
// shortcut (ASCII words, the cache of words met). Unstemmed tokens must be
// stable: a token analysed again gives itself.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <utf8proc.h>

#include "analysis/Analyzer.h"
#include "analysis/Characters.h"

using namespace quillrank;

namespace {

[[noreturn]] void broken(const char* rule, std::string_view token) {
    std::fprintf(stderr, "broken rule: %s (token of %zu bytes: %.*s)\n", rule, token.size(),
                 static_cast<int>(token.size()), token.data());
    std::abort();
}

// Settings from one byte: a language of every kind of script, each switch,
// and small length bounds now and then so that they bind.
AnalyzerSettings settings_of(std::uint8_t choice) {
    static const char* const languages[] = {"english", "german", "greek", "russian", "turkish", "arabic",
                                            "hindi", "dutch"};
    AnalyzerSettings settings;
    settings.language = languages[choice & 7];
    settings.stem = (choice & 8) != 0;
    settings.lowercase = (choice & 16) != 0;
    settings.fold_accents = (choice & 32) != 0;
    if ((choice & 64) != 0) {
        settings.min_length = 2;
        settings.max_length = 6;
    }
    if ((choice & 128) != 0) {
        settings.stopwords = {"the", "Straße", "café", "και", "и"};
    }
    return settings;
}

std::size_t code_points_of(std::string_view token) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < token.size();) {
        std::int32_t code_point = -1;
        const utf8proc_ssize_t size = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(token.data() + at),
                                                       static_cast<utf8proc_ssize_t>(token.size() - at), &code_point);
        if (size <= 0) {
            broken("a token is not UTF-8", token);
        }
        if (character_kind(code_point) == CharacterKind::separator) {
            broken("a token holds a separator", token);
        }
        at += static_cast<std::size_t>(size);
        ++count;
    }
    return count;
}

void check_tokens(const Analyzer& analyzer, const std::vector<std::string>& tokens) {
    const AnalyzerSettings& settings = analyzer.settings();
    AnalyzerSettings again = settings;
    again.min_length = 1;
    again.max_length = Analyzer::longest_word;
    const Analyzer reanalyzer(again);
    AnalysisSession session(reanalyzer);
    for (const std::string& token : tokens) {
        if (token.empty()) {
            broken("an empty token", token);
        }
        const std::size_t length = code_points_of(token);
        if (settings.stem) {
            continue;
        }
        if (length < settings.min_length || length > settings.max_length) {
            broken("a token outside the length bounds", token);
        }
        if (analyzer.is_stopword(token)) {
            broken("a stopword kept", token);
        }
        std::vector<std::string> found;
        session.analyze(token, [&](std::string_view word) { found.emplace_back(word); });
        if (found.size() != 1 || found.front() != token) {
            broken("a token analysed again is not itself", token);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const Analyzer analyzer(settings_of(data[0]));
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    std::vector<std::string> alone;
    AnalysisSession session(analyzer);
    session.analyze(text, [&](std::string_view token) { alone.emplace_back(token); });
    check_tokens(analyzer, alone);

    std::vector<std::string> general;
    AnalysisSession reference(analyzer, AnalysisPath::general);
    reference.analyze(text, [&](std::string_view token) { general.emplace_back(token); });
    if (general != alone) {
        broken("the shortcuts change a token", {});
    }

    // Among other texts, on two threads: the halves and the whole again.
    const std::vector<std::string_view> texts{text.substr(0, text.size() / 2), text, text.substr(text.size() / 2)};
    const std::vector<std::vector<std::string>> together = analyzer.analyze(texts, 2);
    if (together[1] != alone) {
        broken("a text's tokens depend on its neighbours or the threads", {});
    }
    return 0;
}
