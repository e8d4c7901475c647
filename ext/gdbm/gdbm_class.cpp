// The interpreter's class GDBM over libgdbm: open (three-step, or for reading only with the
// shared lock; another process's lock waited for, up to a bound), fetch, store in replace mode,
// close. Keys and values are byte strings of exact length;
// fetched values come back as binary strings.
#include <ruby.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "dbm_file.h"

namespace {

VALUE gdbm_class = Qnil;
VALUE gdbm_error_class = Qnil;

// One open database: the library handle (null once closed) and the name it was opened under,
// for error messages.
struct Database {
    GDBM_FILE handle;
    VALUE name;
};

void database_mark(void* ptr) {
    auto* db = static_cast<Database*>(ptr);
    rb_gc_mark(db->name);
}

// Closing here is what lets the interpreter's finalisation close a handle that the script left
// open: the file is forced to disk and the lock released before the process ends.
void database_free(void* ptr) {
    auto* db = static_cast<Database*>(ptr);
    if (db->handle) gdbm_close(db->handle);
    ruby_xfree(db);
}

size_t database_memsize(const void*) { return sizeof(Database); }

const rb_data_type_t database_type = {
    "GDBM",
    {database_mark, database_free, database_memsize, nullptr, {nullptr}},
    nullptr,
    nullptr,
    RUBY_TYPED_FREE_IMMEDIATELY,
};

VALUE database_alloc(VALUE klass) {
    Database* db = nullptr;
    VALUE obj = TypedData_Make_Struct(klass, Database, &database_type, db);
    db->handle = nullptr;
    db->name = Qnil;
    return obj;
}

// The checked structure behind `self`, whatever its state.
Database* database_of(VALUE self) {
    Database* db = nullptr;
    TypedData_Get_Struct(self, Database, &database_type, db);
    return db;
}

// The open handle behind `self`; raises "closed GDBM file" when there is none.
GDBM_FILE open_handle(VALUE self) {
    Database* db = database_of(self);
    if (!db->handle) rb_raise(rb_eRuntimeError, "closed GDBM file");
    return db->handle;
}

// The name in double quotes, as system errors about the file show it.
VALUE quoted_name(VALUE name) {
    VALUE text = rb_str_new_cstr("\"");
    rb_str_append(text, name);
    rb_str_cat_cstr(text, "\"");
    return text;
}

// Raises the error for a failed fetch, store or close on an open handle: the system error when
// the library's failure came from a system call, else GDBMError with the library's text.
[[noreturn]] void raise_handle_error(Database* db) {
    gdbm_error code = gdbm_last_errno(db->handle);
    int sys_error = gdbm_check_syserr(code) ? gdbm_last_syserr(db->handle) : 0;
    if (sys_error != 0) rb_syserr_fail_str(sys_error, quoted_name(db->name));
    rb_raise(gdbm_error_class, "%s", gdbm_strerror(code));
}

// A datum from the library as a new binary string; the datum's memory is freed on every path.
struct DatumCopy {
    const char* ptr;
    long size;
};

VALUE datum_to_string(VALUE arg) {
    auto* copy = reinterpret_cast<DatumCopy*>(arg);
    return rb_str_new(copy->ptr, copy->size);
}

VALUE owned_datum_to_string(datum d) {
    DatumCopy copy{d.dptr, d.dsize};
    int state = 0;
    VALUE str = rb_protect(datum_to_string, reinterpret_cast<VALUE>(&copy), &state);
    std::free(d.dptr);
    if (state) rb_jump_tag(state);
    return str;
}

datum string_datum(VALUE str) {
    datum d;
    d.dptr = RSTRING_PTR(str);
    d.dsize = static_cast<int>(RSTRING_LEN(str));
    return d;
}

// Checks that a key or value fits the library's int length.
void check_length(VALUE str) {
    if (RSTRING_LEN(str) > INT_MAX) rb_raise(rb_eArgError, "string too long for a GDBM record");
}

// The mode argument that asks for reading only, as the interpreter's own binding numbers it.
constexpr int kReaderMode = 0;
// The mode argument of the three-step rule (also what no mode means).
constexpr int kWrcreatMode = 2;

// How long an open waits for another process's lock, in seconds: TONQUILL_LOCK_WAIT when it is
// a number from 0 up, else a minute, long enough for a rebuild of the whole dictionary.
constexpr double kDefaultLockWait = 60.0;
// After this long a waiting open says so once.
constexpr double kLockNoticeAfter = 1.0;
// Pauses between attempts grow from the first to the longest.
constexpr double kFirstPause = 0.005;
constexpr double kLongestPause = 0.1;

double lock_wait_bound() {
    const char* text = std::getenv("TONQUILL_LOCK_WAIT");
    if (!text || !*text) return kDefaultLockWait;
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (*end != '\0' || !std::isfinite(seconds) || seconds < 0) return kDefaultLockWait;
    return seconds;
}

// One open's waiting, in the interpreter: the notice and each pause may raise (an interrupt, a
// closed standard error), so they run protected and the open stops waiting; the state is raised
// again once the open has let go of what it took.
struct Waiting {
    VALUE name;
    double bound;
    double pause;
    bool noticed;
    int state;
};

VALUE write_lock_notice(VALUE arg) {
    auto* waiting = reinterpret_cast<Waiting*>(arg);
    VALUE line = rb_sprintf("%" PRIsVALUE ": waiting for %" PRIsVALUE
                            ", which another process has open (at most %g s)\n",
                            rb_gv_get("$0"), quoted_name(waiting->name), waiting->bound);
    rb_io_write(rb_gv_get("$stderr"), line);
    return Qnil;
}

VALUE sleep_a_little(VALUE arg) {
    auto* waiting = reinterpret_cast<Waiting*>(arg);
    const double seconds = waiting->pause;
    struct timeval interval;
    interval.tv_sec = static_cast<time_t>(seconds);
    interval.tv_usec = static_cast<long>((seconds - static_cast<double>(interval.tv_sec)) * 1e6);
    rb_thread_wait_for(interval);  // lets other threads and signal handlers run meanwhile
    return Qnil;
}

bool pause_for_lock(void* context, double waited) {
    auto* waiting = static_cast<Waiting*>(context);
    if (waiting->state || waited >= waiting->bound) return false;
    if (!waiting->noticed && waited >= kLockNoticeAfter) {
        waiting->noticed = true;
        rb_protect(write_lock_notice, reinterpret_cast<VALUE>(waiting), &waiting->state);
        if (waiting->state) return false;
    }
    waiting->pause = std::fmin(waiting->pause, waiting->bound - waited);
    rb_protect(sleep_a_little, reinterpret_cast<VALUE>(waiting), &waiting->state);
    waiting->pause = std::fmin(waiting->pause * 2, kLongestPause);
    return waiting->state == 0;
}

// GDBM.new(name, mode = nil) / initialize: opens `name` by the three-step rule, or with mode
// GDBM::READER for reading only (a missing or empty file is made a database by the three-step
// rule all the same); raises the system error "<text> - \"name\"" or GDBMError with the
// library's text. Another process's lock is waited for, up to the bound, with a notice on
// standard error after a second.
VALUE method_initialize(int argc, VALUE* argv, VALUE self) {
    VALUE name = Qnil;
    VALUE mode = Qnil;
    rb_scan_args(argc, argv, "11", &name, &mode);
    Database* db = database_of(self);
    FilePathValue(name);
    name = rb_str_new_frozen(name);
    const int open_mode = NIL_P(mode) ? kWrcreatMode : NUM2INT(mode);
    if (open_mode != kReaderMode && open_mode != kWrcreatMode)
        rb_raise(rb_eArgError, "GDBM mode must be GDBM::READER or GDBM::WRCREAT");
    if (db->handle) {
        GDBM_FILE old = db->handle;
        db->handle = nullptr;
        gdbm_close(old);
    }
    Waiting waiting{name, lock_wait_bound(), kFirstPause, false, 0};
    const tq::dbm::LockWait wait{pause_for_lock, &waiting};
    tq::dbm::OpenOutcome outcome = open_mode == kReaderMode
                                       ? tq::dbm::open_for_reading(RSTRING_PTR(name), wait)
                                       : tq::dbm::open_three_step(RSTRING_PTR(name), wait);
    if (waiting.state) {
        if (outcome.handle) gdbm_close(outcome.handle);
        rb_jump_tag(waiting.state);
    }
    if (!outcome.handle) {
        if (outcome.system_failure) rb_syserr_fail_str(outcome.sys_error, quoted_name(name));
        rb_raise(gdbm_error_class, "%s", gdbm_strerror(outcome.gdbm_code));
    }
    db->handle = outcome.handle;
    db->name = name;
    return self;
}

VALUE close_if_open(VALUE self) {
    if (database_of(self)->handle) rb_funcall(self, rb_intern("close"), 0);
    return Qnil;
}

// GDBM.open(name, mode = nil) -> handle; with a block, yields the handle, closes it afterwards
// and returns the block's value.
VALUE method_open(int argc, VALUE* argv, VALUE klass) {
    rb_check_arity(argc, 1, 2);
    VALUE obj = rb_class_new_instance(argc, argv, klass);
    if (!rb_block_given_p()) return obj;
    return rb_ensure(rb_yield, obj, close_if_open, obj);
}

// handle[key] -> the stored value as a new string, or nil when the key is absent.
VALUE method_fetch(VALUE self, VALUE key) {
    StringValue(key);
    check_length(key);
    GDBM_FILE handle = open_handle(self);
    datum value = gdbm_fetch(handle, string_datum(key));
    if (value.dptr) return owned_datum_to_string(value);
    if (gdbm_last_errno(handle) == GDBM_ITEM_NOT_FOUND) return Qnil;
    raise_handle_error(database_of(self));
}

// handle[key] = value: stores in replace mode; a refused store raises.
VALUE method_store(VALUE self, VALUE key, VALUE value) {
    StringValue(key);
    StringValue(value);
    check_length(key);
    check_length(value);
    GDBM_FILE handle = open_handle(self);
    if (gdbm_store(handle, string_datum(key), string_datum(value), GDBM_REPLACE) != 0)
        raise_handle_error(database_of(self));
    RB_GC_GUARD(key);
    RB_GC_GUARD(value);
    return value;
}

// handle.close: forces the file to disk, releases the lock, closes the file.
VALUE method_close(VALUE self) {
    GDBM_FILE handle = open_handle(self);
    Database* db = database_of(self);
    db->handle = nullptr;
    if (gdbm_close(handle) != 0) {
        int sys_error = errno;
        if (gdbm_check_syserr(gdbm_errno) && sys_error != 0)
            rb_syserr_fail_str(sys_error, quoted_name(db->name));
        rb_raise(gdbm_error_class, "%s", gdbm_strerror(gdbm_errno));
    }
    return Qnil;
}

// handle.keys -> every key, in the library's order, as new binary strings.
VALUE method_keys(VALUE self) {
    GDBM_FILE handle = open_handle(self);
    VALUE keys = rb_ary_new();
    datum key = gdbm_firstkey(handle);
    while (key.dptr) {
        VALUE str = owned_datum_to_string(key);
        rb_ary_push(keys, str);
        key = gdbm_nextkey(handle, string_datum(str));
    }
    if (gdbm_last_errno(handle) != GDBM_ITEM_NOT_FOUND) raise_handle_error(database_of(self));
    return keys;
}

// handle.empty? -> true when the database holds no record.
VALUE method_empty_p(VALUE self) {
    GDBM_FILE handle = open_handle(self);
    datum key = gdbm_firstkey(handle);
    if (key.dptr) {
        std::free(key.dptr);
        return Qfalse;
    }
    if (gdbm_last_errno(handle) != GDBM_ITEM_NOT_FOUND) raise_handle_error(database_of(self));
    return Qtrue;
}

VALUE method_closed_p(VALUE self) { return database_of(self)->handle ? Qfalse : Qtrue; }

}  // namespace

