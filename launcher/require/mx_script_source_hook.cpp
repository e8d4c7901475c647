// The link wraps the interpreter's rb_parser_load_file, by which require, load and
// RubyVM::InstructionSequence.compile_file compile a script file: the interpreter opens the file
// and compiles it from a stream, line by line. For a file of the archive tree that open costs a
// kernel file filled with the script's bytes (a memory file on Linux, a temporary file on
// Windows) and half a dozen calls, for every script a program requires. A tree file is compiled
// from the archive's bytes instead, as the interpreter compiles a string: the same lexer over
// the same lines, in the source encoding the interpreter's own reading gives them (UTF-8, or
// what -K set), under the path it was asked for. Everything else, and every file whose two
// readings could differ, goes to the interpreter's own function, whose messages stay. A file of
// its own, so that only the executables linked with the wrap take it in.
#include <cstring>

#include <ruby.h>
#include <ruby/encoding.h>

#include "mx_script_source.h"
#include "mx_source_encoding.h"
#include "mx_tree_files.h"

extern "C" {
void* __real_rb_parser_load_file(VALUE parser, VALUE fname);
void* rb_parser_compile_string_path(VALUE parser, VALUE fname, VALUE source, int line);
void rb_parser_set_options(VALUE parser, int print, int loop, int chomp, int split);
VALUE rb_str_encode_ospath(VALUE path);
}

namespace {

#ifdef _WIN32
constexpr mx::ScriptSystem kSystem = mx::ScriptSystem::windows;
#else
constexpr mx::ScriptSystem kSystem = mx::ScriptSystem::posix;
#endif

// The tree file `fname` names, where the interpreter would read it as a regular file.
bool tree_script(VALUE fname, mx::TreeFile& file) {
    if (!RB_TYPE_P(fname, T_STRING)) return false;
    VALUE path = rb_str_encode_ospath(fname);
    const char* text = RSTRING_PTR(path);
    const long length = RSTRING_LEN(path);
    // A name with a NUL in it gets the interpreter's own error.
    if (length == 0 || std::memchr(text, '\0', static_cast<size_t>(length)) != nullptr)
        return false;
    const bool found =
        mx::readable_tree_file(std::string(text, static_cast<size_t>(length)).c_str(), file);
    RB_GC_GUARD(path);
    return found;
}

}  // namespace

extern "C" void* __wrap_rb_parser_load_file(VALUE parser, VALUE fname) {
    mx::TreeFile file;
    if (!tree_script(fname, file)) return __real_rb_parser_load_file(parser, fname);
    const int index = mx_source_encoding_index();
    rb_encoding* encoding = index >= 0 ? rb_enc_from_index(index) : rb_utf8_encoding();
    const std::string_view bytes(reinterpret_cast<const char*>(file.data), file.size);
    if (encoding == nullptr || !rb_enc_asciicompat(encoding) ||
        !mx::compiles_from_memory(bytes, kSystem))
        return __real_rb_parser_load_file(parser, fname);
    // The archive outlives the interpreter, so the string lends its bytes; frozen, it is the
    // parser's input as it is, and the lines it cuts from it share them.
    VALUE source = rb_enc_str_new_static(bytes.data(), static_cast<long>(bytes.size()), encoding);
    rb_obj_freeze(source);
    rb_parser_set_options(parser, 0, 0, 0, 0);
    void* tree = rb_parser_compile_string_path(parser, fname, source, 1);
    RB_GC_GUARD(source);
    return tree;
}
