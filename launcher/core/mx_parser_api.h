// The parser's and the compiler's entry points (the interpreter's internal API, linked in
// statically), which its own front end uses to run the script it is given: for running a main
// script, and for asking the parser where that script ends.
#pragma once

#include <ruby.h>

extern "C" {
struct rb_ast_struct;
struct rb_iseq_struct;
VALUE rb_parser_new(void);
VALUE rb_parser_set_context(VALUE vparser, const struct rb_iseq_struct* base, int main);
struct rb_ast_struct* rb_parser_compile_string_path(VALUE vparser, VALUE fname, VALUE src,
                                                    int line);
VALUE rb_parser_end_seen_p(VALUE vparser);
VALUE rb_parser_encoding(VALUE vparser);
void rb_ast_dispose(struct rb_ast_struct* ast);
const struct rb_iseq_struct* rb_iseq_new_main(const void* ast_body, VALUE path, VALUE realpath,
                                              const struct rb_iseq_struct* parent, int opt);
VALUE rb_iseq_eval_main(const struct rb_iseq_struct* iseq);
}
