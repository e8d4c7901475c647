// Taking the Ruby parts of linked-in libraries from the machine's ruby.
#include "linked_in_part_files.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string_view>

#include "collect.h"
#include "mx_archive_format.h"
#include "mx_loadhint.h"
#include "tree_layout.h"

namespace mxpack {

namespace {

namespace fs = std::filesystem;

struct PartFile {
    std::string name;     // its path below its library directory, the entry's name
    std::string path;     // on the machine
    std::string library;  // whose Ruby part brought it in
};

bool is_regular_file(const std::string& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

const RubyPart* part_of(const std::vector<RubyPart>& parts, std::string_view library) {
    for (const RubyPart& part : parts) {
        if (part.library == library) return &part;
    }
    return nullptr;
}

class PartTaker {
  public:
    PartTaker(EntryPlan& plan, const std::vector<std::string>& linked_in,
              const std::vector<RubyPart>& parts)
        : plan_(plan), linked_in_(linked_in), parts_(parts) {}

    // The files of `library`'s Ruby part, below the directory where the machine's ruby has its
    // NAME.rb; false when it has none.
    bool take_part(const std::string& library, const std::string& brought_by) {
        const RubyPart* part = part_of(parts_, library);
        const std::string file = library + ".rb";
        const std::string path = mx::machine_library_for(file);
        if (part == nullptr || path.empty() || !path.ends_with("/" + file)) return false;
        const std::string root = path.substr(0, path.size() - file.size());
        for (const std::string& name : part->files) {
            if (is_regular_file(root + name)) pending_.push_back({name, root + name, brought_by});
        }
        return true;
    }

    void run() {
        while (!pending_.empty()) {
            const PartFile file = pending_.back();
            pending_.pop_back();
            if (plan_.has(file.name) || !taken_.insert(file.name).second) continue;
            std::error_code error;
            const fs::path source = fs::canonical(file.path, error);
            if (error) continue;
            plan_.add({file.name, mx::kEntryScript, source.generic_string(),
                       "Ruby part of " + file.library});
            const std::vector<uint8_t> bytes = read_file(source.generic_string());
            const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            for (const LiteralRequire& next : literal_requires(text)) follow(file, next);
        }
    }

  private:
    // What a file of a part requires: another part whole, a library file of the machine's ruby
    // (as a trace's reading would take it), or a file beside it; never what is linked in.
    void follow(const PartFile& file, const LiteralRequire& next) {
        const std::string root = file.path.substr(0, file.path.size() - file.name.size());
        if (next.relative) {
            const size_t slash = file.name.rfind('/');
            const std::string dir = slash == std::string::npos ? "" : file.name.substr(0, slash);
            std::string name = normal_path(dir.empty() ? next.name : dir + "/" + next.name);
            if (!name.ends_with(".rb")) name += ".rb";
            if (name == ".." || name.starts_with("../") || name.front() == '/' ||
                !is_regular_file(root + name))
                return;
            pending_.push_back({name, root + name, file.library});
            return;
        }
        const std::string bare =
            next.name.ends_with(".rb") ? next.name.substr(0, next.name.size() - 3) : next.name;
        if (next.name.ends_with(".so") || next.name.front() == '/' || next.name.front() == '.')
            return;
        if (part_of(parts_, bare) != nullptr) {
            take_part(bare, file.library);
            return;
        }
        if (std::find(linked_in_.begin(), linked_in_.end(), bare) != linked_in_.end()) return;
        const std::string name = bare + ".rb";
        const std::string path = mx::machine_library_for(name);
        if (!path.empty() && path.ends_with("/" + name))
            pending_.push_back({name, path, file.library});
    }

    EntryPlan& plan_;
    const std::vector<std::string>& linked_in_;
    const std::vector<RubyPart>& parts_;
    std::vector<PartFile> pending_;
    std::set<std::string> taken_;
};

}  // namespace

std::vector<UnpackedPart> add_linked_in_ruby_parts(EntryPlan& plan,
                                                   const std::vector<std::string>& linked_in,
                                                   const std::vector<RubyPart>& parts) {
    std::vector<std::string> texts;
    std::vector<std::string> files;
    std::set<std::string> names;
    std::vector<std::string> load_directories;
    for (const PlannedEntry& entry : plan.entries()) {
        names.insert(entry.name);
        if (entry.kind == mx::kEntryLoadPath) load_directories.push_back(entry.name);
        if (entry.kind != mx::kEntryScript || entry.content != nullptr ||
            entry.origin.find("command line") == std::string::npos)
            continue;
        const std::vector<uint8_t> bytes = read_file(entry.source);
        texts.emplace_back(bytes.begin(), bytes.end());
        files.push_back(entry.source);
    }
    std::vector<ScriptText> scripts;
    for (size_t i = 0; i < texts.size(); ++i) scripts.push_back({files[i], texts[i]});
    std::vector<std::string> with_part;
    for (const RubyPart& part : parts) with_part.push_back(part.library);

    std::vector<UnpackedPart> missing;
    PartTaker taker(plan, linked_in, parts);
    for (const UnpackedPart& part :
         unpacked_ruby_parts(scripts, names, load_directories, with_part)) {
        if (!taker.take_part(part.library, part.library)) missing.push_back(part);
    }
    taker.run();
    return missing;
}

}  // namespace mxpack
