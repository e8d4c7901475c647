/*
 * Reads the whole dictionary text in one pass, line by line, and gathers variants under one entry
 * by looking up the cleaned word in a map of entry positions. The held-out split needs neither the
 * entries nor their order: it hashes the word's bytes, so it must be given the same cleaned form
 * each time.
 */
#include "lexicon.h"

#include <unordered_map>

namespace g2p {

namespace {

// The word with every "(d)" variant mark removed, wherever it stands.
std::string without_variant_marks(std::string_view word) {
    std::string key;
    key.reserve(word.size());
    for (size_t i = 0; i < word.size(); ++i) {
        // Exactly one digit counts: "READ(2)" becomes "READ", while "X(12)" stays whole.
        if (word[i] == '(' && i + 2 < word.size() && word[i + 1] >= '0' && word[i + 1] <= '9' &&
            word[i + 2] == ')') {
            i += 2;
            continue;
        }
        key += word[i];
    }
    return key;
}

std::vector<std::string> split_symbols(std::string_view field) {
    std::vector<std::string> symbols;
    size_t i = 0;
    while (i < field.size()) {
        while (i < field.size() && (field[i] == ' ' || field[i] == '\t')) ++i;
        size_t start = i;
        while (i < field.size() && field[i] != ' ' && field[i] != '\t') ++i;
        // Blanks at the end of the field leave an empty run here, which must not become a symbol.
        if (i > start) symbols.emplace_back(field.substr(start, i - start));
    }
    return symbols;
}

}  // namespace

std::vector<LexiconEntry> parse_lexicon(std::string_view text) {
    std::vector<LexiconEntry> entries;
    std::unordered_map<std::string, size_t> index;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // Without a final newline this lands one past the size, which still ends the loop.
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line[0] < 'A' || line[0] > 'Z') continue;

        size_t gap = line.find("  ");
        if (gap == std::string_view::npos) continue;
        std::string_view field = line.substr(gap + 2);
        // A second double blank ends the symbols, so whatever follows it on the line is dropped.
        field = field.substr(0, field.find("  "));
        std::vector<std::string> symbols = split_symbols(field);
        if (symbols.empty()) continue;

        std::string word = without_variant_marks(line.substr(0, gap));
        // The map holds positions rather than pointers, since the vector moves its entries as it
        // grows.
        auto [it, fresh] = index.try_emplace(word, entries.size());
        if (fresh) entries.push_back({word, {}});
        entries[it->second].pronunciations.push_back(std::move(symbols));
    }
    return entries;
}

uint32_t word_hash(std::string_view word) {
    uint32_t hash = 2166136261u;
    for (unsigned char byte : word) {
        hash ^= byte;
        hash *= 16777619u;
    }
    return hash;
}

bool is_held_out(std::string_view word) { return word_hash(word) % 10 == 0; }

}  // namespace g2p
