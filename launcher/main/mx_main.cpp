// MxMain: the whole life of the program, from booting the interpreter to the clean-up.
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>

#include <ruby.h>
#include <ruby/encoding.h>
#include <ruby/io.h>

#include "mx_archive.h"
#include "mx_archive_format.h"
#include "mx_eval.h"
#include "mx_exports.h"
#include "mx_gem_start.h"
#include "mx_image_state.h"
#include "mx_interpreter.h"
#include "mx_kcode.h"
#include "mx_messages.h"
#include "mx_module.h"
#include "mx_require.h"
#include "mx_runtime.h"
#include "mx_selfmap.h"
#include "mx_selfread.h"
#include "mx_startup_data.h"
#include "mx_state.h"
#include "mx_streams.h"
#include "mx_tree.h"
#include "mx_tree_files.h"
#include "mx_tree_module.h"
#include "mx_tree_state.h"

namespace mx {

namespace {

using archive_format::Semantics;

// The semantics as an rb_protect body's argument, and back.
VALUE semantics_value(Semantics semantics) { return INT2FIX(static_cast<int>(semantics)); }
Semantics semantics_of_value(VALUE value) { return static_cast<Semantics>(FIX2INT(value)); }

// rb_protect body: runs the startup script of the index in the top-level binding, under the
// semantics given as its argument.
VALUE startup_run(VALUE semantics_argument) {
    const Semantics semantics = semantics_of_value(semantics_argument);
    const bool program = semantics == Semantics::program;
    const ArchiveIndex& index = image_state().index;
    const uint32_t id = index.startup_id;
    const uint8_t kind = entry_kind(index, id);
    const uint8_t* data = entry_data(index, id);
    const std::string_view name = entry_name(index, id);
    const std::string path = name.empty() ? std::string() : script_file_name(semantics, name);

    VALUE text = rb_enc_str_new(reinterpret_cast<const char*>(data), entry_size(index, id),
                                rb_enc_from_index(code_mode_encoding()));
    // A general program's script runs as the file of the tree it is, so __FILE__ == $0 and
    // __dir__ is the root; under the launcher's semantics it is named by its entry name.
    VALUE script_name = rb_str_new(path.data(), static_cast<long>(path.size()));
    // A general program's paths are in the file system's encoding, as the interpreter's own
    // front end gives $0 and __FILE__: what a script builds from __dir__ matches what Dir gives.
    if (program) rb_enc_associate_index(script_name, rb_filesystem_encindex());
    ruby_set_script_name(script_name);
    if (!name.empty()) {
        const std::string file = tree_path(name);
        define_startup_data(rb_str_new(file.data(), static_cast<long>(file.size())),
                            script_text_in_mode(text));
    }
    // A later file-table row with the startup id may have replaced the script: then there is
    // nothing to evaluate.
    if (kind == kEntryScript) {
        if (program)
            run_main_script(text, script_name);
        else
            eval_script(text, script_name);
    }
    return Qnil;
}

// An exception that ended the startup script, and the semantics it ran under.
struct Ending {
    VALUE exception;
    Semantics semantics;
};

// rb_protect body: true when the LocalJumpError's reason is :return or :break and every
// backtrace position lies in the startup script, i.e. it escaped that script's top level.
VALUE escaped_startup_top_level(VALUE ending_argument) {
    const Ending& ending = *reinterpret_cast<const Ending*>(ending_argument);
    VALUE reason = rb_funcall(ending.exception, rb_intern("reason"), 0);
    if (reason != ID2SYM(rb_intern("return")) && reason != ID2SYM(rb_intern("break")))
        return Qfalse;
    VALUE backtrace = rb_funcall(ending.exception, rb_intern("backtrace"), 0);
    if (!RB_TYPE_P(backtrace, T_ARRAY)) return Qfalse;
    const ArchiveIndex& index = image_state().index;
    const std::string prefix =
        script_file_name(ending.semantics, entry_name(index, index.startup_id)) + ":";
    for (long i = 0; i < RARRAY_LEN(backtrace); ++i) {
        VALUE element = RARRAY_AREF(backtrace, i);
        if (!RB_TYPE_P(element, T_STRING)) return Qfalse;
        std::string_view position(RSTRING_PTR(element), RSTRING_LEN(element));
        if (position.substr(0, prefix.size()) != prefix) return Qfalse;
    }
    return Qtrue;
}

// A `return` or `break` escaping the startup script's top level: the interpreter reports it
// as a LocalJumpError, which this run treats as an abnormal end without an exception.
bool is_non_local_exit(VALUE exception, Semantics semantics) {
    if (!rb_obj_is_kind_of(exception, rb_eLocalJumpError)) return false;
    int failed = 0;
    const Ending ending{exception, semantics};
    VALUE result = rb_protect(escaped_startup_top_level, reinterpret_cast<VALUE>(&ending), &failed);
    if (failed != 0) {
        rb_set_errinfo(Qnil);
        return false;
    }
    return RTEST(result);
}

// The signal an exception ends the process by, as the interpreter's clean-up sees it: a
// SignalException's own, or the SIGPIPE that a write to a closed pipe on a standard stream
// carries on its Errno::EPIPE; 0 for any other exception.
int ending_signal(VALUE exception) {
    const VALUE signal = rb_attr_get(exception, rb_intern("signo"));
    if (!FIXNUM_P(signal)) return 0;
    if (rb_obj_is_kind_of(exception, rb_eSignal) ||
        rb_obj_is_kind_of(exception, rb_eSystemCallError))
        return static_cast<int>(FIX2LONG(signal));
    return 0;
}

// Whether an exception that ends the run gets the error report. As under the interpreter, a
// process that a signal ends says nothing of it (an interrupt, a SignalException's subclass,
// excepted), nor does SystemExit.
bool is_reported(VALUE exception) {
    if (rb_obj_is_kind_of(exception, rb_eSystemExit)) return false;
    const int signal = ending_signal(exception);
    if (signal == 0) return true;
    if (rb_obj_is_kind_of(exception, rb_eSystemCallError)) return false;
    return rb_obj_class(exception) != rb_eSignal || signal == SIGSEGV;
}

// rb_protect body: is_reported under protection, since an exception's attributes are Ruby's.
VALUE reported_check(VALUE exception) { return is_reported(exception) ? Qtrue : Qfalse; }

// Runs body(argument) under rb_protect: the exception it ended with, taken from the interpreter
// (which then holds none), or nil when it returned or ended by anything but an exception.
VALUE exception_of(VALUE (*body)(VALUE), VALUE argument = Qnil) {
    int failed = 0;
    rb_protect(body, argument, &failed);
    if (failed == 0) return Qnil;
    const VALUE exception = rb_errinfo();
    rb_set_errinfo(Qnil);
    return rb_obj_is_kind_of(exception, rb_eException) ? exception : Qnil;
}

// Runs the startup script under protection and reports an uncaught error. Gives how the
// script ended: nil when it ran to its end, else the exception that ended it (a SystemExit,
// a signal's, a `return` from its top level, an error), which the interpreter's clean-up
// turns into the exit status after the at-exit procedures, as it does for its own scripts.
VALUE run_startup_script(Semantics semantics) {
    const VALUE exception = exception_of(startup_run, semantics_value(semantics));
    if (NIL_P(exception)) return Qnil;
    // A general program's script may end at its top level with `return`, as under the
    // interpreter's own front end; under the launcher's semantics that is an abnormal end.
    if (is_non_local_exit(exception, semantics))
        return semantics == Semantics::program ? Qnil : exception;
    int check_failed = 0;
    const VALUE reported = rb_protect(reported_check, exception, &check_failed);
    if (check_failed != 0) rb_set_errinfo(Qnil);
    const CoreState& core = core_state();
    if ((check_failed != 0 || RTEST(reported)) && core.on_error != nullptr)
        core.on_error(exception);
    return exception;
}

// rb_protect body: writes out what the standard output streams still buffer. Only open
// interpreter streams are flushed: a script may have closed STDOUT or put any object in $stdout.
VALUE flush_standard_output(VALUE) {
    VALUE streams[2] = {rb_gv_get("$stdout"), rb_const_get(rb_cObject, rb_intern("STDOUT"))};
    for (VALUE stream : streams) {
        if (!RB_TYPE_P(stream, T_FILE) || RFILE(stream)->fptr == nullptr) continue;
        if (RFILE(stream)->fptr->fd < 0) continue;
        rb_io_flush(stream);
    }
    return Qnil;
}

// Flushes standard output while a failure can still be reported: the flush at finalisation
// drops its errors, so a page smaller than the buffer would be lost without a word. A failure
// goes through the error report and ends a run that had succeeded as that failure; a closed
// pipe ends it by SIGPIPE, quietly, as it would have in the middle of the script.
VALUE settle_output(VALUE ending) {
    const VALUE exception = exception_of(flush_standard_output);
    if (NIL_P(exception)) return ending;
    int check_failed = 0;
    const VALUE reported = rb_protect(reported_check, exception, &check_failed);
    if (check_failed != 0) rb_set_errinfo(Qnil);
    if (check_failed == 0 && !RTEST(reported)) return exception;
    if (core_state().on_error != nullptr) core_state().on_error(exception);
    return NIL_P(ending) ? exception : ending;
}

// Completes the interpreter's own set-up that ruby_init leaves out: the encoding list, the
// methods the interpreter defines in Ruby (Integer#class, Array#pack, ...) and its prelude.
// Only the interpreter's option processing does these, so it runs on a fixed command line that
// reads nothing from the environment (no RUBYOPT, no gems) and executes nothing; the load path
// and ARGV it leaves are replaced right after.
void complete_interpreter_setup() {
    static char program[] = "mxcore";
    static char disable_all[] = "--disable=all";
    static char inline_script[] = "-e";
    static char empty_script[] = "";
    char* options[] = {program, disable_all, inline_script, empty_script, nullptr};
    ruby_options(4, options);
}

// Makes the load path exactly ["."]: no library directories, nothing from the environment.
void set_load_path() {
    VALUE load_path = rb_gv_get("$:");
    rb_ary_clear(load_path);
    rb_ary_push(load_path, rb_str_new_cstr("."));
}

// Puts the tree's root and load-path directories at the end of the load path: a general
// program's require searches them as any directory.
void add_tree_to_load_path(const ArchiveTree& tree) {
    VALUE load_path = rb_gv_get("$:");
    rb_ary_push(load_path, tree_load_path_entry(""));
    for (const std::string& directory : tree.load_path)
        rb_ary_push(load_path, tree_load_path_entry(directory));
}

void free_archive() { release_archive(image_state().archive); }

// Reads and indexes the archive: the semantics its options word chooses, the one choice of
// them, which is handed to whoever needs them. On failure nothing: the message has been
// printed and nothing stays allocated. Needs nothing of the interpreter.
std::optional<Semantics> read_and_index_archive() {
    ImageState& image = image_state();
    switch (read_own_archive(image.archive)) {
        case ReadStatus::ok:
            break;
        case ReadStatus::no_archive:
            print_message(kMsgNoArchive);
            return std::nullopt;
        case ReadStatus::read_failed:
            print_message(own_block_lacked_memory() ? kMsgNoMemory : kMsgReadFailed);
            return std::nullopt;
    }
    switch (index_archive(image.archive.bytes, image.archive.size, image.index).status) {
        case IndexStatus::ok:
            break;
        case IndexStatus::malformed:
            print_message(kMsgReadFailed);
            free_archive();
            return std::nullopt;
        case IndexStatus::no_startup:
            print_message(kMsgNoStartup);
            free_archive();
            return std::nullopt;
    }
    return archive_format::semantics_of(image.index.options);
}

// Serves the tree, and hands the require the semantics.
void serve_archive_tree(Semantics semantics) {
    tree_state().tree = build_tree(image_state().index);
    serve_tree(true);
    use_semantics(semantics);
}

// Sets the character-code mode, serves the tree and installs the semantics' require.
void install_archive(Semantics semantics) {
    set_code_mode(image_state().index.options);
    serve_archive_tree(semantics);
    // The launcher's own semantics keep the load path exactly "." and its own require; a
    // general program's has the tree alone: the working directory is not on it, as it is not
    // under the interpreter's own front end.
    if (semantics == Semantics::program) {
        rb_ary_clear(rb_gv_get("$:"));
        add_tree_to_load_path(tree_state().tree);
        install_program_require();
        provide_rbconfig();
    } else {
        install_require();
    }
}

// After the interpreter's clean-up: the tree, the modules, the index and the archive go.
void release_launcher(Semantics semantics) {
    serve_tree(false);
    end_modules(semantics);
    tree_state().tree = ArchiveTree();
    clear_index(image_state().index);
    use_semantics(Semantics::launcher);
    free_archive();
}

// A general program's executable started as its own interpreter: ruby's command line, with the
// runtime modules there as in the program.
int run_interpreter(int argc, char** argv) {
    serve_archive_tree(Semantics::program);
    define_runtime_module();
    define_tree_module();
    const int status = run_as_interpreter(argc, argv);
    release_launcher(Semantics::program);
    return status;
}

}  // namespace

}  // namespace mx

