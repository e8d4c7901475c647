// Reading the reports of the machine's ruby.
#include "trace_report.h"

#include <algorithm>

#include "pack_error.h"

namespace mxpack {

std::vector<std::vector<std::string>> split_records(const std::string& bytes) {
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> fields;
    size_t start = 0;
    while (start < bytes.size()) {
        const size_t nul = bytes.find('\0', start);
        if (nul == std::string::npos) throw PackError("the ruby's report is cut short");
        if (nul == start) {
            if (fields.empty()) throw PackError("the ruby's report holds an empty record");
            records.push_back(std::move(fields));
            fields.clear();
        } else {
            fields.push_back(bytes.substr(start, nul - start));
        }
        start = nul + 1;
    }
    if (!fields.empty()) throw PackError("the ruby's report is cut short");
    return records;
}

RubyReport read_report(const std::string& bytes) {
    RubyReport report;
    std::vector<GemInfo> extensions;
    auto add_once = [](std::vector<std::string>& list, const std::string& value) {
        if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
    };
    for (const std::vector<std::string>& record : split_records(bytes)) {
        if (report.complete) throw PackError("the ruby's report goes on after its end");
        const std::string& tag = record.front();
        const size_t fields = record.size() - 1;
        if (tag == "end" && fields == 0) {
            report.complete = true;
        } else if (tag == "started" && fields == 0) {
            report.started = true;
        } else if (tag == "script" && fields == 1) {
            report.script = record[1];
        } else if (tag == "before" && fields == 1) {
            add_once(report.preloaded, record[1]);
        } else if ((tag == "file" || tag == "feature") && fields == 1) {
            add_once(report.loaded, record[1]);
        } else if (tag == "root" && fields == 1) {
            add_once(report.roots, record[1]);
        } else if (tag == "libroot" && fields == 1) {
            add_once(report.library_roots, record[1]);
        } else if (tag == "userroot" && fields == 1) {
            add_once(report.user_roots, record[1]);
        } else if (tag == "relative" && fields == 2) {
            report.relative.emplace_back(record[1], record[2]);
        } else if (tag == "read" && fields == 2) {
            report.reads.push_back({record[1], record[2]});
        } else if (tag == "cwdload" && fields == 1) {
            add_once(report.cwd_loads, record[1]);
        } else if (tag == "absload" && fields == 1) {
            add_once(report.absolute_loads, record[1]);
        } else if (tag == "dirref" && fields == 2) {
            report.dir_refs.emplace_back(record[1], record[2]);
        } else if (tag == "globbed" && fields == 2) {
            report.globbed.emplace_back(record[1], record[2]);
        } else if (tag == "required" && fields == 1) {
            add_once(report.required, record[1]);
        } else if ((tag == "unfound" || tag == "optunfound") && (fields == 3 || fields == 4)) {
            report.unfound.push_back({record[1], record[2], record[3],
                                      fields == 4 ? record[4] : std::string(),
                                      tag == "optunfound"});
        } else if (tag == "gem" && fields >= 3) {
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
        } else if (tag == "gemfile" && fields == 2) {
            report.gem_files.emplace_back(record[1], record[2]);
        } else if (tag == "gemspec" && fields == 2) {
            report.gem_specs.emplace_back(record[1], record[2]);
        } else if (tag == "machinery" && fields == 1) {
            add_once(report.machinery, record[1]);
        } else if (tag == "defaultspecs" && fields == 1) {
            add_once(report.default_spec_dirs, record[1]);
        } else if (tag == "rubygems" && fields == 0) {
            report.uses_rubygems = true;
        } else if (tag == "missing" && fields == 1) {
            report.missing.push_back(record[1]);
        } else {
            throw PackError("the ruby's report holds an unknown record '" + tag + "'");
        }
    }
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

void merge_child_report(RubyReport& into, const RubyReport& child) {
    auto add_once = [](std::vector<std::string>& list, const std::string& value) {
        if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
    };
    if (!child.script.empty()) add_once(into.loaded, child.script);
    for (const std::string& path : child.loaded) add_once(into.loaded, path);
    for (const std::string& path : child.required) add_once(into.required, path);
    for (const std::string& path : child.machinery) add_once(into.machinery, path);
    into.relative.insert(into.relative.end(), child.relative.begin(), child.relative.end());
    for (const UnfoundRequire& unfound : child.unfound) {
        const bool known =
            std::any_of(into.unfound.begin(), into.unfound.end(), [&](const auto& u) {
                return u.file == unfound.file && u.line == unfound.line && u.name == unfound.name;
            });
        if (!known) into.unfound.push_back(unfound);
    }
    for (const GemInfo& gem : child.gems) {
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
