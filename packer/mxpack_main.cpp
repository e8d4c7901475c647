// mxpack: joins a launcher core and an archive of entries into one executable, or lists the
// entries of a joined executable. All file access is here; the rest works on bytes.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "collect.h"
#include "command_line.h"
#include "core_image.h"
#include "entry_plan.h"
#include "linked_in_part_files.h"
#include "mx_archive_format.h"
#include "mx_archive_writer.h"
#include "mx_console.h"
#include "mx_file.h"
#include "mx_self_path.h"
#include "native_library_files.h"
#include "output_file.h"
#include "pack_error.h"
#include "pack_options.h"

namespace mxpack {

namespace {

// The archive's time stamp: SOURCE_DATE_EPOCH when set, else now.
uint32_t time_stamp() {
    const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
    if (epoch == nullptr || epoch[0] == '\0') return static_cast<uint32_t>(std::time(nullptr));
    uint64_t value = 0;
    for (const char* c = epoch; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || value > 0xffffffffu / 10)
            throw PackError("SOURCE_DATE_EPOCH must be a number of seconds from 0 to 4294967295");
        value = value * 10 + static_cast<uint64_t>(*c - '0');
    }
    if (value > 0xffffffffu)
        throw PackError("SOURCE_DATE_EPOCH must be a number of seconds from 0 to 4294967295");
    return static_cast<uint32_t>(value);
}

// mxcore beside the running mxpack.
std::string default_core() {
    const std::string path = mx::self_path();
    if (path.empty()) throw PackError("cannot find mxcore: give --core");
    return path.substr(0, path.find_last_of(mx::kPathSeparators) + 1) + kCoreFileName;
}

// One line per entry, as --list EXE prints them, with a tab and the entry's source and origin.
std::string plan_listing(const mx::ArchiveEntry& startup,
                         const std::vector<mx::ArchiveEntry>& others,
                         const std::vector<PlannedEntry>& planned) {
    std::map<std::string, const PlannedEntry*> by_name;
    for (const PlannedEntry& entry : planned) by_name[entry.name] = &entry;
    std::vector<const mx::ArchiveEntry*> ordered{&startup};
    for (size_t i : mx::archive_order(others)) ordered.push_back(&others[i]);
    std::string out;
    for (size_t id = 1; id <= ordered.size(); ++id) {
        const mx::ArchiveEntry& entry = *ordered[id - 1];
        const PlannedEntry& source = *by_name.at(entry.name);
        out += std::to_string(id) + " " + std::to_string(source.kind) + " " +
               std::to_string(entry.data.size()) + " " + entry.name + "\t" + source.source + " (" +
               source.origin + ")\n";
    }
    return out;
}

uint32_t options_word(const PackOptions& options, const EntryPlan& plan) {
    return options.kcode | (options.program_semantics ? mx::archive_format::kProgramSemantics : 0) |
           (plan.carries_rubygems ? mx::archive_format::kRubyGems : 0);
}

// What an entry holds: the bytes mxpack writes itself, or its source's bytes followed by the
// text the packer appends to them; nothing for a directory.
std::vector<uint8_t> entry_bytes(const PlannedEntry& entry) {
    if (entry.kind == mx::kEntryLoadPath || entry.kind == mx::kEntryDirectory) return {};
    if (entry.content != nullptr) {
        const std::string_view text(entry.content);
        return std::vector<uint8_t>(text.begin(), text.end());
    }
    std::vector<uint8_t> bytes = read_file(entry.source);
    bytes.insert(bytes.end(), entry.appended.begin(), entry.appended.end());
    return bytes;
}

// Generated from the interpreter build: the extension libraries the launcher links in, and
// those of them whose Ruby part has their name.
const std::vector<std::string> kLinkedIn = {
#include "mx_builtin_names.inc"
};
const std::vector<RubyPart> kRubyParts = {
#include "mx_builtin_ruby_parts.inc"
};

// The Ruby parts of the linked-in libraries that listed scripts require come from the machine's
// ruby; one it does not have is a warning: the program would get what the compiled part alone
// defines.
void add_ruby_parts(EntryPlan& plan) {
    for (const UnpackedPart& part : add_linked_in_ruby_parts(plan, kLinkedIn, kRubyParts)) {
        mx::write_console_text(stderr, "mxpack: warning: " + part.file + ":" +
                                           std::to_string(part.line) + ": '" + part.library +
                                           "' is linked in without its Ruby part, which the "
                                           "machine's ruby does not have: the program gets only "
                                           "what the compiled part defines (pack " +
                                           part.library + ".rb with what it requires)\n");
    }
}

// mxpack's own message on the standard error stream.
void report(const std::string& message) {
    mx::write_console_text(stderr, "mxpack: " + message + "\n");
}

// Packs what `options` ask for; returns the exit status.
int pack(const PackOptions& options) {
    // What needs no input is checked before a traced program is run for nothing.
    std::string core_path;
    std::vector<uint8_t> core;
    uint32_t stamp = 0;
    if (!options.list_plan) {
        core_path = options.core.empty() ? default_core() : options.core;
        stamp = time_stamp();
        core = read_file(core_path);
    }
    int failed_status = 0;
    EntryPlan plan;
    try {
        plan = collect_entries(options, failed_status);
    } catch (const PackError& error) {
        if (failed_status == 0) throw;
        report(error.what());
        return failed_status;
    }
    add_ruby_parts(plan);
    if (options.list_plan) {
        // The listing shows the libraries a pack would take, so it asks the core what it
        // brings, where there is one to ask.
        try {
            core = read_file(options.core.empty() ? default_core() : options.core);
        } catch (const PackError&) {
        }
    }
    add_native_libraries(plan, core);
    // A general program is known by the name it is packed as: its startup script runs under
    // that name, unless the command line named the script itself.
    const bool startup_named =
        !options.trace && !options.entries.empty() && options.entries.front().named;
    if (options.program_semantics && !options.output.empty() && !startup_named) {
        // A Windows core's program is an ".exe" whichever system packs it.
        const PathRules rules{kNativeRules.separators, is_pe_image(core)
                                                           ? kWindowsRules.executable_suffix
                                                           : kNativeRules.executable_suffix};
        const std::string wanted =
            startup_name_for_output(plan.entries().front().name, options.output, rules);
        // A startup entry that is no script is refused below, under its own name.
        if (plan.entries().front().kind == mx::kEntryScript &&
            wanted != plan.entries().front().name && !plan.rename_startup(wanted))
            report("warning: the startup script cannot be named '" + wanted +
                   "' after the output: the tree holds '" + wanted +
                   "' already (a directory or file of the program or its libraries), so it "
                   "keeps its name '" +
                   plan.entries().front().name +
                   "', which $0 and messages show; an output named otherwise (such as '" + wanted +
                   "-packed') names the program after it");
    }
    const std::vector<PlannedEntry>& planned = plan.entries();
    const std::string output =
        options.output.empty() ? default_output_name(planned.front().name) : options.output;
    if (!options.list_plan) {
        if (same_file(output, core_path))
            throw PackError("the output '" + output + "' would replace the core");
        for (const PlannedEntry& entry : planned) {
            if (entry.kind != mx::kEntryLoadPath && entry.kind != mx::kEntryDirectory &&
                entry.content == nullptr && same_file(output, entry.source))
                throw PackError("the output '" + output + "' would replace the input '" +
                                entry.source + "'");
        }
    }

    mx::ArchiveEntry startup{planned.front().name, entry_bytes(planned.front()),
                             planned.front().kind};
    std::vector<mx::ArchiveEntry> others;
    for (size_t i = 1; i < planned.size(); ++i)
        others.push_back({planned[i].name, entry_bytes(planned[i]), planned[i].kind});
    if (options.list_plan) {
        // The same checks as writing, so that a listing that succeeds packs.
        mx::build_archive(startup, others, 0, options_word(options, plan));
        std::fputs(plan_listing(startup, others, planned).c_str(), stdout);
        return 0;
    }
    // Stored as is after an ELF core, the libraries and modules stand at page boundaries of the
    // file.
    const uint64_t placed_at =
        options.compress || is_pe_image(core) ? mx::kUnplaced : uint64_t{core.size()};
    const std::vector<uint8_t> archive = mx::build_archive(startup, std::move(others), stamp,
                                                           options_word(options, plan), placed_at);
    std::vector<uint8_t> joined;
    try {
        joined = join_core(core, archive, options.compress);
    } catch (const PackError& error) {
        throw PackError("core '" + core_path + "': " + error.what());
    }
    write_executable(output, joined);
    return 0;
}

void list(const std::string& path) {
    const std::vector<uint8_t> executable = read_file(path);
    try {
        std::vector<uint8_t> archive = extract_archive(executable);
        std::fputs(list_entries(archive).c_str(), stdout);
    } catch (const PackError& error) {
        throw PackError("'" + path + "': " + error.what());
    }
}

}  // namespace

}  // namespace mxpack

int main(int argc, char** argv) {
    using namespace mxpack;
    PackOptions options;
    try {
        options = parse_options(command_line_arguments(argc, argv));
    } catch (const PackError& error) {
        report(error.what());
        return 2;
    }
    if (options.help) {
        std::fputs(usage_text(), stdout);
        return 0;
    }
    try {
        if (!options.list_path.empty()) {
            list(options.list_path);
        } else {
            const int status = pack(options);
            if (status != 0) return status;
        }
    } catch (const PackError& error) {
        report(error.what());
        return 1;
    } catch (const std::bad_alloc&) {
        report("out of memory");
        return 1;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