extern "C" int MxMain(int argc, char** argv, MxMessageCallback on_message,
                      MxErrorCallback on_error) {
    using namespace mx;
    CoreState& core = core_state();
    core.on_message = on_message;
    core.on_error = on_error;

    hold_own_image();
    if (!address_space_suffices()) {
        print_message(kMsgNoMemory);
        return 1;
    }
    // As the interpreter's own front end does: ARGV and ENV come in the locale's encoding.
    std::setlocale(LC_CTYPE, "");
    ruby_sysinit(&argc, &argv);
    RUBY_INIT_STACK;
    ruby_init();
    // Only a general program is the interpreter of its children; any other archive runs its
    // startup script whatever its environment says.
    const bool indexed = interpreter_requested(argc > 0 ? argv[0] : nullptr);
    std::optional<Semantics> semantics;
    if (indexed) {
        semantics = read_and_index_archive();
        if (!semantics) return 1;
        if (*semantics == Semantics::program) return run_interpreter(argc, argv);
    }
    complete_interpreter_setup();
    ruby_set_argv(argc - 1, argv + 1);
    set_load_path();
    prepare_standard_streams();
    define_runtime_module();
    define_tree_module();

    if (!indexed) {
        semantics = read_and_index_archive();
        if (!semantics) return 1;
    }
    install_archive(*semantics);
    // Again, now in the mode's encoding, as the interpreter's own -K options give them.
    ruby_set_argv(argc - 1, argv + 1);

    int failed = start_gems(*semantics);
    if (failed != 0 && core.on_error != nullptr) core.on_error(rb_errinfo());
    VALUE ending = rb_errinfo();
    rb_set_errinfo(Qnil);
    ending = failed != 0 ? ending : settle_output(run_startup_script(*semantics));

    // At-exit blocks, other threads and Ractors, finalisers and open files, then the status:
    // the interpreter's own clean-up, which lets an at-exit procedure change the status and
    // ends a process that a signal ended by that signal.
    rb_set_errinfo(ending);
    const int status = ruby_cleanup(0);
    release_launcher(*semantics);
    return status;
}
