// mxpack's option parsing.
#include "pack_options.h"

#include <set>

#include "pack_error.h"

namespace mxpack {

namespace {

// Turns the argument list into one PackOptions value and derives the names that go with it,
// without touching the disk. parse_options() walks the words once, storing option values as it
// meets them and holding plain words back in `positional`, since their meaning depends on the
// whole line. After the loop it chooses between help, listing an executable and packing, and for
// packing alone the held words go through parse_entry(). Bad input leaves as a thrown PackError,
// so no half-filled result is returned. The PathRules passed in decide what separates a path, so
// one system's rules can be applied on another.
struct KcodeName {
    const char* name;
    uint32_t bits;
};

// The bits go into PackOptions::kcode unchanged, so "sjis" stores 2. The default of 3 there is the
// "utf8" row. A new row also needs its name in the error text below and in usage_text().
constexpr KcodeName kKcodes[] = {{"none", 0}, {"euc", 1}, {"sjis", 2}, {"utf8", 3}};

// Compares the whole word with its case, so "SJIS" is refused although "sjis" is known.
uint32_t parse_kcode(const std::string& value) {
    for (const KcodeName& kcode : kKcodes) {
        if (value == kcode.name) return kcode.bits;
    }
    throw PackError("unknown --kcode '" + value + "' (use none, euc, sjis or utf8)");
}

// The value of `option`: the text after "=" in "--name=value", else the next argument.
std::string option_value(const std::vector<std::string>& args, size_t& i,
                         const std::string& option) {
    const std::string& arg = args[i];
    // The size test comes first so that arg[option.size()] is a real character. "--core=" passes
    // it and gives an empty string; whether that will do is left to the caller.
    if (arg.size() > option.size() && arg.compare(0, option.size(), option) == 0 &&
        arg[option.size()] == '=')
        return arg.substr(option.size() + 1);
    if (i + 1 >= args.size()) throw PackError("option " + option + " needs a value");
    // Moves the caller's index, so the loop in parse_options() does not read the value again as a
    // word of its own. The next argument is taken whatever it looks like: "-o -x" names the output
    // "-x".
    return args[++i];
}

// True when `arg` is `option` itself or "option=...".
bool is_option(const std::string& arg, const std::string& option) {
    // The test for "=" keeps longer words apart: "--core=x" matches "--core", while "--corex" does
    // not and ends as an unknown option.
    return arg == option ||
           (arg.size() > option.size() && arg.compare(0, option.size(), option) == 0 &&
            arg[option.size()] == '=');
}

}  // namespace

EntryArg parse_entry(const std::string& argument) {
    EntryArg entry;
    const size_t equals = argument.find('=');
    if (equals != std::string::npos) {
        entry.name = argument.substr(0, equals);
        entry.path = argument.substr(equals + 1);
        if (entry.name.empty()) throw PackError("empty entry name in '" + argument + "'");
    } else {
        entry.path = argument;
        const size_t slash = argument.rfind('/');
        entry.name = slash == std::string::npos ? argument : argument.substr(slash + 1);
        if (entry.name.empty()) throw PackError("no file name in '" + argument + "'");
    }
    if (entry.path.empty()) throw PackError("empty path in '" + argument + "'");
    return entry;
}

PackOptions parse_options(const std::vector<std::string>& args) {
    PackOptions options;
    bool only_entries = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (only_entries || arg.empty() || arg[0] != '-' || arg == "-") {
            options.entries.push_back(parse_entry(arg));
        } else if (arg == "--") {
            only_entries = true;
        } else if (arg == "-h" || arg == "--help") {
            options.help = true;
        } else if (arg == "-o" || is_option(arg, "--output")) {
            options.output = option_value(args, i, arg == "-o" ? "-o" : "--output");
        } else if (arg.size() > 2 && arg.compare(0, 2, "-o") == 0 && arg[1] != '-') {
            options.output = arg.substr(2);
        } else if (is_option(arg, "--core")) {
            options.core = option_value(args, i, "--core");
        } else if (arg == "--compress") {
            options.compress = true;
        } else if (is_option(arg, "--kcode")) {
            options.kcode = parse_kcode(option_value(args, i, "--kcode"));
        } else if (is_option(arg, "--list")) {
            options.list_path = option_value(args, i, "--list");
        } else {
            throw PackError("unknown option '" + arg + "' (see --help)");
        }
    }
    if (options.help) return options;
    if (!options.list_path.empty()) {
        if (!options.entries.empty()) throw PackError("--list takes no entries");
        return options;
    }
    if (options.entries.empty()) throw PackError("no startup script given (see --help)");
    std::set<std::string> names;
    for (const EntryArg& entry : options.entries) {
        if (!names.insert(entry.name).second)
            throw PackError("duplicate entry name '" + entry.name + "'");
    }
    return options;
}

std::string default_output_name(const std::string& startup_name) {
    const size_t slash = startup_name.rfind('/');
    std::string base = slash == std::string::npos ? startup_name : startup_name.substr(slash + 1);
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0) base.erase(dot);
    if (base.empty() || base == "." || base == "..") return "a.out";
    return base;
}

const char* usage_text() {
    return "usage: mxpack [-o OUTPUT] [--core CORE] [--compress] [--kcode none|euc|sjis|utf8]\n"
           "              STARTUP [ENTRY ...]\n"
           "       mxpack --list EXE\n"
           "\n"
           "Joins a launcher core and an archive of Ruby scripts and extension modules into one\n"
           "executable that runs STARTUP.\n"
           "\n"
           "  STARTUP, ENTRY     PATH (the entry is named by PATH's base name) or NAME=PATH\n"
           "                     (NAME may hold \"/\", as in amrita/cc.rb=lib/amrita/cc.rb).\n"
           "                     Names ending in \".so\" are extension modules, others scripts.\n"
           "  -o, --output FILE  the executable to write (default: STARTUP's entry name\n"
           "                     without its extension, in the current directory)\n"
           "  --core FILE        the launcher core (default: mxcore beside mxpack)\n"
           "  --compress         store the archive as a zlib stream\n"
           "  --kcode MODE       the scripts' character code: none (bytes, the default), euc,\n"
           "                     sjis or utf8\n"
           "  --list EXE         print id, kind, size and name of each entry of EXE\n"
           "  -h, --help         show this text\n"
           "\n"
           "SOURCE_DATE_EPOCH, when set, gives the archive's time stamp, so packing the same\n"
           "inputs twice gives the same bytes.\n";
}

}  // namespace mxpack
