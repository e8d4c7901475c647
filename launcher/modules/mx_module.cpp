// Extension modules: an image's imports are rewritten to bind to the running launcher, the
// image is put in a memory file, loaded, initialised and listed for the clean-up at exit.
#include "mx_module.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "mx_dynload.h"
#include "mx_exports.h"
#include "mx_file.h"
#include "mx_image.h"
#include "mx_libraries.h"
#include "mx_loadnames.h"
#include "mx_memfile.h"
#include "mx_messages.h"
#include "mx_self_path.h"
#include "mx_state.h"

namespace mx {

namespace {

enum class Failure {
    none,
    import_table,   // message 4
    name_too_long,  // message 5
    file,           // the module file could not be made: errno in error_number
    load,           // message 7 with the loader's text
    no_init,        // message 6
    library,        // message 7 with library_failure()
};

// What preparing a module produced. Trivially destructible: the interpreter may unwind
// through frames that hold it.
struct Prepared {
    Failure failure = Failure::none;
    int error_number = 0;
    void* handle = nullptr;
    void (*init)() = nullptr;
    ModuleFile file;
};

// Stands for the executable in an image whose imports are bound here rather than by the
// loader: no file can have this name, and it fits wherever "ruby.exe" stood.
constexpr std::string_view kBoundSelf = "<self>";

uint64_t own_export_address(std::string_view name, uint16_t ordinal, void*) {
    return reinterpret_cast<uintptr_t>(dyn_own_export(name, ordinal));
}

// Rewrites the image's imports in place for this launcher. On ELF a module needing "phi.so"
// is left to the system loader, which binds it to a loaded phi module by that module's name.
// A PE module names the executable by its file name, unless the loader cannot find it by that
// name: then the imports from it are bound to its exports here.
RewriteStatus rewrite_imports(uint8_t* bytes, size_t size) {
    const std::string& phi = state().phi_name;
    switch (image_format(bytes, size)) {
        case ImageFormat::elf:
            return rewrite_elf_imports(bytes, size);
        case ImageFormat::pe: {
            char self[kSelfNameSize] = {};
            MxGetSelfFileName(self, sizeof self);
            const std::string_view self_name(self, strnlen(self, sizeof self));
            if (loader_finds_self_by(self_name))
                return rewrite_pe_imports(bytes, size, self_name, phi);
            const RewriteStatus status = rewrite_pe_imports(bytes, size, kBoundSelf, phi);
            if (status != RewriteStatus::ok) return status;
            return bind_pe_imports(bytes, size, kBoundSelf, own_export_address);
        }
        case ImageFormat::unknown:
            break;
    }
    return RewriteStatus::failed;
}

// Rewrites, writes out, loads and finds the Init_ function of one module image given in a
// block of its own, which it may change; raises nothing. On failure nothing stays open, loaded
// or on the disk.
void prepare_image(uint8_t* bytes, size_t size, std::string_view feature, Prepared& out,
                   bool find_init = true) {
    if (!load_packed_libraries(bytes, size)) {
        out.failure = Failure::library;
        return;
    }
    switch (rewrite_imports(bytes, size)) {
        case RewriteStatus::ok:
            break;
        case RewriteStatus::failed:
            out.failure = Failure::import_table;
            return;
        case RewriteStatus::no_room:
            out.failure = Failure::name_too_long;
            return;
        case RewriteStatus::unresolved:  // dyn_error() holds the loader's reason
            out.failure = Failure::load;
            return;
    }
    // Straight from memory where the platform can; the phi module keeps a file, whose name the
    // system loader binds other modules' imports to.
    if (!is_phi_feature(feature)) out.handle = dyn_open_image(bytes, size);
    if (!out.handle) {
        out.error_number = make_module_file(bytes, size, out.file);
        if (out.error_number != 0) {
            out.failure = Failure::file;
            return;
        }
        out.handle = dyn_open(out.file.load_path);
        // Once mapped the image needs no name on the disk; a refused one needs none either.
        unlink_module_file(out.file);
        if (!out.handle) {
            discard_module_file(out.file);
            out.failure = Failure::load;
            return;
        }
    }
    if (!find_init) return;
    std::string init_name = init_function_name(feature);
    out.init = reinterpret_cast<void (*)()>(dyn_symbol(out.handle, init_name.c_str()));
    if (!out.init) {
        dyn_close(out.handle);
        out.handle = nullptr;
        discard_module_file(out.file);
        out.failure = Failure::no_init;
    }
}

// The interpreter's load failure: "<system error> -- <path>", with the path on the exception.
[[noreturn]] void raise_load_failure(VALUE path, int error_number) {
    VALUE text = rb_str_new_cstr(std::strerror(error_number));
    rb_str_cat_cstr(text, " -- ");
    rb_str_append(text, path);
    VALUE error = rb_exc_new_str(rb_eLoadError, text);
    rb_ivar_set(error, rb_intern("@path"), path);
    rb_exc_raise(error);
}

// A module file that could not be made: in the system's own words when the platform gave them
// (every folder tried, with its reason), else as the interpreter's load failure.
[[noreturn]] void raise_file_failure(const ModuleFile& file, int error_number) {
    if (file.reason[0] == '\0') raise_load_failure(rb_str_new_cstr(file.where), error_number);
    VALUE error = rb_exc_new_str(rb_eLoadError, rb_utf8_str_new_cstr(file.reason));
    rb_ivar_set(error, rb_intern("@path"), rb_utf8_str_new_cstr(file.where));
    rb_exc_raise(error);
}

VALUE call_init(VALUE init) {
    reinterpret_cast<void (*)()>(init)();
    return Qnil;
}

// Raises the failure of a preparation, or initialises the prepared module and lists it. A file
// failure names the memory file or the temporary directory that could not take the module.
void finish_module(Prepared& prepared, VALUE feature) {
    switch (prepared.failure) {
        case Failure::none:
            break;
        case Failure::import_table:
            raise_message(rb_eLoadError, kMsgImportTable);
        case Failure::name_too_long:
            raise_message(rb_eLoadError, kMsgNameTooLong);
        case Failure::file:
            raise_file_failure(prepared.file, prepared.error_number);
        case Failure::load:
            raise_formatted_message(rb_eLoadError, kMsgLoadFailed, dyn_error());
        case Failure::no_init:
            raise_message(rb_eLoadError, kMsgNoInitFunction);
        case Failure::library:
            raise_formatted_message(rb_eLoadError, kMsgLoadFailed, library_failure());
    }
    // A module whose initialisation raises stays loaded and unlisted.
    int status = 0;
    rb_protect(call_init, reinterpret_cast<VALUE>(prepared.init), &status);
    if (status != 0) rb_jump_tag(status);

    LoadedModule module;
    module.handle = prepared.handle;
    module.file = prepared.file;
    state().modules.push_back(module);
    if (is_phi_feature(std::string_view(RSTRING_PTR(feature), RSTRING_LEN(feature)))) {
        state().phi_name = module_file_name(prepared.file);
    }
}

// prepare_image on a copy of bytes[0, size), so the archive buffer stays as it was read.
void prepare_copy(const uint8_t* bytes, size_t size, std::string_view feature, Prepared& out,
                  bool find_init = true) {
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(size));
    if (copy == nullptr) {
        out.failure = Failure::file;
        out.error_number = ENOMEM;
        return;
    }
    std::memcpy(copy, bytes, size);
    prepare_image(copy, size, feature, out, find_init);
    std::free(copy);
}

// Reads the module file at `path` and prepares it; returns 0, or the errno of the reading.
// Raises nothing, so its buffer is always freed.
int prepare_file(const char* path, std::string_view feature, Prepared& out) {
    std::vector<uint8_t> image;
    const int err = read_whole_file(path, image);
    if (err == 0) prepare_image(image.data(), image.size(), feature, out);
    return err;
}

}  // namespace

