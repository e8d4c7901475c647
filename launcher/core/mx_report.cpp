// The console error report: built from the exception's class name, message and backtrace,
// every call protected so that a faulty exception object cannot raise a second error here.
#include "mx_report.h"

#include <vector>

#include "mx_console.h"
#include "mx_text.h"

namespace mx {

namespace {

struct Call {
    VALUE receiver;
    const char* method;
};

// rb_protect body: calls the method with no arguments.
VALUE call_method(VALUE arg) {
    const Call* call = reinterpret_cast<const Call*>(arg);
    return rb_funcall(call->receiver, rb_intern(call->method), 0);
}

// The result of receiver.method, or Qundef when it raised (the error is dropped).
VALUE protected_call(VALUE receiver, const char* method) {
    Call call{receiver, method};
    int failed = 0;
    VALUE result = rb_protect(call_method, reinterpret_cast<VALUE>(&call), &failed);
    if (failed != 0) {
        rb_set_errinfo(Qnil);
        return Qundef;
    }
    return result;
}

// The bytes of `value` when it is a String; else of its inspection; else `fallback`.
std::string text_of(VALUE value, const char* fallback) {
    if (value != Qundef && RB_TYPE_P(value, T_STRING)) return report_bytes(value);
    if (value != Qundef) {
        VALUE shown = protected_call(value, "inspect");
        if (shown != Qundef && RB_TYPE_P(shown, T_STRING)) return report_bytes(shown);
    }
    return fallback;
}

}  // namespace

void write_error_report(VALUE exception, FILE* out) {
    VALUE klass = protected_call(exception, "class");
    if (klass == Qundef) klass = rb_obj_class(exception);
    VALUE class_name = protected_call(klass, "name");
    std::string name = text_of(class_name == Qnil ? klass : class_name, "?");
    std::string message = text_of(protected_call(exception, "message"), "");

    std::vector<std::string> positions;
    VALUE backtrace = protected_call(exception, "backtrace");
    if (backtrace != Qundef && RB_TYPE_P(backtrace, T_ARRAY)) {
        for (long i = 0; i < RARRAY_LEN(backtrace); ++i) {
            VALUE element = RARRAY_AREF(backtrace, i);
            positions.push_back(text_of(element, "?"));
        }
    }

    std::string report;
    if (!positions.empty()) report = positions.front() + ": ";
    report += message + " (" + name + ")\n";
    for (size_t i = 1; i < positions.size(); ++i) report += "\tfrom " + positions[i] + "\n";
    write_console_text(out, report);
}

}  // namespace mx
