// Windows' forms of tree paths and its search patterns.
#include "mx_windows_paths.h"

namespace mx {

namespace {

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char folded(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The length of the UTF-8 character that starts at `text[at]` (1 for a stray byte).
size_t character_length(std::string_view text, size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    for (size_t i = 1; i < length; ++i) {
        if (at + i >= text.size() || (static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80)
            return i;
    }
    return length;
}

}  // namespace

std::optional<std::string> rooted_windows_path(std::string_view path) {
    std::string slashed(path);
    for (char& c : slashed) {
        if (c == '\\') c = '/';
    }
    if (slashed.compare(0, 4, "//?/") == 0) slashed.erase(0, 4);
    if (slashed.size() >= 2 && slashed[1] == ':' && is_drive_letter(slashed[0]))
        slashed.erase(0, 2);
    if (slashed.empty() || slashed.front() != '/') return std::nullopt;
    // A run of separators is one, as the system reads it; so the slash form never begins with
    // the prefix again ("\\?\\\?\x"), and reading it a second time changes nothing.
    std::string single;
    single.reserve(slashed.size());
    for (char c : slashed) {
        if (c != '/' || single.empty() || single.back() != '/') single += c;
    }
    return single;
}

bool search_pattern_matches(std::string_view pattern, std::string_view name) {
    // The classic walk with one saved star: linear in practice, never exponential.
    size_t p = 0, n = 0;
    size_t star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
            continue;
        }
        if (p < pattern.size()) {
            if (pattern[p] == '?') {
                ++p;
                n += character_length(name, n);
                continue;
            }
            if (folded(pattern[p]) == folded(name[n])) {
                ++p;
                ++n;
                continue;
            }
        }
        if (star == std::string_view::npos) return false;
        p = star + 1;
        resume += character_length(name, resume);
        n = resume;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace mx
