// The analysis alone, as a caller in C++ that never makes Python objects
// uses it: one AnalysisSession on one thread over every text, its tokens
// counted (their bytes summed, so that none is optimised away).
//
//   analysis_alone TEXTS STOPWORDS REPEATS
//
// TEXTS holds each text as its size in 8 bytes (little-endian) and its
// UTF-8 bytes; STOPWORDS one word a line. Analyses with the English
// stemmer and those stopwords, REPEATS times, each with a new session, and
// prints the seconds of the fastest pass, the tokens and their bytes.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/Analyzer.h"

using namespace quillrank;

namespace {

std::vector<std::string> read_texts(const char* path) {
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> texts;
    for (std::size_t at = 0; at + 8 <= bytes.size();) {
        std::uint64_t size = 0;
        for (int index = 7; index >= 0; --index) {
            size = size << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(index)]);
        }
        texts.push_back(bytes.substr(at + 8, size));
        at += 8 + size;
    }
    return texts;
}

std::vector<std::string> read_lines(const char* path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: analysis_alone TEXTS STOPWORDS REPEATS\n");
        return 2;
    }
    const std::vector<std::string> texts = read_texts(argv[1]);
    AnalyzerSettings settings;
    settings.stopwords = read_lines(argv[2]);
    const Analyzer analyzer(settings);
    double best = 1e300;
    std::uint64_t tokens = 0;
    std::uint64_t token_bytes = 0;
    for (int repeat = std::stoi(argv[3]); repeat > 0; --repeat) {
        tokens = 0;
        token_bytes = 0;
        const auto start = std::chrono::steady_clock::now();
        AnalysisSession session(analyzer);
        for (const std::string& text : texts) {
            session.analyze(text, [&](std::string_view token) {
                ++tokens;
                token_bytes += token.size();
            });
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    std::printf("%.6f %llu %llu\n", best, static_cast<unsigned long long>(tokens),
                static_cast<unsigned long long>(token_bytes));
    return 0;
}
