// The analyzer's Python class: converts its settings and texts. The
// analysis itself lives in src/analysis.
#include "analysis_binding.h"

#include <pybind11/stl.h>

#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analysis/Analyzer.h"
#include "analysis/AnalyzedCorpus.h"
#include "support/Workers.h"

namespace py = pybind11;
using namespace quillrank;

namespace {

int accepts_anything(PyObject*) {
    return 1;
}

// The stopwords argument: True for the language's shipped list, None or
// False for none, or an iterable of words; a type of its own only to name
// what it accepts in signatures and stubs.
class StopwordsArgument : public py::object {
public:
    PYBIND11_OBJECT_DEFAULT(StopwordsArgument, object, accepts_anything)
};

// The texts argument of tokenize: one str or a sequence of them.
class TextsArgument : public py::object {
public:
    PYBIND11_OBJECT_DEFAULT(TextsArgument, object, accepts_anything)
};

// tokenize's result: a list of lists of str.
class TokenLists : public py::list {
public:
    using py::list::list;
};

// What __eq__ answers: a bool, or NotImplemented for another type, which
// Python then reads as "not equal"; typed as the bool the caller sees.
class Equality : public py::object {
public:
    PYBIND11_OBJECT_DEFAULT(Equality, object, accepts_anything)
};

// An analyzer's settings as plain values, keyed by their names.
class Description : public py::dict {
public:
    using py::dict::dict;
};

}  // namespace

namespace pybind11::detail {

template <>
struct handle_type_name<TokenLists> {
    static constexpr auto name = const_name("list[list[str]]");
};

template <>
struct handle_type_name<Equality> {
    static constexpr auto name = const_name("bool");
};

template <>
struct handle_type_name<Description> {
    static constexpr auto name = const_name("dict[str, typing.Any]");
};

template <>
struct handle_type_name<StopwordsArgument> {
    static constexpr auto name = const_name("bool | collections.abc.Iterable[str] | None");
};

template <>
struct handle_type_name<TextsArgument> {
    static constexpr auto name = const_name("collections.abc.Sequence[str]");
};

}  // namespace pybind11::detail

namespace {

// The shipped lists are files of the package, quillrank/stopwords/LANGUAGE.txt,
// one word a line; lines starting with '#' say where the list comes from.
std::vector<std::string> shipped_stopwords(const std::string& language) {
    Stemmer check(language);  // refuses an unknown language by name
    const std::string file_name = language == "porter" ? "english" : language;
    const std::string directory = py::str(py::module_::import("os.path").attr("dirname")(
        py::module_::import("quillrank._core").attr("__file__")));
    std::ifstream file(directory + "/stopwords/" + file_name + ".txt");
    if (!file) {
        throw std::invalid_argument("no stopword list ships for " + language +
                                    "; pass stopwords=None, or a list of words");
    }
    std::vector<std::string> words;
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line.front() != '#') {
            words.push_back(line);
        }
    }
    return words;
}

std::string type_name(py::handle value) {
    return py::str(py::type::of(value).attr("__name__"));
}

std::vector<std::string> chosen_stopwords(const std::string& language, const py::object& stopwords) {
    if (stopwords.is_none() || stopwords.is(py::bool_(false))) {
        return {};
    }
    if (stopwords.is(py::bool_(true))) {
        return shipped_stopwords(language);
    }
    if (py::isinstance<py::str>(stopwords) || !py::isinstance<py::iterable>(stopwords)) {
        throw py::type_error("stopwords must be True, None or an iterable of str, not " + type_name(stopwords));
    }
    std::vector<std::string> words;
    for (py::handle word : stopwords) {
        if (!py::isinstance<py::str>(word)) {
            throw py::type_error("a stopword is " + type_name(word) + ", not str");
        }
        words.push_back(word.cast<std::string>());
    }
    return words;
}

Analyzer make_analyzer(const std::string& language, bool stem, const StopwordsArgument& stopwords, bool lowercase,
                       bool fold_accents, std::size_t min_length, std::size_t max_length) {
    AnalyzerSettings settings;
    settings.language = language;
    settings.stem = stem;
    settings.stopwords = chosen_stopwords(language, stopwords);
    settings.lowercase = lowercase;
    settings.fold_accents = fold_accents;
    settings.min_length = min_length;
    settings.max_length = max_length;
    return Analyzer(std::move(settings));
}

