// Reading the reports of the machine's ruby.
#include "trace_report.h"

#include <algorithm>

#include "pack_error.h"

namespace mxpack {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The first occurrence keeps its place, so a list stays in the order of arrival. The search is
// linear, and `file` and `feature` records share one list, so a path sent under both tags appears
// once, where it came first.
void add_once(std::vector<std::string>& list, const std::string& value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// Records of one path, each path kept once, by tag.
const struct {
    const char* tag;
    // A pointer to member lets a row choose the vector to fill in whichever report is being read;
    // another tag with a single path needs only a row here.
    std::vector<std::string> RubyReport::*list;
} kPathRecords[] = {
    {"before", &RubyReport::preloaded},
    {"file", &RubyReport::loaded},
    {"feature", &RubyReport::loaded},
    {"root", &RubyReport::roots},
    {"libroot", &RubyReport::library_roots},
    {"userroot", &RubyReport::user_roots},
    {"cwdload", &RubyReport::cwd_loads},
    {"absload", &RubyReport::absolute_loads},
    {"required", &RubyReport::required},
    {"machinery", &RubyReport::machinery},
    {"defaultspecs", &RubyReport::default_spec_dirs},
};

// Records of two fields, kept as they come, by tag.
const struct {
    const char* tag;
    Pairs RubyReport::*list;
} kPairRecords[] = {
    {"relative", &RubyReport::relative}, {"dirref", &RubyReport::dir_refs},
    {"globbed", &RubyReport::globbed},   {"gemfile", &RubyReport::gem_files},
    {"gemspec", &RubyReport::gem_specs},
};

// Keeps a record that one of the tables names; false when none does.
bool read_listed_record(RubyReport& report, const std::vector<std::string>& record) {
    // Needs a record with at least its tag, which split_records ensures by refusing empty ones.
    const std::string& tag = record.front();
    const size_t fields = record.size() - 1;
    for (const auto& kind : kPathRecords) {
        if (tag != kind.tag) continue;
        // A known tag with the wrong number of fields counts as unlisted, so read_report throws
        // instead of keeping part of the record.
        if (fields != 1) return false;
        add_once(report.*kind.list, record[1]);
        return true;
    }
    for (const auto& kind : kPairRecords) {
        if (tag != kind.tag) continue;
        if (fields != 2) return false;
        (report.*kind.list).emplace_back(record[1], record[2]);
        return true;
    }
    return false;
}

}  // namespace

// A NUL found right at the start of a field ends the record. So `root NUL /a NUL NUL end NUL NUL`
// gives {root, /a} and {end}. Empty input gives no records.
std::vector<std::vector<std::string>> split_records(const std::string& bytes) {
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> fields;
    size_t start = 0;
    while (start < bytes.size()) {
        const size_t nul = bytes.find('\0', start);
        if (nul == std::string::npos) throw PackError("the ruby's report is cut short");
        if (nul == start) {
            // An empty field looks just like the end of a record, so the format cannot carry one.
            // Refusing empty records here lets callers use front() without a check.
            if (fields.empty()) throw PackError("the ruby's report holds an empty record");
            records.push_back(std::move(fields));
            // A moved-from vector has an unspecified content; clearing it makes it ready for the
            // next record.
            fields.clear();
        } else {
            fields.push_back(bytes.substr(start, nul - start));
        }
        start = nul + 1;
    }
    // The last field had its NUL, but the one that closes the record never came.
    if (!fields.empty()) throw PackError("the ruby's report is cut short");
    return records;
}

// A report that stops between two records is not an error here: it comes back with `complete`
// false, as empty input does, and the caller has to look at that flag.
RubyReport read_report(const std::string& bytes) {
    RubyReport report;
    // Kept aside until all records are read, so a `gemext` may come before or after its `gem`.
    std::vector<GemInfo> extensions;
    for (const std::vector<std::string>& record : split_records(bytes)) {
        // Nothing may follow `end`, not even a second `end`.
        if (report.complete) throw PackError("the ruby's report goes on after its end");
        const std::string& tag = record.front();
        const size_t fields = record.size() - 1;
        if (tag == "end" && fields == 0) {
            report.complete = true;
        } else if (tag == "started" && fields == 0) {
            report.started = true;
        } else if (tag == "script" && fields == 1) {
            report.script = record[1];
        } else if (tag == "read" && fields == 2) {
            report.reads.push_back({record[1], record[2]});
        } else if ((tag == "unfound" || tag == "optunfound") && (fields == 3 || fields == 4)) {
            // The gem name is sent only when there is one, as an empty field cannot be; with three
            // fields it becomes an empty string.
            report.unfound.push_back({record[1], record[2], record[3],
                                      fields == 4 ? record[4] : std::string(),
                                      tag == "optunfound"});
        } else if (tag == "gem" && fields >= 3) {
            // At least three fields means at least four elements, so begin() + 4 is at most end(),
            // and a gem without require paths gets an empty list.
            report.gems.push_back({record[1], record[2], record[3],
                                   std::vector<std::string>(record.begin() + 4, record.end()), "",
                                   ""});
        } else if (tag == "gemext" && fields == 4) {
            GemInfo ext;
            ext.name = record[1];
            ext.version = record[2];
            ext.extension_dir = record[3];
            ext.extension_tree = record[4];
            extensions.push_back(std::move(ext));
        } else if (tag == "rubygems" && fields == 0) {
            report.uses_rubygems = true;
        } else if (tag == "missing" && fields == 1) {
            report.missing.push_back(record[1]);
        } else if (!read_listed_record(report, record)) {
            // Also reached by a tag handled above whose field count did not fit, such as `script`
            // with two paths.
            throw PackError("the ruby's report holds an unknown record '" + tag + "'");
        }
    }
    // Joined by name and version. An extension record without its gem is dropped, and if two
    // match, the later one wins.
    for (GemInfo& gem : report.gems) {
        for (const GemInfo& ext : extensions) {
            if (ext.name == gem.name && ext.version == gem.version) {
                gem.extension_dir = ext.extension_dir;
                gem.extension_tree = ext.extension_tree;
            }
        }
    }
    return report;
}

// Changes only `into`, whose entries keep their places, with new ones added behind them. The
// child's `complete` flag is not looked at or carried over.
void merge_child_report(RubyReport& into, const RubyReport& child) {
    // The script is empty when the child's report had no `script` record; an empty path must not
    // get into the loaded files.
    if (!child.script.empty()) add_once(into.loaded, child.script);
    for (const std::string& path : child.loaded) add_once(into.loaded, path);
    for (const std::string& path : child.required) add_once(into.required, path);
    for (const std::string& path : child.machinery) add_once(into.machinery, path);
    // Appended without a check, so a pair that both processes report is there twice.
    into.relative.insert(into.relative.end(), child.relative.begin(), child.relative.end());
    for (const UnfoundRequire& unfound : child.unfound) {
        // The same require at the same place counts once; the entry already there keeps its `gem`
        // and `optional` values.
        const bool known =
            std::any_of(into.unfound.begin(), into.unfound.end(), [&](const auto& u) {
                return u.file == unfound.file && u.line == unfound.line && u.name == unfound.name;
            });
        if (!known) into.unfound.push_back(unfound);
    }
    for (const GemInfo& gem : child.gems) {
        // Gems are the same when their directories are, whatever their name and version; the known
        // entry stays as it is, extension directories included.
        const bool known = std::any_of(into.gems.begin(), into.gems.end(),
                                       [&](const GemInfo& g) { return g.dir == gem.dir; });
        if (!known) into.gems.push_back(gem);
    }
    for (const auto& spec : child.gem_specs) {
        if (std::find(into.gem_specs.begin(), into.gem_specs.end(), spec) == into.gem_specs.end())
            into.gem_specs.push_back(spec);
    }
    into.uses_rubygems = into.uses_rubygems || child.uses_rubygems;
}

}  // namespace mxpack