void load_module_entry(const uint8_t* data, size_t size, VALUE feature) {
    if (!data || size == 0) return;
    Check_Type(feature, T_STRING);
    Prepared prepared;
    prepare_copy(data, size, std::string_view(RSTRING_PTR(feature), RSTRING_LEN(feature)),
                 prepared);
    finish_module(prepared, feature);
}

void load_module_file(VALUE path, VALUE feature) {
    Check_Type(path, T_STRING);
    Check_Type(feature, T_STRING);
    Prepared prepared;
    const int err =
        prepare_file(StringValueCStr(path),
                     std::string_view(RSTRING_PTR(feature), RSTRING_LEN(feature)), prepared);
    if (err != 0) raise_load_failure(path, err);
    finish_module(prepared, feature);
}

void* open_module_image(const uint8_t* data, size_t size, std::string_view feature,
                        std::string& failure) {
    Prepared prepared;
    if (data == nullptr || size == 0) {
        failure = message_text(kMsgImportTable);
        return nullptr;
    }
    prepare_copy(data, size, feature, prepared, false);
    switch (prepared.failure) {
        case Failure::none: {
            LoadedModule module;
            module.handle = prepared.handle;
            module.file = prepared.file;
            state().modules.push_back(module);
            if (is_phi_feature(feature)) state().phi_name = module_file_name(prepared.file);
            return prepared.handle;
        }
        case Failure::import_table:
            failure = message_text(kMsgImportTable);
            break;
        case Failure::name_too_long:
            failure = message_text(kMsgNameTooLong);
            break;
        case Failure::file:
            // In the system's own words where the platform gave them (every folder tried).
            failure = prepared.file.reason[0] != '\0' ? std::string(prepared.file.reason)
                                                      : std::string(prepared.file.where) + ": " +
                                                            std::strerror(prepared.error_number);
            break;
        case Failure::load:
        case Failure::no_init:
            failure = dyn_error();
            break;
        case Failure::library:
            failure = library_failure();
            break;
    }
    return nullptr;
}

void unload_modules() {
    auto& modules = state().modules;
    for (auto it = modules.rbegin(); it != modules.rend(); ++it) {
        dyn_close(it->handle);
        discard_module_file(it->file);
    }
    modules.clear();
    unload_packed_libraries();
}

}  // namespace mx

// The executable's own file name, without directory, cut or zero-padded to `size`.
extern "C" char* MxGetSelfFileName(char* buffer, size_t size) {
    return mx::copy_file_name(mx::self_path(), buffer, size);
}
