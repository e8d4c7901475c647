// The runtime module `Moxel`: lets a script tell that it runs inside the executable, ask for
// the executable's path and name, and load the executable's icons and cursors.
#include "mx_runtime.h"

#include <limits.h>
#include <unistd.h>

#include <cstring>

#include "mx_exports.h"
#include "mx_interpreter.h"
#include "mx_messages.h"
#include "mx_require_state.h"
#include "mx_resources.h"
#include "mx_self_path.h"
#include "mx_text.h"

namespace mx {

namespace {

VALUE moxel_runtime_p(VALUE) { return Qtrue; }

VALUE moxel_filepath(VALUE) { return system_path_string(self_path()); }

// The command that starts this executable as the Ruby of a general program's children; nil
// under the launcher's semantics, which have no interpreter mode. The first call puts the
// marker in the environment: whatever the program starts from then on knows the command
// only from this process or its descendants, which all inherit it.
VALUE moxel_ruby(VALUE) {
    static VALUE command = Qundef;
    if (command != Qundef) return command;
    const std::string text = require_state().semantics == archive_format::Semantics::program
                                 ? interpreter_command()
                                 : std::string();
    command = text.empty() ? Qnil : rb_obj_freeze(system_path_string(text));
    rb_gc_register_address(&command);
    if (!NIL_P(command)) mark_environment();
    return command;
}

VALUE moxel_filename(VALUE) {
    char name[kSelfNameSize] = {};
    MxGetSelfFileName(name, sizeof name);
    return system_path_string(std::string_view(name, strnlen(name, sizeof name)));
}

// A Fixnum gives its low 16 bits; a String (or subclass) its text up to the first NUL.
ResourceId resource_id(VALUE id) {
    ResourceId result;
    if (RB_FIXNUM_P(id)) {
        result.number = static_cast<uint16_t>(FIX2LONG(id) & 0xFFFF);
    } else if (RB_TYPE_P(id, T_STRING)) {
        result.numeric = false;
        const char* text = RSTRING_PTR(id);
        result.name = std::string_view(text, strnlen(text, static_cast<size_t>(RSTRING_LEN(id))));
    } else {
        rb_raise(rb_eArgError, "argument needs to be integer or string");
    }
    return result;
}

VALUE load(ResourceType type, VALUE id, int message) {
    int error = 0;
    uintptr_t handle = load_resource(type, resource_id(id), error);
    if (handle == 0) raise_formatted_message(rb_eRuntimeError, message, error);
    return rb_uint2inum(handle);
}

VALUE moxel_loadicon(VALUE, VALUE id) { return load(ResourceType::icon, id, kMsgIconFailed); }

VALUE moxel_loadcursor(VALUE, VALUE id) { return load(ResourceType::cursor, id, kMsgCursorFailed); }

}  // namespace

void define_runtime_module() {
    VALUE moxel = rb_define_module("Moxel");
    rb_define_singleton_method(moxel, "runtime?", moxel_runtime_p, 0);
    rb_define_singleton_method(moxel, "filepath", moxel_filepath, 0);
    rb_define_singleton_method(moxel, "filename", moxel_filename, 0);
    rb_define_singleton_method(moxel, "loadicon", moxel_loadicon, 1);
    rb_define_singleton_method(moxel, "loadcursor", moxel_loadcursor, 1);
    rb_define_singleton_method(moxel, "ruby", moxel_ruby, 0);
}

}  // namespace mx
