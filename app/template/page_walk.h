// The compiled page: walks the page data element by element and streams the page.
#pragma once

#include <ruby.h>

namespace tq {

// Tonquill::T001#execute(data, stack, out, context): writes the page for `data` to `out`,
// each piece at once, using the element processor `context.ep` for tags with attributes.
// `stack` holds the enclosing values while the walk is inside a hash; it is left as it was
// found, also when the output or the library raises.
VALUE execute_page(VALUE self, VALUE data, VALUE stack, VALUE out, VALUE context);

// Tonquill::T001#amulet_specs: a new empty hash, since the page has no amulets.
VALUE page_amulet_specs(VALUE self);

}  // namespace tq
