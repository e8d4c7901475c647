#include "mx_startup_data.h"

#include <ruby/encoding.h>

#include "mx_parser_api.h"

namespace mx {

std::vector<EndLine> end_line_candidates(std::string_view text) {
    constexpr std::string_view kEnd = "__END__";
    std::vector<EndLine> found;
    for (size_t at = 0; at < text.size();) {
        const size_t line_end = text.find('\n', at);
        const size_t next = line_end == std::string_view::npos ? text.size() : line_end + 1;
        std::string_view line = text.substr(at, next - at);
        if (line.substr(0, kEnd.size()) == kEnd) {
            const std::string_view rest = line.substr(kEnd.size());
            if (rest.empty() || rest == "\n" || rest == "\r\n") found.push_back({at, next});
        }
        at = next;
    }
    return found;
}

namespace {

struct EndParse {
    VALUE path;
    VALUE text;  // the script up to and including a candidate's "__END__"
    VALUE encoding = Qnil;
};

// rb_protect body: parses the text; true when the parser ended it at
// "__END__". Syntax errors are left to the real run.
VALUE parse_to_end(VALUE arg) {
    EndParse* parse = reinterpret_cast<EndParse*>(arg);
    VALUE parser = rb_parser_new();
    rb_parser_set_context(parser, nullptr, 0);  // errors kept, not printed
    struct rb_ast_struct* ast = rb_parser_compile_string_path(parser, parse->path, parse->text, 1);
    const VALUE seen = rb_parser_end_seen_p(parser);
    parse->encoding = rb_parser_encoding(parser);
    if (ast != nullptr) rb_ast_dispose(ast);
    RB_GC_GUARD(parser);
    return seen;
}

// The candidate line where the parser ends the script, or null when it ends at none.
const EndLine* parser_end(VALUE path, VALUE text, const std::vector<EndLine>& candidates,
                          VALUE& encoding) {
    // The parse only looks; its warnings are the real run's to give.
    const VALUE verbose = rb_gv_get("$VERBOSE");
    rb_gv_set("$VERBOSE", Qnil);
    const EndLine* end = nullptr;
    for (const EndLine& candidate : candidates) {
        EndParse parse{path, rb_str_subseq(text, 0, static_cast<long>(candidate.start) + 7)};
        int failed = 0;
        const VALUE seen = rb_protect(parse_to_end, reinterpret_cast<VALUE>(&parse), &failed);
        rb_set_errinfo(Qnil);
        if (failed == 0 && RTEST(seen)) {
            end = &candidate;
            encoding = parse.encoding;
            break;
        }
    }
    rb_gv_set("$VERBOSE", verbose);
    return end;
}

}  // namespace

void define_startup_data(VALUE path, VALUE text) {
    const std::string_view bytes(RSTRING_PTR(text), static_cast<size_t>(RSTRING_LEN(text)));
    const std::vector<EndLine> candidates = end_line_candidates(bytes);
    if (candidates.empty()) return;
    VALUE encoding = Qnil;
    const EndLine* end = parser_end(path, text, candidates, encoding);
    if (end == nullptr) return;
    // The tree's files are files: DATA is the script's own, as the interpreter leaves it.
    VALUE file = rb_funcall(rb_cFile, rb_intern("open"), 2, path, rb_str_new_cstr("r"));
    rb_funcall(file, rb_intern("seek"), 1, ULONG2NUM(end->data));
    if (!NIL_P(encoding)) rb_funcall(file, rb_intern("set_encoding"), 1, encoding);
    rb_define_global_const("DATA", file);
}

}  // namespace mx