Description describe(const Analyzer& analyzer) {
    const AnalyzerSettings& settings = analyzer.settings();
    Description description;
    description["language"] = settings.language;
    description["stem"] = settings.stem;
    description["stopwords"] = settings.stopwords;
    description["lowercase"] = settings.lowercase;
    description["fold_accents"] = settings.fold_accents;
    description["min_length"] = settings.min_length;
    description["max_length"] = settings.max_length;
    return description;
}

Analyzer from_description(const Description& description) {
    const AnalyzerSettings defaults;
    for (auto item : description) {
        const std::string key = py::str(item.first);
        if (key != "language" && key != "stem" && key != "stopwords" && key != "lowercase" &&
            key != "fold_accents" && key != "min_length" && key != "max_length") {
            throw py::value_error("an analyzer description has no key '" + key + "'");
        }
    }
    auto get = [&](const char* key, auto fallback) {
        return description.contains(key) ? description[key].cast<decltype(fallback)>() : fallback;
    };
    return make_analyzer(get("language", defaults.language), get("stem", defaults.stem),
                         StopwordsArgument(description.contains("stopwords") ? py::object(description["stopwords"]) : py::none()),
                         get("lowercase", defaults.lowercase), get("fold_accents", defaults.fold_accents),
                         get("min_length", defaults.min_length), get("max_length", defaults.max_length));
}

// The UTF-8 bytes of a text; `held` keeps alive what the view points into,
// so that the analysis may read it without the interpreter lock. `label()`
// names the text in errors, made only for one: a string per text would
// cost as much as reading the text.
template <class Label>
std::string_view text_bytes(py::handle text, const Label& label, std::vector<py::object>& held) {
    if (!PyUnicode_Check(text.ptr())) {
        throw py::type_error(label() + " is " + type_name(text) + ", not str");
    }
    held.push_back(py::reinterpret_borrow<py::object>(text));
    if (PyUnicode_IS_COMPACT_ASCII(text.ptr())) {
        // An ASCII str is its own UTF-8, read in place.
        return {static_cast<const char*>(PyUnicode_DATA(text.ptr())),
                static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr()))};
    }
    // A copy of our own rather than the str's cached UTF-8, which would stay
    // with the caller's object (as large as the text) after the call.
    PyObject* encoded = PyUnicode_AsUTF8String(text.ptr());
    if (encoded == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
            throw py::error_already_set();
        }
        // Only a lone surrogate fails to encode: name the text and where.
        PyErr_Clear();
        Py_ssize_t at = 0;
        while (at < PyUnicode_GET_LENGTH(text.ptr()) &&
               !Py_UNICODE_IS_SURROGATE(PyUnicode_READ_CHAR(text.ptr(), at))) {
            ++at;
        }
        py::object error = py::handle(PyExc_UnicodeEncodeError)(
            "utf-8", text, at, at + 1, label() + " holds a lone surrogate, which is not text");
        PyErr_SetObject(PyExc_UnicodeEncodeError, error.ptr());
        throw py::error_already_set();
    }
    held.push_back(py::reinterpret_steal<py::object>(encoded));
    return {PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded))};
}

// The str of each distinct token, made once and shared by every list that
// holds it: most tokens of a text repeat, and a str costs more to make (and
// to keep) than to find again. The lists of the result hold the references.
class TokenStrings {
public:
    PyObject* get(const std::string& token) {
        auto found = made.find(token);
        if (found == made.end()) {
            PyObject* made_now = PyUnicode_DecodeUTF8(token.data(), static_cast<Py_ssize_t>(token.size()), "strict");
            if (made_now == nullptr) {
                throw py::error_already_set();
            }
            found = made.emplace(token, made_now).first;
            return made_now;
        }
        Py_INCREF(found->second);
        return found->second;
    }

private:
    std::unordered_map<std::string, PyObject*> made;
};

py::list to_python(const std::vector<std::string>& tokens, TokenStrings& strings) {
    py::list converted(tokens.size());
    for (std::size_t index = 0; index < tokens.size(); ++index) {
        PyList_SET_ITEM(converted.ptr(), static_cast<Py_ssize_t>(index), strings.get(tokens[index]));
    }
    return converted;
}

}  // namespace

