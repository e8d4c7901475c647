// The interpreter's class GDBM over libgdbm: open (three-step, never waiting for the lock),
// fetch, store in replace mode, close. Keys and values are byte strings of exact length;
// fetched values come back as binary strings.
#include <ruby.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "dbm_file.h"

namespace {

VALUE gdbmClass = Qnil;
VALUE gdbmError = Qnil;

// One open database: the library handle (null once closed) and the name it was opened under,
// for error messages.
struct Database {
  GDBM_FILE handle;
  VALUE name;
};

void databaseMark(void* ptr) {
  auto* db = static_cast<Database*>(ptr);
  rb_gc_mark(db->name);
}

// Closing here is what lets the interpreter's finalisation close a handle that the script left
// open: the file is forced to disk and the lock released before the process ends.
void databaseFree(void* ptr) {
  auto* db = static_cast<Database*>(ptr);
  if (db->handle) gdbm_close(db->handle);
  ruby_xfree(db);
}

size_t databaseMemsize(const void*) { return sizeof(Database); }

const rb_data_type_t databaseType = {
    "GDBM",
    {databaseMark, databaseFree, databaseMemsize, nullptr, {nullptr}},
    nullptr,
    nullptr,
    RUBY_TYPED_FREE_IMMEDIATELY,
};

VALUE databaseAlloc(VALUE klass) {
  Database* db = nullptr;
  VALUE obj = TypedData_Make_Struct(klass, Database, &databaseType, db);
  db->handle = nullptr;
  db->name = Qnil;
  return obj;
}

// The checked structure behind `self`, whatever its state.
Database* databaseOf(VALUE self) {
  Database* db = nullptr;
  TypedData_Get_Struct(self, Database, &databaseType, db);
  return db;
}

// The open handle behind `self`; raises "closed GDBM file" when there is none.
GDBM_FILE openHandle(VALUE self) {
  Database* db = databaseOf(self);
  if (!db->handle) rb_raise(rb_eRuntimeError, "closed GDBM file");
  return db->handle;
}

// The name in double quotes, as system errors about the file show it.
VALUE quotedName(VALUE name) {
  VALUE text = rb_str_new_cstr("\"");
  rb_str_append(text, name);
  rb_str_cat_cstr(text, "\"");
  return text;
}

// Raises the error for a failed fetch, store or close on an open handle: the system error when
// the library's failure came from a system call, else GDBMError with the library's text.
[[noreturn]] void raiseHandleError(Database* db) {
  gdbm_error code = gdbm_last_errno(db->handle);
  int sysError = gdbm_check_syserr(code) ? gdbm_last_syserr(db->handle) : 0;
  if (sysError != 0) rb_syserr_fail_str(sysError, quotedName(db->name));
  rb_raise(gdbmError, "%s", gdbm_strerror(code));
}

// A datum from the library as a new binary string; the datum's memory is freed on every path.
struct DatumCopy {
  const char* ptr;
  long size;
};

VALUE datumToString(VALUE arg) {
  auto* copy = reinterpret_cast<DatumCopy*>(arg);
  return rb_str_new(copy->ptr, copy->size);
}

VALUE ownedDatumToString(datum d) {
  DatumCopy copy{d.dptr, d.dsize};
  int state = 0;
  VALUE str = rb_protect(datumToString, reinterpret_cast<VALUE>(&copy), &state);
  std::free(d.dptr);
  if (state) rb_jump_tag(state);
  return str;
}

datum stringDatum(VALUE str) {
  datum d;
  d.dptr = RSTRING_PTR(str);
  d.dsize = static_cast<int>(RSTRING_LEN(str));
  return d;
}

// Checks that a key or value fits the library's int length.
void checkLength(VALUE str) {
  if (RSTRING_LEN(str) > INT_MAX) rb_raise(rb_eArgError, "string too long for a GDBM record");
}

// GDBM.new(name) / initialize: opens `name` by the three-step rule, or raises the system error
// "<text> - \"name\"" or GDBMError with the library's text.
VALUE gdbmInitialize(VALUE self, VALUE name) {
  Database* db = databaseOf(self);
  FilePathValue(name);
  name = rb_str_new_frozen(name);
  if (db->handle) {
    GDBM_FILE old = db->handle;
    db->handle = nullptr;
    gdbm_close(old);
  }
  tq::dbm::OpenOutcome outcome = tq::dbm::openThreeStep(RSTRING_PTR(name));
  if (!outcome.handle) {
    if (outcome.systemFailure) rb_syserr_fail_str(outcome.sysError, quotedName(name));
    rb_raise(gdbmError, "%s", gdbm_strerror(outcome.gdbmError));
  }
  db->handle = outcome.handle;
  db->name = name;
  return self;
}

VALUE closeIfOpen(VALUE self) {
  if (databaseOf(self)->handle) rb_funcall(self, rb_intern("close"), 0);
  return Qnil;
}

// GDBM.open(name) -> handle; with a block, yields the handle, closes it afterwards and returns
// the block's value.
VALUE gdbmOpen(VALUE klass, VALUE name) {
  VALUE obj = rb_class_new_instance(1, &name, klass);
  if (!rb_block_given_p()) return obj;
  return rb_ensure(rb_yield, obj, closeIfOpen, obj);
}

// handle[key] -> the stored value as a new string, or nil when the key is absent.
VALUE gdbmFetch(VALUE self, VALUE key) {
  StringValue(key);
  checkLength(key);
  GDBM_FILE handle = openHandle(self);
  datum value = gdbm_fetch(handle, stringDatum(key));
  if (value.dptr) return ownedDatumToString(value);
  if (gdbm_last_errno(handle) == GDBM_ITEM_NOT_FOUND) return Qnil;
  raiseHandleError(databaseOf(self));
}

// handle[key] = value: stores in replace mode; a refused store raises.
VALUE gdbmStore(VALUE self, VALUE key, VALUE value) {
  StringValue(key);
  StringValue(value);
  checkLength(key);
  checkLength(value);
  GDBM_FILE handle = openHandle(self);
  if (gdbm_store(handle, stringDatum(key), stringDatum(value), GDBM_REPLACE) != 0)
    raiseHandleError(databaseOf(self));
  RB_GC_GUARD(key);
  RB_GC_GUARD(value);
  return value;
}

// handle.close: forces the file to disk, releases the lock, closes the file.
VALUE gdbmClose(VALUE self) {
  GDBM_FILE handle = openHandle(self);
  Database* db = databaseOf(self);
  db->handle = nullptr;
  if (gdbm_close(handle) != 0) {
    int sysError = errno;
    if (gdbm_check_syserr(gdbm_errno) && sysError != 0)
      rb_syserr_fail_str(sysError, quotedName(db->name));
    rb_raise(gdbmError, "%s", gdbm_strerror(gdbm_errno));
  }
  return Qnil;
}

// handle.keys -> every key, in the library's order, as new binary strings.
VALUE gdbmKeys(VALUE self) {
  GDBM_FILE handle = openHandle(self);
  VALUE keys = rb_ary_new();
  datum key = gdbm_firstkey(handle);
  while (key.dptr) {
    VALUE str = ownedDatumToString(key);
    rb_ary_push(keys, str);
    key = gdbm_nextkey(handle, stringDatum(str));
  }
  if (gdbm_last_errno(handle) != GDBM_ITEM_NOT_FOUND) raiseHandleError(databaseOf(self));
  return keys;
}

VALUE gdbmClosedP(VALUE self) { return databaseOf(self)->handle ? Qfalse : Qtrue; }

}  // namespace

extern "C" __attribute__((visibility("default"))) void Init_gdbm(void) {
  gdbmError = rb_define_class("GDBMError", rb_eStandardError);
  gdbmClass = rb_define_class("GDBM", rb_cObject);
  rb_define_alloc_func(gdbmClass, databaseAlloc);
  rb_define_singleton_method(gdbmClass, "open", RUBY_METHOD_FUNC(gdbmOpen), 1);
  rb_define_method(gdbmClass, "initialize", RUBY_METHOD_FUNC(gdbmInitialize), 1);
  rb_define_method(gdbmClass, "[]", RUBY_METHOD_FUNC(gdbmFetch), 1);
  rb_define_method(gdbmClass, "[]=", RUBY_METHOD_FUNC(gdbmStore), 2);
  rb_define_method(gdbmClass, "close", RUBY_METHOD_FUNC(gdbmClose), 0);
  rb_define_method(gdbmClass, "keys", RUBY_METHOD_FUNC(gdbmKeys), 0);
  rb_define_method(gdbmClass, "closed?", RUBY_METHOD_FUNC(gdbmClosedP), 0);
}
