// The compiled page template's own data, held by its instance: the fixed pieces as frozen
// strings, and the element objects for tags with attributes (built on first use and kept).
#pragma once

#include <array>

#include <ruby.h>

#include "page_text.h"

namespace tq {

// Library classes and modules the template relies on, taken once at load time.
struct Library {
    VALUE compiled_template = Qnil;
    VALUE node = Qnil;
    VALUE null = Qnil;
    VALUE sanitized_string = Qnil;
    VALUE dictionary = Qnil;
    VALUE amulet = Qnil;
    VALUE attr = Qnil;
    VALUE attr_array = Qnil;
    VALUE element = Qnil;
    VALUE accelerator = Qnil;
    VALUE amrita = Qnil;
};

Library& library();

struct DynStrings {
    VALUE open_lead, trail_close;    // written around the inner data of a hash value
    VALUE open, lead, trail, close;  // the same pieces one by one
    VALUE as_in_template, content;
};

struct TemplateState {
    std::array<VALUE, kPieceCount> pieces{};
    std::array<DynStrings, kDynCount> dyn{};
    std::array<std::array<VALUE, 2>, kTaggedCount> attr_names{};
    std::array<std::array<VALUE, 2>, kTaggedCount> attr_values{};
    std::array<VALUE, kTaggedCount> elements{};  // Qnil until first used
};

extern const rb_data_type_t kTemplateStateType;

// Allocator of the template class: an instance carrying a fresh TemplateState.
VALUE allocate_template(VALUE klass);

// The state of a template instance; raises TypeError when `self` is not one.
TemplateState& template_state(VALUE self);

// The element object for `tagged`, built with its name and attributes in the template's order
// on first use and kept for the life of the template.
VALUE tagged_element(TemplateState& state, Tagged tagged);

}  // namespace tq
