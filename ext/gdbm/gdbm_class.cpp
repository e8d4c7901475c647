// The interpreter's class GDBM over libgdbm: open (three-step, never waiting for the lock),
// fetch, store in replace mode, close. Keys and values are byte strings of exact length;
// fetched values come back as binary strings.
#include <ruby.h>

#include <cerrno>
#include <climits>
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

// GDBM.new(name) / initialize: opens `name` by the three-step rule, or raises the system error
// "<text> - \"name\"" or GDBMError with the library's text.
VALUE method_initialize(VALUE self, VALUE name) {
    Database* db = database_of(self);
    FilePathValue(name);
    name = rb_str_new_frozen(name);
    if (db->handle) {
        GDBM_FILE old = db->handle;
        db->handle = nullptr;
        gdbm_close(old);
    }
    tq::dbm::OpenOutcome outcome = tq::dbm::open_three_step(RSTRING_PTR(name));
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

// GDBM.open(name) -> handle; with a block, yields the handle, closes it afterwards and returns
// the block's value.
VALUE method_open(VALUE klass, VALUE name) {
    VALUE obj = rb_class_new_instance(1, &name, klass);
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

VALUE method_closed_p(VALUE self) { return database_of(self)->handle ? Qfalse : Qtrue; }

}  // namespace

extern "C" TQ_INIT_EXPORT void Init_gdbm(void) {
    gdbm_error_class = rb_define_class("GDBMError", rb_eStandardError);
    gdbm_class = rb_define_class("GDBM", rb_cObject);
    rb_define_alloc_func(gdbm_class, database_alloc);
    rb_define_singleton_method(gdbm_class, "open", RUBY_METHOD_FUNC(method_open), 1);
    rb_define_method(gdbm_class, "initialize", RUBY_METHOD_FUNC(method_initialize), 1);
    rb_define_method(gdbm_class, "[]", RUBY_METHOD_FUNC(method_fetch), 1);
    rb_define_method(gdbm_class, "[]=", RUBY_METHOD_FUNC(method_store), 2);
    rb_define_method(gdbm_class, "close", RUBY_METHOD_FUNC(method_close), 0);
    rb_define_method(gdbm_class, "keys", RUBY_METHOD_FUNC(method_keys), 0);
    rb_define_method(gdbm_class, "closed?", RUBY_METHOD_FUNC(method_closed_p), 0);
}
