// Extension modules: an image's imports are rewritten to bind to the running launcher, the
// image is put in a memory file (an ELF one of the archive as the packed libraries are, its
// read-only pages lent), loaded, initialised and listed for the clean-up at exit.
#include "mx_module.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "mx_dynload.h"
#include "mx_elf_load.h"
#include "mx_exports.h"
#include "mx_file.h"
#include "mx_image.h"
#include "mx_libraries.h"
#include "mx_loadnames.h"
#include "mx_memfile.h"
#include "mx_messages.h"
#include "mx_modules_state.h"
#include "mx_self_path.h"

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
    const std::string& phi = modules_state().phi_name;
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

// Finds the Init_ function of the loaded module; on failure unloads it.
void find_init_function(std::string_view feature, Prepared& out) {
    std::string init_name = init_function_name(feature);
    out.init = reinterpret_cast<void (*)()>(dyn_symbol(out.handle, init_name.c_str()));
    if (!out.init) {
        dyn_close(out.handle);
        out.handle = nullptr;
        discard_module_file(out.file);
        out.failure = Failure::no_init;
    }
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
    if (find_init) find_init_function(feature, out);
}

// An ELF module of the archive is loaded as the packed libraries are, straight from the
// archive's bytes (mx_elf_load): no copy of it passes through the process, and its read-only
// pages are lent by the executable's file where they can be. Raises nothing.
void prepare_archive_elf(const uint8_t* data, size_t size, std::string_view feature, Prepared& out,
                         bool find_init) {
    if (!load_packed_libraries(data, size)) {
        out.failure = Failure::library;
        return;
    }
    LoadedModule loaded;
    const int result = load_archive_elf(data, size, loaded);
    out.file = loaded.file;
    out.handle = loaded.handle;
    switch (result) {
        case 0:
            break;
        case kEditRefused:
            out.failure = Failure::import_table;
            return;
        case kLoadRefused:
            out.failure = Failure::load;
            return;
        default:
            out.error_number = result;
            out.failure = Failure::file;
            return;
    }
    if (find_init) find_init_function(feature, out);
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

// A failed preparation in words. Trivially destructible, as Prepared is.
struct FailureWords {
    // A table message, or the system's words with every folder tried, or a path with its error.
    char text[kModuleReasonSize + kModulePathSize + kFailureTextSize] = {};
    bool utf8 = false;           // text and path are UTF-8: a Japanese text, the system's words
    const char* path = nullptr;  // what the exception names as its path, if anything
};

// Who a failure's words are for: the launcher's require, which raises them as they are, or the
// interpreter's own loader (the tree's loading door), which frames the loader's text with the
// module's path itself, as for any module it loads.
enum class Reader { require, interpreter_loader };

// The one wording of a failed preparation, for the exception the launcher's require raises and
// for the text the tree's loading door hands the interpreter's loader alike: messages 4 to 6;
// a loader's refusal (of the module, or of a packed library it needs) in the loader's own
// words, which the launcher's require gives as message 7; a module file that could not be made
// in the system's own words where the platform gave them (every folder tried), else as the
// interpreter's load failure, naming the memory file or the temporary directory. Called with
// the modules' lock held, which the loader's and the libraries' texts are kept under.
void describe_failure(const Prepared& prepared, Reader reader, FailureWords& words) {
    char* text = words.text;
    const char* refusal = nullptr;
    switch (prepared.failure) {
        case Failure::none:
            break;
        case Failure::import_table:
            words.utf8 = format_message(text, kFailureTextSize, kMsgImportTable);
            break;
        case Failure::name_too_long:
            words.utf8 = format_message(text, kFailureTextSize, kMsgNameTooLong);
            break;
        case Failure::file:
            words.path = prepared.file.where;
            words.utf8 = prepared.file.reason[0] != '\0';
            if (words.utf8)
                snprintf(text, sizeof words.text, "%s", prepared.file.reason);
            else
                snprintf(text, sizeof words.text, "%s -- %s", std::strerror(prepared.error_number),
                         prepared.file.where);
            break;
        case Failure::load:
            refusal = dyn_error();
            break;
        case Failure::no_init:
            words.utf8 = format_message(text, kFailureTextSize, kMsgNoInitFunction);
            break;
        case Failure::library:
            refusal = library_failure();
            break;
    }
    if (refusal == nullptr) return;
    if (reader == Reader::require)
        words.utf8 = format_message(text, kFailureTextSize, kMsgLoadFailed, refusal);
    else
        snprintf(text, sizeof words.text, "%s", refusal);
}

VALUE words_string(const char* text, bool utf8) {
    return utf8 ? rb_utf8_str_new_cstr(text) : rb_str_new_cstr(text);
}

[[noreturn]] void raise_failure(const FailureWords& words) {
    VALUE error = rb_exc_new_str(rb_eLoadError, words_string(words.text, words.utf8));
    if (words.path != nullptr)
        rb_ivar_set(error, rb_intern("@path"), words_string(words.path, words.utf8));
    rb_exc_raise(error);
}

VALUE call_init(VALUE init) {
    reinterpret_cast<void (*)()>(init)();
    return Qnil;
}

// Lists a module once loaded, and remembers a phi module's file name. Called with the
// modules' lock held.
void list_module(const Prepared& prepared, std::string_view feature) {
    ModulesState& modules = modules_state();
    LoadedModule module;
    module.handle = prepared.handle;
    module.file = prepared.file;
    modules.modules.push_back(module);
    if (is_phi_feature(feature)) modules.phi_name = module_file_name(prepared.file);
}

// Raises the failure of a preparation, in the words describe_failure gave it under the lock,
// or initialises the prepared module and lists it.
void finish_module(Prepared& prepared, const FailureWords& words, VALUE feature) {
    if (prepared.failure != Failure::none) raise_failure(words);
    // A module whose initialisation raises stays loaded and unlisted.
    int status = 0;
    rb_protect(call_init, reinterpret_cast<VALUE>(prepared.init), &status);
    if (status != 0) rb_jump_tag(status);

    const ModulesLock held;
    list_module(prepared, std::string_view(RSTRING_PTR(feature), RSTRING_LEN(feature)));
}

// Prepares a module image of the archive, whose buffer stays as it was read: an ELF image from
// the archive's bytes themselves, any other through prepare_image on a copy of them.
void prepare_entry(const uint8_t* bytes, size_t size, std::string_view feature, Prepared& out,
                   bool find_init = true) {
    if (image_format(bytes, size) == ImageFormat::elf) {
        prepare_archive_elf(bytes, size, feature, out, find_init);
        return;
    }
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
    FailureWords words;
    {
        const ModulesLock held;
        prepare_entry(data, size, std::string_view(RSTRING_PTR(feature), RSTRING_LEN(feature)),
                      prepared);
        describe_failure(prepared, Reader::require, words);
    }
    finish_module(prepared, words, feature);
}

void load_module_file(VALUE path, VALUE feature) {
    Check_Type(path, T_STRING);
    Check_Type(feature, T_STRING);
    Prepared prepared;
    FailureWords words;
    // Raises for a path holding a NUL, so before the lock is taken.
    const char* file = StringValueCStr(path);
    int err = 0;
    {
        const ModulesLock held;
        err = prepare_file(file, std::string_view(RSTRING_PTR(feature), RSTRING_LEN(feature)),
                           prepared);
        describe_failure(prepared, Reader::require, words);
    }
    if (err != 0) raise_load_failure(path, err);
    finish_module(prepared, words, feature);
}

void* open_module_image(const uint8_t* data, size_t size, std::string_view feature,
                        std::string& failure) {
    Prepared prepared;
    FailureWords words;
    const ModulesLock held;
    if (data == nullptr || size == 0) {
        prepared.failure = Failure::import_table;
    } else {
        prepare_entry(data, size, feature, prepared, false);
        if (prepared.failure == Failure::none) {
            list_module(prepared, feature);
            return prepared.handle;
        }
    }
    describe_failure(prepared, Reader::interpreter_loader, words);
    failure = words.text;
    return nullptr;
}

void unload_modules() {
    ModulesState& state = modules_state();
    const ModulesLock held;
    for (auto it = state.modules.rbegin(); it != state.modules.rend(); ++it) {
        dyn_close(it->handle);
        discard_module_file(it->file);
    }
    state.modules.clear();
    unload_packed_libraries();
}

void end_modules(archive_format::Semantics semantics) {
    if (semantics == archive_format::Semantics::launcher || kBuiltForWindows) unload_modules();
}

}  // namespace mx

// The executable's own file name, without directory, cut or zero-padded to `size`.
extern "C" char* MxGetSelfFileName(char* buffer, size_t size) {
    return mx::copy_file_name(mx::self_path(), buffer, size);
}
