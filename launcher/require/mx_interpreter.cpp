// Interpreter mode: what tells a start as the Ruby of a program's children, and the run of the
// interpreter's own command line over the archive tree.
#include "mx_interpreter.h"

#include <cstdlib>
#include <string_view>
#include <vector>

#include <ruby.h>
#include <ruby/util.h>

#include "mx_archive_format.h"
#include "mx_image_state.h"
#include "mx_native.h"
#include "mx_self_path.h"
#include "mx_tree.h"
#include "mx_tree_state.h"

// Kernel#autoload's own step (the interpreter's internal API, linked in statically).
extern "C" void rb_autoload_str(VALUE mod, ID id, VALUE file);

namespace mx {

namespace {

bool interpreting = false;

// The interpreter's mark on the library directories it puts on the load path itself; RubyGems
// inserts the paths of activated gems before the first marked entry.
ID initial_load_path_mark() { return rb_intern("@gem_prelude_index"); }

// The load path of interpreter mode: what -I and RUBYLIB gave, then the tree where the
// interpreter's own library directories (which are the packing machine's) stood.
void adopt_tree_load_path() {
    VALUE load_path = rb_gv_get("$:");
    const ID mark = initial_load_path_mark();
    for (long i = RARRAY_LEN(load_path) - 1; i >= 0; --i) {
        VALUE entry = RARRAY_AREF(load_path, i);
        if (rb_attr_get(entry, mark) == entry) rb_ary_delete_at(load_path, i);
    }
    std::vector<std::string> directories{std::string(kTreeRoot)};
    for (const std::string& directory : tree_state().tree.load_path)
        directories.push_back(tree_path(directory));
    for (const std::string& directory : directories) {
        VALUE path = rb_str_new(directory.data(), static_cast<long>(directory.size()));
        rb_ivar_set(path, mark, path);
        rb_obj_freeze(path);
        rb_ary_push(load_path, path);
    }
}

}  // namespace

std::string interpreter_command() {
    const std::string self = self_path();
    const size_t slash = self.find_last_of("/\\");
    if (self.empty() || slash == std::string::npos) return std::string();
    const char separator = self[slash];
    return self.substr(0, slash + 1) + '.' + separator + self.substr(slash + 1);
}

bool interpreter_requested(const char* argv0) {
    // Every start asks, so the spelling's "." part rules out most of them before the
    // executable's path is asked for.
    const std::string started = start_command();
    const auto may_be_spelled = [](std::string_view name) {
        for (const char separator : kPathSeparators)
            if (name.find(std::string{separator, '.', separator}) != std::string_view::npos)
                return true;
        return false;
    };
    const std::string_view given = argv0 != nullptr ? argv0 : "";
    if (!may_be_spelled(given) && !may_be_spelled(started)) return false;
    const std::string command = interpreter_command();
    if (command.empty()) return false;
    // A child may be given an argv[0] of its own (spawn([RbConfig.ruby, "name"])): the file
    // name it was started by then still carries the spelling.
    const bool spelled = given == command || started == command;
    // A child whose environment was cleared (env -i, unsetenv_others) has lost the marker but
    // is still the interpreter; a marker that names another executable says this start came
    // from another program's family.
    const char* marker = getenv(kInterpreterMarker);
    return spelled && (marker == nullptr || command == marker);
}

void mark_environment() {
    // The interpreter of a child keeps the environment it was given, as ruby does: the marker
    // there is inherited already, or was cleared on purpose (env -i, unsetenv_others), which
    // the spelling alone still survives.
    if (interpreting) return;
    const std::string command = interpreter_command();
    if (!command.empty()) ruby_setenv(kInterpreterMarker, command.c_str());
}

void provide_rbconfig() {
    // As autoload does, a constant already defined stays as it is.
    if (tree_file(tree_state().tree, "rbconfig.rb") != 0)
        rb_autoload_str(rb_cObject, rb_intern("RbConfig"), rb_str_new_literal("rbconfig"));
}

void after_builtin_extensions() {
    if (!interpreting) return;
    adopt_tree_load_path();
    provide_rbconfig();
}

int run_as_interpreter(int argc, char** argv) {
    std::vector<char*> arguments(argv, argv + argc);
    // A program packed without RubyGems has none to load: its interpreter starts as
    // `ruby --disable=gems` does, and an --enable=gems of the command line still says so.
    static char without_gems[] = "--disable=gems";
    if ((image_state().index.options & archive_format::kRubyGems) == 0)
        arguments.insert(arguments.begin() + 1, without_gems);
    arguments.push_back(nullptr);
    interpreting = true;
    void* program = ruby_options(static_cast<int>(arguments.size() - 1), arguments.data());
    return ruby_run_node(program);
}

}  // namespace mx
