// The evaluation step shared by the startup run and the archive-first require.
#include "mx_eval.h"

#include <ruby/encoding.h>

#include "mx_kcode.h"

namespace mx {

namespace {

ID eval_id = 0;
VALUE toplevel_binding = Qundef;

}  // namespace

void eval_script(VALUE text, VALUE file_name) {
    if (eval_id == 0) eval_id = rb_intern("eval");
    if (toplevel_binding == Qundef) {
        toplevel_binding = rb_const_get(rb_mKernel, rb_intern("TOPLEVEL_BINDING"));
        rb_gc_register_address(&toplevel_binding);
    }
    // Script texts carry the archive's character-code mode, whoever made the string.
    text = script_text_in_mode(text);
    rb_funcall(rb_mKernel, eval_id, 4, text, toplevel_binding, file_name, INT2FIX(1));
}

}  // namespace mx
