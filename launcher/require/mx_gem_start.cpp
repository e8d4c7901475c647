// RubyGems for a general program whose archive tree carries it: the interpreter starts with
// gems disabled, so what its prelude would have loaded is loaded here, from the tree.
#include "mx_gem_start.h"

#include <ruby.h>

#include "mx_archive_format.h"
#include "mx_image_state.h"

namespace mx {

namespace {

constexpr const char* kHelpers[] = {"error_highlight", "did_you_mean"};

// Through Kernel#require, which RubyGems has taken over by then: as under ruby, the helpers'
// default gems are activated.
VALUE require_helper(VALUE index) {
    return rb_funcall(rb_cObject, rb_intern("require"), 1,
                      rb_str_new_cstr(kHelpers[FIX2INT(index)]));
}

// As the prelude: a helper that is missing only says so, since a program runs without it.
VALUE warn_missing_helper(VALUE index, VALUE) {
    rb_funcall(rb_mKernel, rb_intern("warn"), 1,
               rb_sprintf("`%s' was not loaded.", kHelpers[FIX2INT(index)]));
    return Qnil;
}

VALUE load_gem_machinery(VALUE) {
    rb_require("rubygems");
    for (int i = 0; i < 2; ++i)
        rb_rescue2(require_helper, INT2FIX(i), warn_missing_helper, INT2FIX(i), rb_eLoadError,
                   static_cast<VALUE>(0));
    return Qnil;
}

}  // namespace

int start_gems(archive_format::Semantics semantics) {
    if ((image_state().index.options & archive_format::kRubyGems) == 0 ||
        semantics != archive_format::Semantics::program)
        return 0;
    int failed = 0;
    rb_protect(load_gem_machinery, Qnil, &failed);
    return failed;
}

}  // namespace mx
