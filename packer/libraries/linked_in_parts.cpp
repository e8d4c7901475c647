// Literal requires of the linked-in libraries whose Ruby part is not packed.
#include "linked_in_parts.h"

#include <algorithm>

namespace mxpack {

namespace {

// Decides whether a neighbouring character makes "require" part of a longer word, as in
// `my_require` or `required`.
bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The literal that starts at `at` (a quote): its text, or "" for one that is not plain. `at`
// ends after its closing quote, or at the line's end.
std::string plain_literal(std::string_view line, size_t& at) {
    const char quote = line[at++];
    std::string text;
    bool plain = true;
    while (at < line.size() && line[at] != quote) {
        // The backslash is stepped over here and the character after it is taken by the append
        // below, so an escaped quote does not end the literal.
        if (line[at] == '\\') {
            plain = false;
            ++at;
        } else if (quote == '"' && line[at] == '#' && at + 1 < line.size() && line[at + 1] == '{') {
            plain = false;
        }
        // A backslash that ends the line has already moved `at` to the line's end, hence the
        // second bounds check.
        if (at < line.size()) text += line[at++];
    }
    if (at >= line.size()) return "";
    ++at;
    return plain ? text : "";
}

// The literal requires of one line of code, its strings skipped and its comment cut off.
void requires_of_line(std::string_view line, size_t number, std::vector<LiteralRequire>& found) {
    constexpr std::string_view kCall = "require", kRelative = "_relative";
    size_t at = 0;
    while (at < line.size()) {
        const char c = line[at];
        if (c == '#') return;
        // Skipping whole strings keeps `puts "require 'x'"` from counting as a require, and a `#`
        // inside a string from cutting the line off.
        if (c == '"' || c == '\'') {
            plain_literal(line, at);
            continue;
        }
        const bool starts =
            line.substr(at, kCall.size()) == kCall && (at == 0 || !is_word_char(line[at - 1]));
        size_t after = at + kCall.size();
        // `starts` has to be tested first: without a match `after` may lie beyond the line's end,
        // where substr throws std::out_of_range.
        const bool relative = starts && line.substr(after, kRelative.size()) == kRelative;
        if (relative) after += kRelative.size();
        // The word must also end here: `required` and `require_relatives` are passed over one
        // character at a time.
        if (!starts || (after < line.size() && is_word_char(line[after]))) {
            ++at;
            continue;
        }
        at = after;
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        // At most one parenthesis is taken, with blanks on either side. When no quote follows, as
        // in `require name`, the outer loop goes on from this place and records nothing.
        if (at < line.size() && line[at] == '(') ++at;
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        if (at < line.size() && (line[at] == '"' || line[at] == '\'')) {
            std::string name = plain_literal(line, at);
            // An empty name stands for an unclosed, escaped or interpolated literal as well as for
            // `require ""`; none of them is recorded.
            if (!name.empty()) found.push_back({number, std::move(name), relative});
        }
    }
}

}  // namespace

// Walks the text line by line, counting each one, skipped lines included, so that the numbers
// match what an editor shows. The names are copied, so the result does not depend on `text`
// staying alive.
std::vector<LiteralRequire> literal_requires(std::string_view text) {
    std::vector<LiteralRequire> found;
    bool in_block = false;
    size_t number = 0, start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // The carriage return of a CRLF file would otherwise keep `__END__` and a bare `=end` from
        // matching.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start = end + 1;
        ++number;
        if (in_block) {
            // The block ends only at a line that begins with `=end` alone or followed by a blank;
            // `=ending` leaves it open. The closing line itself is never searched.
            in_block = !(line.starts_with("=end") &&
                         (line.size() == 4 || line[4] == ' ' || line[4] == '\t'));
            continue;
        }
        if (line == "__END__") break;
        if (line.starts_with("=begin") && (line.size() == 6 || line[6] == ' ' || line[6] == '\t')) {
            in_block = true;
            continue;
        }
        requires_of_line(line, number, found);
    }
    return found;
}

std::vector<UnpackedPart> unpacked_ruby_parts(const std::vector<ScriptText>& scripts,
                                              const std::set<std::string>& entry_names,
                                              const std::vector<std::string>& load_directories,
                                              const std::vector<std::string>& with_part) {
    // Looks for NAME.rb at the root and then below each load directory: with "lib" among them,
    // "digest" is packed when "digest.rb" or "lib/digest.rb" is an entry.
    auto packed = [&](const std::string& library) {
        const std::string file = library + ".rb";
        if (entry_names.count(file) != 0) return true;
        return std::any_of(
            load_directories.begin(), load_directories.end(),
            [&](const std::string& dir) { return entry_names.count(dir + "/" + file) != 0; });
    };
    std::vector<UnpackedPart> parts;
    std::set<std::string> named;
    for (const ScriptText& script : scripts) {
        for (const auto& [line, name, relative] : literal_requires(script.text)) {
            // `name` is compared as written, so `require "digest.rb"` does not match a library
            // listed as "digest". `named` limits the result to one part per library across all
            // scripts, reported at its first require.
            if (relative ||
                std::find(with_part.begin(), with_part.end(), name) == with_part.end() ||
                named.count(name) != 0 || packed(name))
                continue;
            named.insert(name);
            parts.push_back({script.file, line, name});
        }
    }
    return parts;
}

}  // namespace mxpack
