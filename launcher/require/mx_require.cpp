// The archive-first require: a requested name is looked for in the archive tree under four
// candidate names (in the root, then in the tree's load-path directories; an absolute name
// inside the tree directly), then among what the interpreter provides and its built-in
// extension libraries, then on the load path, and taken up once under its feature name. Archive
// files are recorded and run under their tree paths, so __FILE__, __dir__ and require_relative work
// there. Also here: load and require_relative, which reach the tree the same way.
#include "mx_require.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <ruby/encoding.h>

#include "mx_archive.h"
#include "mx_builtins.h"
#include "mx_entry_kinds.h"
#include "mx_eval.h"
#include "mx_exports.h"
#include "mx_image_state.h"
#include "mx_kcode.h"
#include "mx_loadhint.h"
#include "mx_loadnames.h"
#include "mx_messages.h"
#include "mx_module.h"
#include "mx_require_state.h"
#include "mx_tree.h"
#include "mx_tree_state.h"

namespace mx {

namespace {

std::string_view bytes_of(VALUE string) {
    return std::string_view(RSTRING_PTR(string), static_cast<size_t>(RSTRING_LEN(string)));
}

// The candidate: the requested name with one of the suffixes appended.
VALUE candidate_name(VALUE name, std::string_view suffix) {
    VALUE candidate = rb_str_new(RSTRING_PTR(name), RSTRING_LEN(name));
    rb_enc_copy(candidate, name);
    rb_str_cat(candidate, suffix.data(), static_cast<long>(suffix.size()));
    return candidate;
}

// Records the feature in $" unless an equal String is there. True when it was recorded now.
bool record_feature(VALUE feature) {
    VALUE features = rb_gv_get("$\"");
    if (RTEST(rb_ary_includes(features, feature))) return false;
    rb_ary_push(features, feature);
    return true;
}

// An archive file found for a requested name: its entry and its path relative to the root.
struct TreeMatch {
    uint32_t id = 0;
    std::string relative;
};

// The entry of `relative` when it is a file that require and load may take: any file of the
// tree but the startup script, which is kept apart from library names.
uint32_t library_entry(std::string_view relative, bool exact_name) {
    const ArchiveIndex& index = image_state().index;
    // Names that are no clean tree path are still found as the name map holds them.
    const uint32_t id =
        exact_name ? entry_id(index, relative) : tree_file(tree_state().tree, relative);
    if (id == 0 || id == index.startup_id) return 0;
    const uint8_t kind = entry_kind(index, id);
    if (kind == kEntryLoadPath || kind == kEntryDirectory) return 0;
    return id;
}

// Looks `name` up in the tree with the given suffixes: an absolute name inside the tree
// directly, a relative one in the root and then in each load-path directory.
std::optional<TreeMatch> find_in_tree(std::string_view name,
                                      std::span<const std::string_view> suffixes) {
    auto try_base = [&](std::string_view base, bool exact_name) -> std::optional<TreeMatch> {
        for (std::string_view suffix : suffixes) {
            std::string relative(base);
            relative += suffix;
            if (uint32_t id = library_entry(relative, exact_name)) return TreeMatch{id, relative};
        }
        return std::nullopt;
    };
    if (std::optional<std::string> relative = tree_relative(name)) {
        if (relative->empty()) return std::nullopt;
        return try_base(*relative, false);
    }
    if (!name.empty() && name[0] == '/') return std::nullopt;
    if (auto found = try_base(name, true)) return found;
    for (const std::string& directory : tree_state().tree.load_path) {
        if (auto found = try_base(directory + "/" + std::string(name), false)) return found;
    }
    return std::nullopt;
}

VALUE new_string(std::string_view text) {
    return rb_str_new(text.data(), static_cast<long>(text.size()));
}

// The entry's text as a script, in the archive's character-code mode.
VALUE entry_text(uint32_t id) {
    const ArchiveIndex& index = image_state().index;
    return rb_enc_str_new(reinterpret_cast<const char*>(entry_data(index, id)),
                          entry_size(index, id), rb_enc_from_index(code_mode_encoding()));
}

// Runs an archive file of the given id under its tree path. A data file is taken by its
// extension, as a file found on the disk.
void run_entry(VALUE name, const TreeMatch& match, VALUE feature) {
    const ArchiveIndex& index = image_state().index;
    const uint8_t* data = entry_data(index, match.id);
    const uint32_t size = entry_size(index, match.id);
    uint8_t kind = entry_kind(index, match.id);
    if (kind == kEntryData) {
        switch (found_path_kind(match.relative)) {
            case FoundKind::script:
                kind = kEntryScript;
                break;
            case FoundKind::module:
                kind = kEntryModule;
                break;
            case FoundKind::unknown:
            case FoundKind::no_extension:
                raise_formatted_message(rb_eLoadError, kMsgUnknownType, StringValueCStr(name));
        }
    }
    switch (kind) {
        case kEntryScript:
            if (data && size > 0) eval_script(entry_text(match.id), feature);
            break;
        case kEntryModule:
            load_module_entry(data, size, feature);
            break;
        default:
            break;  // no meaning: recorded, nothing run
    }
}

// Loads a file found on the disk at `path` by its extension.
void run_found_file(VALUE name, VALUE path, VALUE feature) {
    switch (found_path_kind(bytes_of(path))) {
        case FoundKind::script:
            rb_load(path, 0);
            break;
        case FoundKind::module:
            load_module_file(path, feature);
            break;
        case FoundKind::unknown:
            raise_formatted_message(rb_eLoadError, kMsgUnknownType, StringValueCStr(name));
        case FoundKind::no_extension:
            rb_raise(rb_eLoadError, "has not extension -- %" PRIsVALUE, path);
    }
}

// LoadError for a name found nowhere; it says where the machine's Ruby would find it.
[[noreturn]] void raise_not_found(VALUE name) {
    const char* text = StringValueCStr(name);
    const std::string found_at = machine_library_for(text);
    if (found_at.empty()) raise_formatted_message(rb_eLoadError, kMsgNoSuchFile, text);
    raise_not_found_with_hint(text, found_at.c_str());
}

// True when the interpreter's start-up recorded `name` (or it with ".rb" or ".so") as loaded.
// Features the launcher records later are not taken for these: a file removed from the disk
// is searched for again.
bool is_provided_at_start(VALUE name) {
    for (std::string_view suffix :
         {std::string_view(), std::string_view(".rb"), std::string_view(".so")}) {
        if (RTEST(rb_ary_includes(require_state().provided_at_start, candidate_name(name, suffix))))
            return true;
    }
    return false;
}

// The whole resolution of one requested name; Qtrue when taken up now, Qfalse when its
// feature was already recorded.
VALUE resolve(VALUE name) {
    // A String, or what converts to one as a path (a Pathname); anything else is a TypeError.
    if (!RB_TYPE_P(name, T_STRING) && rb_respond_to(name, rb_intern("to_path")))
        name = rb_get_path(name);
    Check_Type(name, T_STRING);

    if (auto match = find_in_tree(bytes_of(name), kCandidateSuffixes)) {
        VALUE feature = new_string(script_file_name(require_state().semantics, match->relative));
        rb_enc_copy(feature, name);
        if (!record_feature(feature)) return Qfalse;
        run_entry(name, *match, feature);
        return Qtrue;
    }

    // One of the interpreter's own extension libraries, linked into the executable: the
    // interpreter takes it up, and records it, as its own require does. A file of the same
    // name in the working directory never replaces it.
    if (is_builtin_library(bytes_of(name))) {
        // By its ".so" name the interpreter takes the linked-in one without looking for a file
        // on the load path, where the working directory is.
        return rb_require_string(bytes_of(name).ends_with(".so") ? name
                                                                 : candidate_name(name, ".so"));
    }
    // What the interpreter provides from its start (thread, enumerator, fiber, rational...)
    // is there already, as under its own require.
    if (is_provided_at_start(name)) return Qfalse;

    for (std::string_view suffix : kCandidateSuffixes) {
        VALUE candidate = candidate_name(name, suffix);
        VALUE path = rb_find_file(candidate);
        // The tree's directories stand in the load path for the interpreter's own checks; a
        // file at such a path on the disk is none of the archive's.
        if (!path || tree_relative(bytes_of(path))) continue;
        if (!record_feature(candidate)) return Qfalse;
        run_found_file(name, path, candidate);
        return Qtrue;
    }
    raise_not_found(name);
}

VALUE require_function(VALUE, VALUE name) { return resolve(name); }

// load(file, wrap = false): a file of the tree (an absolute tree path, or a relative one found
// in the root or a load-path directory) runs from the archive, in the top-level binding as
// archive scripts do; any other file as the interpreter loads it.
VALUE load_function(int argc, VALUE* argv, VALUE self) {
    rb_check_arity(argc, 1, 2);
    VALUE path = rb_get_path(argv[0]);
    static constexpr std::string_view kExactName[] = {""};
    if (auto match = find_in_tree(bytes_of(path), kExactName)) {
        if (entry_size(image_state().index, match->id) > 0)
            eval_script(entry_text(match->id),
                        new_string(script_file_name(require_state().semantics, match->relative)));
        return Qtrue;
    }
    VALUE bound = rb_funcall(require_state().disk_load, rb_intern("bind"), 1, self);
    return rb_funcallv(bound, rb_intern("call"), argc, argv);
}

// require_relative(name): require of the name taken from the directory of the calling file,
// so that files of the tree find each other there.
VALUE require_relative_function(VALUE, VALUE name) {
    VALUE locations =
        rb_funcall(rb_mKernel, rb_intern("caller_locations"), 2, INT2FIX(1), INT2FIX(1));
    VALUE location = RARRAY_LEN(locations) > 0 ? RARRAY_AREF(locations, 0) : Qnil;
    VALUE base = NIL_P(location) ? Qnil : rb_funcall(location, rb_intern("absolute_path"), 0);
    if (NIL_P(base) && !NIL_P(location)) base = rb_funcall(location, rb_intern("path"), 0);
    if (NIL_P(base) || bytes_of(base).substr(0, 5) == "(eval")
        rb_raise(rb_eLoadError, "cannot infer basepath");
    // An archive file named by its entry name (the launcher's semantics) is in the tree.
    if (entry_id(image_state().index, bytes_of(base)) != 0)
        base = new_string(tree_path(bytes_of(base)));
    VALUE directory = rb_funcall(rb_cFile, rb_intern("dirname"), 1, base);
    VALUE full = rb_funcall(rb_cFile, rb_intern("expand_path"), 2, rb_get_path(name), directory);
    return resolve(full);
}

VALUE loaded_features = Qnil;  // the interpreter's $" itself

// A general program's tree stands where ruby's library directories stood, so the linked-in
// extensions and encodings in $" are given their paths there when a program looks at it, as
// ruby records the files it loads: a program that builds -I from $LOADED_FEATURES, or asks
// where a library came from, finds the tree. With the tree on the load path, requiring one
// again finds it recorded, as under ruby. A program that never looks pays nothing.
//
// Only while no other thread runs: after a change of $" the interpreter rebuilds its index of
// it, asking the file system for each entry, and another thread that runs meanwhile between
// its own library's loading and the recording of it would find neither (a LoadError). So the
// index is rebuilt here at once; while threads run, the names stay as they are.
void place_linked_in_features() {
    if (!rb_thread_alone()) return;
    const long length = RARRAY_LEN(loaded_features);
    VALUE directory = Qnil;
    for (long i = 0; i < length; ++i) {
        VALUE feature = RARRAY_AREF(loaded_features, i);
        if (!RB_TYPE_P(feature, T_STRING) || RSTRING_LEN(feature) == 0 ||
            RSTRING_PTR(feature)[0] == '/')
            continue;
        const std::string file = linked_in_feature_file(bytes_of(feature));
        if (file.empty()) continue;
        if (NIL_P(directory)) directory = tree_load_path_entry("");
        VALUE path = rb_str_dup(directory);
        rb_str_cat(path, "/", 1);
        rb_str_cat(path, file.data(), static_cast<long>(file.size()));
        rb_enc_associate_index(path, rb_filesystem_encindex());
        rb_ary_store(loaded_features, i, rb_str_freeze(path));
    }
    if (!NIL_P(directory)) rb_feature_provided("enumerator.so", nullptr);
}

VALUE placed_features(ID, VALUE*) {
    place_linked_in_features();
    return loaded_features;
}

// $" and $LOADED_FEATURES read through the placing, read-only as the interpreter has them.
void serve_placed_features() {
    if (!NIL_P(loaded_features)) return;
    loaded_features = rb_gv_get("$\"");
    rb_gc_register_address(&loaded_features);
    rb_define_virtual_variable("$\"", placed_features, nullptr);
    rb_define_virtual_variable("$LOADED_FEATURES", placed_features, nullptr);
}

// The name by which the interpreter takes a linked-in extension library safely. By its bare
// name it finds the library in its table, then looks for a script of that name on the load
// path, which lets other threads run, and copies the name it found afterwards: another thread
// that loaded the library meanwhile has freed that name (two threads requiring "etc" raised
// ENOENT with a garbage path). With no such script, the ".so" name takes the library at once;
// a script of the name is still what the require loads, as under ruby.
VALUE linked_in_request(VALUE name) {
    if (!RB_TYPE_P(name, T_STRING) || !is_builtin_library(bytes_of(name)) ||
        bytes_of(name).ends_with(".so"))
        return name;
    if (rb_find_file(candidate_name(name, ".rb")) != 0) return name;
    return candidate_name(name, ".so");
}

// A general program's require is the interpreter's own, which is what Kernel#require does;
// only a library that was not packed but that the machine's Ruby has gets the hint to pack it.
VALUE program_require_body(VALUE name) { return rb_require_string(linked_in_request(name)); }

// The hint is looked for only once the error's message is read: most of a general program's
// LoadErrors are rescued unread (RubyGems' require activating each gem, its optional defaults),
// and looking costs a walk of the machine's library and gem directories. The error keeps the
// name to look for in an attribute that Ruby code does not see.
ID pending_hint_id() {
    static const ID id = rb_intern("__mx_pack_hint");
    return id;
}

// LoadError#to_s: the message, with the hint after it once it has been looked for.
VALUE load_error_to_s(VALUE self) {
    const VALUE message = rb_call_super(0, nullptr);
    const VALUE name = rb_attr_get(self, pending_hint_id());
    if (NIL_P(name) || OBJ_FROZEN(self) || !RB_TYPE_P(message, T_STRING)) return message;
    rb_ivar_set(self, pending_hint_id(), Qnil);
    const std::string found_at = machine_library_for(bytes_of(name));
    if (found_at.empty()) return message;
    const VALUE hinted = with_pack_hint(message, found_at.c_str());
    rb_ivar_set(self, rb_intern("mesg"), hinted);
    return hinted;
}

// Marks the error for the hint; LoadError#to_s is defined with the first one, so that a run
// without a hint to look for pays nothing for it.
VALUE program_require_failed(VALUE name, VALUE load_error) {
    static bool reads_hints = false;
    const VALUE path = rb_attr_get(load_error, rb_intern("@path"));
    if (!NIL_P(path) && RTEST(rb_equal(path, name)) && !OBJ_FROZEN(load_error)) {
        if (!reads_hints) rb_define_method(rb_eLoadError, "to_s", load_error_to_s, 0);
        reads_hints = true;
        rb_ivar_set(load_error, pending_hint_id(), rb_get_path(name));
    }
    rb_exc_raise(load_error);
}

// The name goes to the interpreter as given: converted to a path here, it would be in the
// file system's encoding under a default internal encoding, and so would the LoadError's
// message and path, which keep the caller's under ruby.
VALUE hinted_require(VALUE name) {
    return rb_rescue2(program_require_body, name, program_require_failed, name, rb_eLoadError,
                      static_cast<VALUE>(0));
}

VALUE program_require_function(VALUE, VALUE name) { return hinted_require(name); }

// Interpreter mode's require is the interpreter's own, messages included.
VALUE interpreter_require_function(VALUE, VALUE name) { return program_require_body(name); }

}  // namespace

VALUE tree_load_path_entry(std::string_view relative) {
    return rb_file_expand_path(new_string(tree_path(relative)), Qnil);
}

void install_program_require() {
    rb_define_global_function("require", program_require_function, 1);
    serve_placed_features();
}

void install_interpreter_require() {
    // Quietly, also under -w: the replacement is no redefinition of the program's.
    const VALUE verbose = ruby_verbose;
    ruby_verbose = Qnil;
    rb_define_global_function("require", interpreter_require_function, 1);
    ruby_verbose = verbose;
    serve_placed_features();
}

std::string script_file_name(archive_format::Semantics semantics, std::string_view relative) {
    if (semantics == archive_format::Semantics::program) return tree_path(relative);
    return std::string(relative);
}

void use_semantics(archive_format::Semantics semantics) { require_state().semantics = semantics; }

void install_require() {
    RequireState& state = require_state();
    state.provided_at_start = rb_ary_dup(rb_gv_get("$\""));
    rb_gc_register_address(&state.provided_at_start);
    rb_define_global_function("require", require_function, 1);
    state.disk_load =
        rb_funcall(rb_mKernel, rb_intern("instance_method"), 1, ID2SYM(rb_intern("load")));
    rb_gc_register_address(&state.disk_load);
    rb_define_global_function("load", load_function, -1);
    rb_define_global_function("require_relative", require_relative_function, 1);
}

}  // namespace mx

namespace mx {
namespace {

// What a module's or a linked-in extension's require reaches: the launcher's own resolution,
// or in a general program, whose files the interpreter finds itself, the interpreter's require.
VALUE module_require(VALUE name) {
    if (require_state().semantics == archive_format::Semantics::program)
        return program_require_body(name);
    return resolve(name);
}

}  // namespace
}  // namespace mx

extern "C" VALUE mx_require(const char* name) { return mx::module_require(rb_str_new_cstr(name)); }

extern "C" VALUE mx_f_require(VALUE, VALUE name) { return mx::module_require(name); }

// What the linked-in extensions' calls of rb_require reach (the link wraps that name).
extern "C" VALUE __wrap_rb_require(const char* name) { return mx_require(name); }
