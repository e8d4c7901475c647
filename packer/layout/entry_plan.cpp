// Entry collisions.
#include "entry_plan.h"

#include "mx_archive_format.h"
#include "pack_error.h"

namespace mxpack {

namespace {

std::string described(const PlannedEntry& entry) {
    return "'" + entry.source + "' (" + entry.origin + ")";
}

bool has_origin(const std::string& origins, const std::string& origin) {
    size_t start = 0;
    while (start <= origins.size()) {
        size_t end = origins.find(", ", start);
        if (end == std::string::npos) end = origins.size();
        if (origins.compare(start, end - start, origin) == 0) return true;
        start = end + 2;
    }
    return false;
}

}  // namespace

void EntryPlan::add(const PlannedEntry& entry) {
    const auto [at, fresh] = by_name_.emplace(entry.name, entries_.size());
    if (fresh) {
        entries_.push_back(entry);
        return;
    }
    PlannedEntry& known = entries_[at->second];
    // A directory entry says only that the directory exists: another directory's of the same
    // name, or a load-path directory's, says no less, whatever its source.
    const auto is_directory = [](unsigned kind) {
        return kind == mx::kEntryDirectory || kind == mx::kEntryLoadPath;
    };
    if ((entry.kind == mx::kEntryDirectory && is_directory(known.kind)) ||
        (known.kind == mx::kEntryDirectory && entry.kind == mx::kEntryLoadPath)) {
        if (entry.kind == mx::kEntryLoadPath) {
            known.kind = entry.kind;
            known.source = entry.source;
        }
        if (!has_origin(known.origin, entry.origin)) known.origin += ", " + entry.origin;
        return;
    }
    if (known.source != entry.source || is_directory(known.kind) != is_directory(entry.kind)) {
        // A name the user chose can be chosen again; the others follow the files' places.
        const bool chosen =
            has_origin(known.origin, "command line") || has_origin(known.origin, "--add") ||
            has_origin(entry.origin, "command line") || has_origin(entry.origin, "--add");
        throw PackError(
            "entry '" + entry.name + "' would come from both " + described(known) + " and " +
            described(entry) +
            (chosen ? ": name one of them otherwise (NAME=PATH or --add SRC=NAME)" : ""));
    }
    if (!has_origin(known.origin, entry.origin)) known.origin += ", " + entry.origin;
    if (entry.kind == mx::kEntryScript && known.kind == mx::kEntryData)
        known.kind = mx::kEntryScript;
}

}  // namespace mxpack

namespace mxpack {

bool EntryPlan::rename_startup(const std::string& name) {
    if (entries_.empty() || entries_.front().kind != mx::kEntryScript || name.empty() ||
        by_name_.count(name) != 0)
        return false;
    auto below = by_name_.lower_bound(name + "/");
    if (below != by_name_.end() && below->first.starts_with(name + "/")) return false;
    by_name_.erase(entries_.front().name);
    entries_.front().name = name;
    by_name_[name] = 0;
    return true;
}

}  // namespace mxpack