namespace {

std::uint64_t thread_count(std::optional<std::uint64_t> threads) {
    if (threads && *threads == 0) {
        throw py::value_error("threads must be at least 1 (or None for the available cores)");
    }
    return threads ? *threads : available_cores();
}

// The UTF-8 bytes of each text of a sequence, read with the interpreter
// lock, for an analysis without it; `held` keeps alive what they point
// into. A bare str is refused with `one_str`, anything else that is no
// sequence with `not_sequence`; text i is named `label_of(i)`.
template <class Label>
std::vector<std::string_view> texts_bytes(const TextsArgument& texts, const char* one_str, const char* not_sequence,
                                          const Label& label_of, std::vector<py::object>& held) {
    if (PyUnicode_Check(texts.ptr())) {
        throw py::type_error(one_str);
    }
    py::object items = py::reinterpret_steal<py::object>(PySequence_Fast(texts.ptr(), not_sequence));
    if (!items) {
        throw py::error_already_set();
    }
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
    std::vector<std::string_view> views;
    views.reserve(static_cast<std::size_t>(count));
    held.reserve(held.size() + 2 * static_cast<std::size_t>(count));
    for (Py_ssize_t index = 0; index < count; ++index) {
        views.push_back(text_bytes(PySequence_Fast_GET_ITEM(items.ptr(), index),
                                   [&] { return label_of(static_cast<std::size_t>(index)); }, held));
    }
    return views;
}

// tokenize: the texts are read with the interpreter lock, analysed without
// it on every thread asked for, and handed back as lists of str.
TokenLists token_lists(const Analyzer& analyzer, const TextsArgument& texts, std::optional<std::uint64_t> threads,
                       AnalysisPath path) {
    const std::uint64_t workers = thread_count(threads);
    std::vector<py::object> held;
    const std::vector<std::string_view> views = texts_bytes(
        texts, "tokenize takes a sequence of texts, not one str: for one text, tokenize([text])[0]",
        "tokenize takes a sequence of str",
        [](std::size_t index) { return "texts[" + std::to_string(index) + "]"; }, held);
    std::vector<std::vector<std::string>> tokens;
    {
        py::gil_scoped_release released;
        tokens = analyzer.analyze(views, workers, path);
    }
    // A list per text: each would count towards the collector's next pass,
    // which walks every object for nothing, since none of these lists can
    // be part of a cycle. It is paused while they are made.
    py::module_ gc = py::module_::import("gc");
    const bool collecting = gc.attr("isenabled")().cast<bool>();
    gc.attr("disable")();
    TokenLists converted(tokens.size());
    TokenStrings strings;
    try {
        for (std::size_t index = 0; index < tokens.size(); ++index) {
            PyList_SET_ITEM(converted.ptr(), static_cast<Py_ssize_t>(index),
                            to_python(tokens[index], strings).release().ptr());
            std::vector<std::string>().swap(tokens[index]);
        }
    } catch (...) {
        if (collecting) {
            gc.attr("enable")();
        }
        throw;
    }
    if (collecting) {
        gc.attr("enable")();
    }
    return converted;
}

TokenLists tokenize(const Analyzer& analyzer, const TextsArgument& texts, std::optional<std::uint64_t> threads) {
    return token_lists(analyzer, texts, threads, AnalysisPath::fastest);
}

// For the tests: the tokens of the analysis without its shortcuts, which
// the shortcuts must equal.
TokenLists general_path_token_lists(const Analyzer& analyzer, const TextsArgument& texts) {
    return token_lists(analyzer, texts, 1, AnalysisPath::general);
}

// AnalyzedCorpus.add: the texts are read with the interpreter lock (each
// named in errors as `label` followed by its document number), then
// analysed and interned without it.
void add_texts(AnalyzedCorpus& corpus, const TextsArgument& texts, std::optional<std::uint64_t> threads,
               const std::string& label) {
    const std::uint64_t workers = thread_count(threads);
    std::vector<py::object> held;
    const std::vector<std::string_view> views = texts_bytes(
        texts, "add takes a sequence of texts, not one str", "add takes a sequence of str",
        [&](std::size_t index) { return label + std::to_string(corpus.size() + index); }, held);
    py::gil_scoped_release released;
    corpus.add(views, workers);
}

std::string representation(const Analyzer& analyzer) {
    const AnalyzerSettings& settings = analyzer.settings();
    auto flag = [](bool value) { return value ? std::string("True") : std::string("False"); };
    const std::string stopwords =
        settings.stopwords.empty() ? "None" : "<" + std::to_string(settings.stopwords.size()) + " words>";
    return "Analyzer(language=" + std::string(py::repr(py::str(settings.language))) +
           ", stem=" + flag(settings.stem) + ", stopwords=" + stopwords + ", lowercase=" + flag(settings.lowercase) +
           ", fold_accents=" + flag(settings.fold_accents) + ", min_length=" + std::to_string(settings.min_length) +
           ", max_length=" + std::to_string(settings.max_length) + ")";
}

}  // namespace

