// The floor for building "ProDic": the builder's pass over "c0.6" written in plain C++, making
// exactly the library calls the builder makes (the same three-step open, then per main-case
// line one fetch and one store of the same value, per line without a pair of blanks one store)
// and nothing else: no progress bar, no interpreter.
//
//   dict_floor [--mmap] [--cache N]     (run in the directory that holds c0.6)
//
// The two options measure alternatives to the way the extension module uses the library (memory
// mapping on, a fixed cache of N buckets); without them the calls are the module's own.
#include <gdbm.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dbm_file.h"

namespace {

const std::unordered_map<std::string_view, std::string_view>& phoneme_table() {
    static const std::unordered_map<std::string_view, std::string_view> table = {
        {"AA0", "&#593;"},
        {"AA1", "&#593;&#769;"},
        {"AA2", "&#593;&#768;"},
        {"AE0", "&#230;"},
        {"AE1", "&#230;&#769;"},
        {"AE2", "&#230;&#768;"},
        {"AH0", "&#601;"},
        {"AH1", "&#652;&#769;"},
        {"AH2", "&#652;&#768;"},
        {"AO0", "&#596;:"},
        {"AO1", "&#596;&#769;:"},
        {"AO2", "&#596;&#768;:"},
        {"AW0", "au"},
        {"AW1", "a&#769;u"},
        {"AW2", "a&#768;u"},
        {"AY0", "ai"},
        {"AY1", "a&#769;i"},
        {"AY2", "a&#768;i"},
        {"B", "b"},
        {"CH", "t&#643;"},
        {"D", "d"},
        {"DH", "&#240;"},
        {"EH0", "e"},
        {"EH1", "e&#769;"},
        {"EH2", "e&#768;"},
        {"ER0", "&#601;r"},
        {"ER1", "&#601;&#769;:r"},
        {"ER2", "&#601;&#768;:r"},
        {"EY0", "e&#618;"},
        {"EY1", "e&#769;&#618;"},
        {"EY2", "e&#768;&#618;"},
        {"F", "f"},
        {"G", "g"},
        {"HH", "h"},
        {"IH0", "i"},
        {"IH1", "&#618;&#769;"},
        {"IH2", "&#618;&#768;"},
        {"IY0", "i"},
        {"IY1", "&#618;&#769;:"},
        {"IY2", "&#618;&#768;:"},
        {"JH", "d&#658;"},
        {"K", "k"},
        {"L", "l"},
        {"M", "m"},
        {"N", "n"},
        {"NG", "&#331;"},
        {"OW0", "ou"},
        {"OW1", "o&#769;u"},
        {"OW2", "o&#768;u"},
        {"OY0", "&#596;&#618;"},
        {"OY1", "&#596;&#769;&#618;"},
        {"OY2", "&#596;&#768;&#618;"},
        {"P", "p"},
        {"R", "r"},
        {"S", "s"},
        {"SH", "&#643;"},
        {"T", "t"},
        {"TH", "&#952;"},
        {"UH0", "u"},
        {"UH1", "u&#769;"},
        {"UH2", "u&#768;"},
        {"UW0", "u:"},
        {"UW1", "u&#769;:"},
        {"UW2", "u&#768;:"},
        {"V", "v"},
        {"W", "w"},
        {"Y", "j"},
        {"Z", "z"},
        {"ZH", "&#658;"},
    };
    return table;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The IPA text of the white-space separated symbols in `field`.
std::string transcription(std::string_view field) {
    const auto& table = phoneme_table();
    std::string out;
    size_t i = 0;
    while (i < field.size()) {
        while (i < field.size() && is_space(field[i])) ++i;
        size_t start = i;
        while (i < field.size() && !is_space(field[i])) ++i;
        if (i > start) {
            auto it = table.find(field.substr(start, i - start));
            if (it != table.end()) out += it->second;
        }
    }
    return out;
}

// The word field without its "(digit)" marks.
std::string without_marks(std::string_view word) {
    std::string key;
    for (size_t i = 0; i < word.size(); ++i) {
        if (word[i] == '(' && i + 2 < word.size() && word[i + 1] >= '0' && word[i + 1] <= '9' &&
            word[i + 2] == ')') {
            i += 2;
            continue;
        }
        key += word[i];
    }
    return key;
}

datum to_datum(const std::string& s) {
    return datum{const_cast<char*>(s.data()), static_cast<int>(s.size())};
}

bool store(GDBM_FILE db, const std::string& key, const std::string& value) {
    if (gdbm_store(db, to_datum(key), to_datum(value), GDBM_REPLACE) == 0) return true;
    std::fprintf(stderr, "dict_floor: store failed: %s\n", gdbm_strerror(gdbm_last_errno(db)));
    return false;
}

// One source line (carriage return of a CR LF end already removed), as the builder treats it.
bool store_line(GDBM_FILE db, std::string_view line) {
    std::string_view body = line;
    if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    // Pieces between pairs of blanks; empty pieces at the end do not count.
    std::vector<std::string_view> pieces;
    for (size_t from = 0;;) {
        size_t pair = body.find("  ", from);
        pieces.push_back(body.substr(from, pair == std::string_view::npos ? pair : pair - from));
        if (pair == std::string_view::npos) break;
        from = pair + 2;
    }
    while (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
    bool main_case = pieces.size() >= 2;
    std::string_view word = pieces.empty() ? body : pieces[0];
    std::string_view phonemes = main_case ? pieces[1] : std::string_view();
    if (main_case) {
        std::string key = without_marks(word);
        std::string value = transcription(phonemes);
        datum old = gdbm_fetch(db, to_datum(key));
        if (old.dptr) {
            std::string joined(old.dptr, old.dsize);
            std::free(old.dptr);
            joined += ',';
            joined += value;
            value.swap(joined);
        }
        return store(db, key, value);
    }
    size_t cut = 0;
    while (cut < line.size() && !is_space(line[cut])) ++cut;
    std::string key(line.substr(0, cut));
    std::string_view rest = cut < line.size() ? line.substr(cut + 1) : std::string_view();
    return store(db, key, transcription(rest));
}

}  // namespace

int main(int argc, char** argv) {
    bool mmap_on = false;
    long cache_size = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--mmap") == 0) {
            mmap_on = true;
        } else if (std::strcmp(argv[i], "--cache") == 0 && i + 1 < argc) {
            cache_size = std::strtol(argv[++i], nullptr, 10);
        } else {
            std::fprintf(stderr, "usage: dict_floor [--mmap] [--cache N]\n");
            return 2;
        }
    }
    FILE* probe = std::fopen("c0.6", "rb");
    if (!probe) {
        std::fprintf(stderr, "dict_floor: c0.6: %s\n", std::strerror(errno));
        return 1;
    }
    tq::dbm::OpenOutcome opened = tq::dbm::open_three_step("ProDic");
    if (!opened.handle) {
        std::fprintf(stderr, "dict_floor: ProDic: %s\n", gdbm_strerror(opened.gdbm_code));
        std::fclose(probe);
        return 1;
    }
    GDBM_FILE db = opened.handle;
    if (mmap_on) {
        int on = 1;
        gdbm_setopt(db, GDBM_SETMMAP, &on, sizeof on);
    }
    if (cache_size > 0) {
        size_t size = static_cast<size_t>(cache_size);
        gdbm_setopt(db, GDBM_SETCACHESIZE, &size, sizeof size);
    }
    FILE* source = std::fopen("c0.6", "rb");
    int status = source ? 0 : 1;
    char* buffer = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while (status == 0 && (length = getline(&buffer, &capacity, source)) > 0) {
        std::string_view line(buffer, static_cast<size_t>(length));
        std::string copy;
        if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") {
            copy.assign(line.substr(0, line.size() - 2));
            copy += '\n';
            line = copy;
        }
        if (line[0] >= 'A' && line[0] <= 'Z' && !store_line(db, line)) status = 1;
    }
    std::free(buffer);
    if (source) std::fclose(source);
    std::fclose(probe);
    if (gdbm_close(db) != 0) status = 1;
    return status;
}
