// `Moxel.root` and the primitives of `Moxel::Tree`, over the launcher's archive tree. The
// archive stays read-only: texts are handed out as strings over the archive's own bytes, which
// the interpreter copies only when a script changes one.
#include "mx_tree_module.h"

#include <string>
#include <string_view>

#include "mx_eval.h"
#include "mx_state.h"

namespace mx {

namespace {

#ifdef _WIN32
// The tree script, as the build read it from mx_tree_access.rb.
constexpr char kTreeAccessScript[] =
#include "mx_tree_access.inc"
    ;

std::string_view text_of(VALUE string) {
    return std::string_view(RSTRING_PTR(string), static_cast<size_t>(RSTRING_LEN(string)));
}

VALUE new_string(std::string_view text) {
    return rb_str_new(text.data(), static_cast<long>(text.size()));
}

// The relative tree path of a String argument; raises TypeError for anything else.
std::string_view relative_argument(VALUE relative) {
    Check_Type(relative, T_STRING);
    return text_of(relative);
}

#endif

VALUE new_root_string(std::string_view text) {
    return rb_str_new(text.data(), static_cast<long>(text.size()));
}

VALUE moxel_root(VALUE) { return rb_obj_freeze(new_root_string(kTreeRoot)); }

#ifdef _WIN32

// Tree.relative(path): the path relative to the root after normalising, nil outside the tree.
VALUE tree_relative_of(VALUE, VALUE path) {
    Check_Type(path, T_STRING);
    std::optional<std::string> relative = tree_relative(text_of(path));
    return relative ? new_string(*relative) : Qnil;
}

// Tree.node(relative): :file, :directory or nil.
VALUE tree_node_of(VALUE, VALUE relative) {
    switch (tree_node(state().tree, relative_argument(relative))) {
        case TreeNode::file:
            return ID2SYM(rb_intern("file"));
        case TreeNode::directory:
            return ID2SYM(rb_intern("directory"));
        case TreeNode::none:
            break;
    }
    return Qnil;
}

// Tree.read(relative): the file's bytes as a binary String, nil when it names no file.
VALUE tree_read(VALUE, VALUE relative) {
    const uint32_t id = tree_file(state().tree, relative_argument(relative));
    if (id == 0) return Qnil;
    const uint8_t* data = entry_data(state().index, id);
    const uint32_t size = entry_size(state().index, id);
    if (data == nullptr || size == 0) return rb_str_new(nullptr, 0);
    return rb_str_new_static(reinterpret_cast<const char*>(data), size);
}

// Tree.size(relative): the file's size in bytes, nil when it names no file.
VALUE tree_size(VALUE, VALUE relative) {
    const uint32_t id = tree_file(state().tree, relative_argument(relative));
    return id == 0 ? Qnil : UINT2NUM(entry_size(state().index, id));
}

// Tree.children(relative): the sorted names in a directory, nil when it names none.
VALUE tree_children_of(VALUE, VALUE relative) {
    const std::vector<std::string>* names =
        tree_children(state().tree, relative_argument(relative));
    if (names == nullptr) return Qnil;
    VALUE result = rb_ary_new_capa(static_cast<long>(names->size()));
    for (const std::string& name : *names) rb_ary_push(result, new_string(name));
    return result;
}

// Tree.paths: the absolute path of every file and directory below the root.
VALUE tree_paths(VALUE) {
    const ArchiveTree& tree = state().tree;
    VALUE result = rb_ary_new_capa(static_cast<long>(tree.files.size() + tree.directories.size()));
    for (const auto& [relative, id] : tree.files)
        rb_ary_push(result, new_string(tree_path(relative)));
    for (const auto& [relative, names] : tree.directories) {
        if (!relative.empty()) rb_ary_push(result, new_string(tree_path(relative)));
    }
    return result;
}

// Tree.time: the archive's time stamp, the modification time of every node.
VALUE tree_time(VALUE) { return UINT2NUM(state().index.time_stamp); }
#endif

}  // namespace

void define_tree_module() {
    VALUE moxel = rb_define_module("Moxel");
    rb_define_singleton_method(moxel, "root", moxel_root, 0);
#ifdef _WIN32
    VALUE tree = rb_define_module_under(moxel, "Tree");
    rb_define_singleton_method(tree, "relative", tree_relative_of, 1);
    rb_define_singleton_method(tree, "node", tree_node_of, 1);
    rb_define_singleton_method(tree, "read", tree_read, 1);
    rb_define_singleton_method(tree, "size", tree_size, 1);
    rb_define_singleton_method(tree, "children", tree_children_of, 1);
    rb_define_singleton_method(tree, "paths", tree_paths, 0);
    rb_define_singleton_method(tree, "time", tree_time, 0);
#endif
}

void install_tree_access() {
#ifdef _WIN32
    eval_script(rb_str_new_static(kTreeAccessScript, sizeof kTreeAccessScript - 1),
                rb_str_new_cstr("<internal:moxel/tree>"));
#endif
}

}  // namespace mx