void register_analysis(py::module_& module) {
    const AnalyzerSettings defaults;
    py::class_<Analyzer>(module, "Analyzer", R"(Turns text into the tokens a model ranks (docs/analysis.md).

Splits text into words by Unicode properties (every character of Chinese,
Japanese and Korean text is a word by itself), normalises them (NFKC,
full case folding with lowercase, diacritics dropped with fold_accents),
drops stopwords and words shorter than min_length or longer than
max_length code points, and stems the rest with the Snowball stemmer of
the language. stopwords is True for the list shipped for the language,
None for none, or an iterable of words.)")
        .def(py::init(&make_analyzer), py::arg("language") = defaults.language, py::kw_only(),
             py::arg("stem") = defaults.stem, py::arg("stopwords").none(true) = true,
             py::arg("lowercase") = defaults.lowercase, py::arg("fold_accents") = defaults.fold_accents,
             py::arg("min_length") = defaults.min_length, py::arg("max_length") = defaults.max_length)
        .def("tokenize", &tokenize, py::arg("texts"), py::kw_only(), py::arg("threads") = py::none(),
             "The tokens of each text, analysed on `threads` threads (None: every available core); the same "
             "tokens whatever the thread count.")
        .def_property_readonly("language", [](const Analyzer& analyzer) { return analyzer.settings().language; })
        .def_property_readonly("stem", [](const Analyzer& analyzer) { return analyzer.settings().stem; })
        .def_property_readonly(
            "stopwords", [](const Analyzer& analyzer) { return analyzer.settings().stopwords; },
            "The stopwords, normalised as words are, sorted.")
        .def_property_readonly("lowercase", [](const Analyzer& analyzer) { return analyzer.settings().lowercase; })
        .def_property_readonly("fold_accents",
                               [](const Analyzer& analyzer) { return analyzer.settings().fold_accents; })
        .def_property_readonly("min_length", [](const Analyzer& analyzer) { return analyzer.settings().min_length; })
        .def_property_readonly("max_length", [](const Analyzer& analyzer) { return analyzer.settings().max_length; })
        .def("to_dict", &describe, "The settings as a dict of plain values, which from_dict turns back.")
        .def_static("from_dict", &from_description, py::arg("description"))
        .def_static("languages", &Stemmer::languages, "The languages of the stemmers.")
        .def_static("default_stopwords", &shipped_stopwords, py::arg("language"),
                    "The stopword list shipped for a language, as stopwords=True uses it.")
        .def(
            "__eq__",
            [](const Analyzer& analyzer, const py::object& other) -> Equality {
                if (!py::isinstance<Analyzer>(other)) {
                    return py::reinterpret_borrow<Equality>(Py_NotImplemented);
                }
                return py::reinterpret_borrow<Equality>(py::bool_(analyzer == other.cast<const Analyzer&>()));
            },
            py::arg("other"))
        .def("__repr__", &representation)
        .def(py::pickle(&describe, &from_description));
    module.def("_tokenize_by_general_path", &general_path_token_lists, py::arg("analyzer"), py::arg("texts"),
               "Analyzer.tokenize on one thread without the shortcuts of the analysis, for the tests.");
    // For the tests only: the core's function, not one of the package's,
    // which the classes registered beside it are.
    module.attr("_tokenize_by_general_path").attr("__module__") = "quillrank._core";
}

void register_analyzed_corpus(py::module_& module) {
    py::class_<AnalyzedCorpus>(module, "AnalyzedCorpus",
                               "Documents analysed and interned in the core, for a fit or an add from raw text.")
        .def(py::init<Analyzer>(), py::arg("analyzer"))
        .def("add", &add_texts, py::arg("texts"), py::kw_only(), py::arg("threads") = py::none(),
             py::arg("label") = "document ",
             "Appends the texts as documents; an item that is no text is named as label + its document number")
        .def("__len__", &AnalyzedCorpus::size)
        .def_property_readonly("token_count", &AnalyzedCorpus::token_count);
}
