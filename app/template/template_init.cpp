// Loading the page-template module: registers the compiled page "./tonquill.html".
#include <ruby.h>

#include "page_tokens.h"
#include "page_walk.h"
#include "template_state.h"

namespace {

VALUE library_const(VALUE amrita, const char* name) {
    VALUE value = rb_const_get(amrita, rb_intern(name));
    rb_gc_register_mark_object(value);
    return value;
}

}  // namespace

// Called once when the module is loaded: makes the registry, loads the library (through the
// interpreter's require, which the launcher answers from its archive first), takes the
// library's classes, then defines Tonquill::Templates and Tonquill::T001 with its instance, and
// the annotator's walk over the article, Tonquill.scan_body_items.
extern "C" TQ_INIT_EXPORT void Init_template(void) {
    VALUE registry = rb_hash_new();
    rb_gc_register_mark_object(registry);

    rb_require("amrita/accel");

    tq::Library& lib = tq::library();
    VALUE amrita = rb_const_get(rb_cObject, rb_intern("Amrita"));
    lib.amrita = amrita;
    rb_gc_register_mark_object(amrita);
    lib.compiled_template = library_const(amrita, "CCompiledTemplate");
    lib.node = library_const(amrita, "Node");
    lib.null = library_const(amrita, "Null");
    lib.sanitized_string = library_const(amrita, "SanitizedString");
    lib.dictionary = library_const(amrita, "AmritaDictionary");
    lib.amulet = library_const(amrita, "Amulet");
    lib.attr = library_const(amrita, "Attr");
    lib.attr_array = library_const(amrita, "AttrArray");
    lib.element = library_const(amrita, "Element");
    lib.accelerator = rb_define_module_under(amrita, "AmritaAccelerator");

    VALUE tonquill = rb_define_module("Tonquill");
    rb_const_set(tonquill, rb_intern("Templates"), registry);
    rb_define_singleton_method(tonquill, "scan_body_items", RUBY_METHOD_FUNC(tq::scan_body_items),
                               -1);

    VALUE page_class = rb_define_class_under(tonquill, "T001", lib.compiled_template);
    rb_define_alloc_func(page_class, tq::allocate_template);
    VALUE page = rb_class_new_instance(0, nullptr, page_class);
    rb_hash_aset(registry, rb_str_new_cstr("./tonquill.html"), page);

    rb_define_method(page_class, "execute", RUBY_METHOD_FUNC(tq::execute_page), 4);
    rb_define_method(page_class, "amulet_specs", RUBY_METHOD_FUNC(tq::page_amulet_specs), 0);
}
