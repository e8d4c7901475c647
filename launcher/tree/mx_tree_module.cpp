// `Moxel.root`: where the archive tree stands, for scripts that build paths of its files.
#include "mx_tree_module.h"

#include "mx_tree.h"

namespace mx {

namespace {

VALUE moxel_root(VALUE) {
    return rb_obj_freeze(rb_str_new(kTreeRoot.data(), static_cast<long>(kTreeRoot.size())));
}

}  // namespace

void define_tree_module() {
    VALUE moxel = rb_define_module("Moxel");
    rb_define_singleton_method(moxel, "root", moxel_root, 0);
}

}  // namespace mx
