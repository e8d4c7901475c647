// The evaluation step shared by the startup run and the archive-first require.
#include "mx_eval.h"

#include <string_view>

#include <ruby/encoding.h>

#include "mx_kcode.h"
#include "mx_parser_api.h"
#include "mx_state.h"

namespace mx {

namespace {

// The parser's result as the linked interpreter (3.1) lays it out: a header of two words, then
// the body that the compiler takes, whose first member is the root node (null after an error).
struct ParsedScript {
    VALUE flags;
    void* node_buffer;
    struct {
        const void* root;
        VALUE compile_option;
        VALUE script_lines;
    } body;
};

// The start of a Binding's data as the linked interpreter lays it out: its block, whose first
// three words are the captured self, environment and instruction sequence.
struct BindingData {
    VALUE self;
    const VALUE* ep;
    const struct rb_iseq_struct* iseq;
};

// The instruction sequence of TOPLEVEL_BINDING's block: the parent of a main script, as the
// interpreter's front end gives it, which evaluations in the script's own bindings build on.
const struct rb_iseq_struct* toplevel_iseq() {
    VALUE binding = rb_const_get(rb_cObject, rb_intern("TOPLEVEL_BINDING"));
    return static_cast<const BindingData*>(RTYPEDDATA_DATA(binding))->iseq;
}

struct EvalCall {
    VALUE text;
    VALUE file_name;
};

// rb_protect body: Kernel#eval(text, TOPLEVEL_BINDING, file_name, 1).
VALUE call_eval(VALUE arg) {
    const EvalCall* call = reinterpret_cast<const EvalCall*>(arg);
    const CoreState& core = core_state();
    return rb_funcall(rb_mKernel, core.eval_id, 4, call->text, core.toplevel_binding,
                      call->file_name, INT2FIX(1));
}

struct BacktraceEdit {
    VALUE exception;
    long outer_depth;
};

// rb_protect body: removes the position of the evaluation step's own `eval` call from the
// exception's backtrace. It stands just above the `outer_depth` positions that were live
// when the step began, so a script's backtrace ends with its own top level, as when the
// interpreter runs a file.
VALUE remove_eval_position(VALUE arg) {
    const BacktraceEdit* edit = reinterpret_cast<const BacktraceEdit*>(arg);
    VALUE backtrace = rb_funcall(edit->exception, rb_intern("backtrace"), 0);
    if (!RB_TYPE_P(backtrace, T_ARRAY)) return Qnil;
    const long at = RARRAY_LEN(backtrace) - edit->outer_depth - 1;
    if (at < 0) return Qnil;
    VALUE element = RARRAY_AREF(backtrace, at);
    if (!RB_TYPE_P(element, T_STRING)) return Qnil;
    const std::string_view position(RSTRING_PTR(element), RSTRING_LEN(element));
    const std::string_view label = "in `eval'";
    if (position.size() < label.size() || position.substr(position.size() - label.size()) != label)
        return Qnil;
    VALUE edited = rb_ary_dup(backtrace);
    rb_ary_delete_at(edited, at);
    rb_funcall(edit->exception, rb_intern("set_backtrace"), 1, edited);
    return Qnil;
}

}  // namespace

void eval_script(VALUE text, VALUE file_name) {
    CoreState& core = core_state();
    if (core.eval_id == 0) core.eval_id = rb_intern("eval");
    if (core.toplevel_binding == Qundef) {
        core.toplevel_binding = rb_const_get(rb_mKernel, rb_intern("TOPLEVEL_BINDING"));
        rb_gc_register_address(&core.toplevel_binding);
    }
    // Script texts carry the archive's character-code mode, whoever made the string.
    EvalCall call{script_text_in_mode(text), file_name};
    const long outer_depth = RARRAY_LEN(rb_make_backtrace());

    int state = 0;
    rb_protect(call_eval, reinterpret_cast<VALUE>(&call), &state);
    if (state == 0) return;
    VALUE error = rb_errinfo();
    if (rb_obj_is_kind_of(error, rb_eException)) {
        BacktraceEdit edit{error, outer_depth};
        int edit_failed = 0;
        rb_protect(remove_eval_position, reinterpret_cast<VALUE>(&edit), &edit_failed);
        rb_set_errinfo(error);  // a failed edit must not replace the pending exception
    }
    rb_jump_tag(state);
}

void run_main_script(VALUE text, VALUE file_name) {
    text = script_text_in_mode(text);
    VALUE parser = rb_parser_new();
    rb_parser_set_context(parser, nullptr, 0);  // errors kept in the exception, not printed
    auto* ast =
        reinterpret_cast<ParsedScript*>(rb_parser_compile_string_path(parser, file_name, text, 1));
    if (ast == nullptr || ast->body.root == nullptr) {
        // A script that does not parse raises its SyntaxError as the evaluation step does.
        rb_set_errinfo(Qnil);
        if (ast != nullptr) rb_ast_dispose(reinterpret_cast<struct rb_ast_struct*>(ast));
        eval_script(text, file_name);
        return;
    }
    const struct rb_iseq_struct* iseq =
        rb_iseq_new_main(&ast->body, file_name, file_name, toplevel_iseq(), 1);
    rb_ast_dispose(reinterpret_cast<struct rb_ast_struct*>(ast));
    RB_GC_GUARD(parser);
    volatile VALUE held = reinterpret_cast<VALUE>(iseq);
    rb_iseq_eval_main(iseq);
    RB_GC_GUARD(held);
    RB_GC_GUARD(text);
}

}  // namespace mx