extern "C" TQ_INIT_EXPORT void Init_gdbm(void) {
    gdbm_error_class = rb_define_class("GDBMError", rb_eStandardError);
    gdbm_class = rb_define_class("GDBM", rb_cObject);
    rb_define_alloc_func(gdbm_class, database_alloc);
    rb_define_const(gdbm_class, "READER", INT2FIX(kReaderMode));
    rb_define_const(gdbm_class, "WRCREAT", INT2FIX(kWrcreatMode));
    rb_define_singleton_method(gdbm_class, "open", RUBY_METHOD_FUNC(method_open), -1);
    rb_define_method(gdbm_class, "initialize", RUBY_METHOD_FUNC(method_initialize), -1);
    rb_define_method(gdbm_class, "[]", RUBY_METHOD_FUNC(method_fetch), 1);
    rb_define_method(gdbm_class, "[]=", RUBY_METHOD_FUNC(method_store), 2);
    rb_define_method(gdbm_class, "close", RUBY_METHOD_FUNC(method_close), 0);
    rb_define_method(gdbm_class, "keys", RUBY_METHOD_FUNC(method_keys), 0);
    rb_define_method(gdbm_class, "closed?", RUBY_METHOD_FUNC(method_closed_p), 0);
    rb_define_method(gdbm_class, "empty?", RUBY_METHOD_FUNC(method_empty_p), 0);
}
