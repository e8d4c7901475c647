// The archive-first require: a requested name is looked for in the archive under four
// candidate names, then on the load path, then among the interpreter's built-in extension
// libraries, and taken up once under its feature name.
#include "mx_require.h"

#include <string_view>

#include <ruby/encoding.h>

#include "mx_archive.h"
#include "mx_builtins.h"
#include "mx_eval.h"
#include "mx_exports.h"
#include "mx_kcode.h"
#include "mx_loadnames.h"
#include "mx_messages.h"
#include "mx_module.h"
#include "mx_state.h"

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

// Runs an archive entry of the given id under the feature name.
void run_entry(uint32_t id, VALUE feature) {
    const ArchiveIndex& index = state().index;
    const uint8_t* data = entry_data(index, id);
    uint32_t size = entry_size(index, id);
    switch (entry_kind(index, id)) {
        case kEntryScript:
            if (data && size > 0) {
                VALUE text = rb_enc_str_new(reinterpret_cast<const char*>(data), size,
                                            rb_enc_from_index(code_mode_encoding()));
                eval_script(text, feature);
            }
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

// The whole resolution of one requested name; Qtrue when taken up now, Qfalse when its
// feature was already recorded.
VALUE resolve(VALUE name) {
    Check_Type(name, T_STRING);
    const ArchiveIndex& index = state().index;

    for (std::string_view suffix : kCandidateSuffixes) {
        VALUE candidate = candidate_name(name, suffix);
        uint32_t id = entry_id(index, bytes_of(candidate));
        if (id == 0) continue;
        if (!record_feature(candidate)) return Qfalse;
        run_entry(id, candidate);
        return Qtrue;
    }

    for (std::string_view suffix : kCandidateSuffixes) {
        VALUE candidate = candidate_name(name, suffix);
        VALUE path = rb_find_file(candidate);
        if (!path) continue;
        if (!record_feature(candidate)) return Qfalse;
        run_found_file(name, path, candidate);
        return Qtrue;
    }

    // One of the interpreter's own extension libraries, linked into the executable: the
    // interpreter takes it up, and records it, as its own require does.
    if (is_builtin_library(bytes_of(name))) return rb_require_string(name);

    raise_formatted_message(rb_eLoadError, kMsgNoSuchFile, StringValueCStr(name));
}

VALUE require_function(VALUE, VALUE name) { return resolve(name); }

}  // namespace

void install_require() { rb_define_global_function("require", require_function, 1); }

}  // namespace mx

extern "C" VALUE mx_require(const char* name) { return mx::resolve(rb_str_new_cstr(name)); }

extern "C" VALUE mx_f_require(VALUE, VALUE name) { return mx::resolve(name); }
