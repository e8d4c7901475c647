// mxpack's option parsing.
#include "pack_options.h"

#include <cctype>
#include <map>

#include "mx_archive_writer.h"
#include "pack_error.h"

namespace mxpack {

namespace {

// One --kcode word and the value it puts in bits 0-1 of the options word, so bits must stay within
// 0 to 3.
struct KcodeName {
    const char* name;
    uint32_t bits;
};

// The error text in parse_kcode() spells these names out again, so a change here needs the same
// change there.
constexpr KcodeName kKcodes[] = {{"none", 0}, {"euc", 1}, {"sjis", 2}, {"utf8", 3}};

// Compares the whole word with regard to case: "sjis" gives 2, while "SJIS" or an empty value
// throws.
uint32_t parse_kcode(const std::string& value) {
    for (const KcodeName& kcode : kKcodes) {
        if (value == kcode.name) return kcode.bits;
    }
    throw PackError("unknown --kcode '" + value + "' (use none, euc, sjis or utf8)");
}

// The value of `option`: the text after "=" in "--name=value", else the next argument.
std::string option_value(const std::vector<std::string>& args, size_t& i,
                         const std::string& option) {
    // Bound before i moves, so it keeps naming the option's own word. The "=" form leaves i alone:
    // "--core=x" has "=" at index 6, just past the option, and gives "x". "--core=" gives an empty
    // string, which callers that need a value must reject themselves.
    const std::string& arg = args[i];
    if (arg.size() > option.size() && arg.compare(0, option.size(), option) == 0 &&
        arg[option.size()] == '=')
        return arg.substr(option.size() + 1);
    // The next argument is taken whatever it looks like, even when it starts with "-"; only the
    // end of the list counts as a missing value.
    if (i + 1 >= args.size()) throw PackError("option " + option + " needs a value");
    // Moves the caller's index onto the value, so that the loop in parse_options() steps past it
    // and does not read it again as an entry.
    return args[++i];
}

// True when `arg` is `option` itself or "option=...".
bool is_option(const std::string& arg, const std::string& option) {
    // The character after the name has to be "=", so a longer word that merely begins with the
    // option, such as "--corefile", does not match and ends up as an unknown option.
    return arg == option ||
           (arg.size() > option.size() && arg.compare(0, option.size(), option) == 0 &&
            arg[option.size()] == '=');
}

}  // namespace

namespace {

// The last component of a path, with trailing separators dropped first: "data//" gives "data". A
// path made of separators alone gives an empty string, which parse_add() turns into an error.
std::string base_name(std::string path, const PathRules& rules) {
    // Stops at one character, so a lone separator is left for the search below instead of the path
    // becoming empty here.
    while (path.size() > 1 && rules.separators.find(path.back()) != std::string_view::npos)
        path.pop_back();
    // Without a separator the whole path is the name.
    const size_t separator = path.find_last_of(rules.separators);
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

// An entry name as typed, with "/" for every separator of the system.
std::string tree_name(std::string name, const PathRules& rules) {
    // Works on the by-value copy. When the rules count a backslash as a separator, "lib\a.rb"
    // becomes "lib/a.rb"; when "/" is the only separator nothing changes. Names have to be in this
    // form before they are compared or checked, or two spellings of one tree path would count as
    // different.
    for (char& c : name) {
        if (rules.separators.find(c) != std::string_view::npos) c = '/';
    }
    return name;
}

// Turns the format library's verdict on a name into an error; an empty text means there is no
// problem. The argument is quoted as typed, since the name may already differ from it.
void check_entry_name(const EntryArg& entry, const std::string& argument) {
    const std::string problem = mx::entry_name_problem(entry.name);
    if (!problem.empty()) throw PackError(problem + " (in '" + argument + "')");
}

// True when `arg` is an option word rather than an entry.
bool looks_like_option(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

}  // namespace

// The name comes before the "=" here, the reverse of parse_add(). The first "=" splits, so a path
// that holds one needs an explicit name: "x.rb=a=b.rb" gives the name "x.rb" and the path
// "a=b.rb", while "a=b.rb" alone gives the name "a" and the path "b.rb".
EntryArg parse_entry(const std::string& argument, const PathRules& rules) {
    EntryArg entry;
    const size_t equals = argument.find('=');
    if (equals != std::string::npos) {
        entry.name = tree_name(argument.substr(0, equals), rules);
        entry.path = argument.substr(equals + 1);
        entry.named = true;
        if (entry.name.empty()) throw PackError("empty entry name in '" + argument + "'");
    } else {
        // Trailing separators are not dropped as parse_add() does: "lib/" leaves an empty name and
        // throws, because an entry here is a file and not a directory. The name needs no
        // tree_name(), as nothing after the last separator can be one.
        entry.path = argument;
        const size_t separator = argument.find_last_of(rules.separators);
        entry.name = separator == std::string::npos ? argument : argument.substr(separator + 1);
        if (entry.name.empty()) throw PackError("no file name in '" + argument + "'");
    }
    // Reached with an empty path for "NAME=" only; an empty argument has already failed for its
    // missing file name.
    if (entry.path.empty()) throw PackError("empty path in '" + argument + "'");
    check_entry_name(entry, argument);
    return entry;
}

// The source comes before the "=" here. Since the first "=" splits, the name may hold further ones
// but the source may not: "d=n=v" gives the path "d" and the name "n=v". Without "=",
// "share/data/" keeps its full text as the path and is named "data".
EntryArg parse_add(const std::string& argument, const PathRules& rules) {
    EntryArg entry;
    const size_t equals = argument.find('=');
    if (equals != std::string::npos) {
        entry.path = argument.substr(0, equals);
        entry.name = tree_name(argument.substr(equals + 1), rules);
        if (entry.name.empty()) throw PackError("empty entry name in --add '" + argument + "'");
    } else {
        entry.path = argument;
        entry.name = tree_name(base_name(argument, rules), rules);
    }
    // Catches "=NAME" as well as an empty argument, before the name is looked at.
    if (entry.path.empty()) throw PackError("empty path in --add '" + argument + "'");
    // Sources such as ".", ".." or the root directory have no base name that could stand in the
    // tree, so the user is asked for one: "--add ." throws, "--add .=data" passes this test. A
    // typed name of "/" is refused here too.
    if (entry.name.empty() || entry.name == "/" || entry.name == "." || entry.name == "..")
        throw PackError("no name for --add '" + argument + "': give SRC=NAME");
    check_entry_name(entry, argument);
    return entry;
}

// Works in two stages. The loop only sorts words into options, positional words and the traced
// command; what the positional words mean depends on --list and --trace, which may come after
// them, so entries are parsed once the loop is done. An option given twice keeps its last value,
// except --gem and --add, which add up in order.
PackOptions parse_options(const std::vector<std::string>& args, const PathRules& rules) {
    PackOptions options;
    // Set by the first "--". From then on no word is read as an option, not even "-h" or another
    // "--".
    bool only_entries = false;
    bool list = false;
    bool packing_option = false;  // an option that only packing uses
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Whether these words are a command or entries is settled by whether --trace came before
        // the "--"; after it, "--trace" is just another word. With "--trace a.rb -- run.rb -v",
        // "a.rb" is an entry and the command is "run.rb", "-v".
        if (only_entries) {
            if (options.trace)
                options.command.push_back(arg);
            else
                positional.push_back(arg);
        } else if (!looks_like_option(arg)) {
            // A lone "-" and an empty argument land here too, since an option word needs at least
            // two characters.
            positional.push_back(arg);
        } else if (arg == "--") {
            only_entries = true;
        } else if (arg == "-h" || arg == "--help") {
            options.help = true;
        } else if (arg == "-o" || is_option(arg, "--output")) {
            // The option is kept as it was typed, both for finding its value and for the error
            // text.
            const std::string option = arg == "-o" ? "-o" : "--output";
            options.output = option_value(args, i, option);
            if (options.output.empty()) throw PackError(option + " needs a file name");
            packing_option = true;
        } else if (arg.size() > 2 && arg.compare(0, 2, "-o") == 0 && arg[1] != '-') {
            // The joined form: "-oapp" writes to "app". The exact "-o" has to be tested before
            // this branch, which wants at least one character after it.
            options.output = arg.substr(2);
            packing_option = true;
        } else if (is_option(arg, "--core")) {
            options.core = option_value(args, i, "--core");
            packing_option = true;
        } else if (arg == "--compress") {
            options.compress = true;
            packing_option = true;
        } else if (is_option(arg, "--kcode")) {
            options.kcode = parse_kcode(option_value(args, i, "--kcode"));
            packing_option = true;
        } else if (is_option(arg, "--semantics")) {
            const std::string value = option_value(args, i, "--semantics");
            if (value != "program" && value != "launcher")
                throw PackError("unknown --semantics '" + value + "' (use program or launcher)");
            // The test above leaves two possible values, so anything other than "program" is
            // "launcher" here.
            options.program_semantics = value == "program";
            packing_option = true;
        } else if (arg == "--trace") {
            options.trace = true;
            packing_option = true;
        } else if (is_option(arg, "--ruby")) {
            options.ruby = option_value(args, i, "--ruby");
            if (options.ruby.empty()) throw PackError("--ruby needs an interpreter");
            packing_option = true;
        } else if (is_option(arg, "--gem")) {
            options.gems.push_back(option_value(args, i, "--gem"));
            if (options.gems.back().empty()) throw PackError("--gem needs a gem name");
            packing_option = true;
        } else if (is_option(arg, "--add")) {
            // parse_add() runs at once because its result does not depend on later options; a bad
            // --add therefore throws even when --help follows.
            options.adds.push_back(parse_add(option_value(args, i, "--add"), rules));
            packing_option = true;
        } else if (arg == "--list") {
            // The bare word must be tested before the "=" form. It takes no value, so a following
            // EXE stays a positional word and is given its meaning after the loop.
            list = true;
        } else if (is_option(arg, "--list")) {
            options.list_path = option_value(args, i, "--list");
            if (options.list_path.empty()) throw PackError("--list= needs an executable");
        } else {
            throw PackError("unknown option '" + arg + "' (see --help)");
        }
    }
    // Help wins over the checks below, so "--help" needs no startup script. Errors raised inside
    // the loop, such as an unknown option, still come first.
    if (options.help) return options;
    // Only "--list=EXE" can have set this so far.
    if (!options.list_path.empty()) {
        if (list || packing_option || !positional.empty())
            throw PackError("--list=EXE takes nothing else");
        return options;
    }
    // "--list EXE" alone lists an executable, as it always has; with anything to pack it shows
    // what would be packed.
    if (list && !packing_option && positional.size() == 1) {
        // So "--list app" reads app as an executable, while "--list a.rb b.rb" or "--list
        // --compress a.rb" goes on to show a plan.
        options.list_path = positional.front();
        if (options.list_path.empty()) throw PackError("--list needs an executable");
        return options;
    }
    // From here on there is something to pack, so --list can only mean the plan.
    options.list_plan = list;
    for (const std::string& arg : positional) options.entries.push_back(parse_entry(arg, rules));
    // Tracing takes its startup script from the command, so entries are optional there but a
    // command is required; without tracing the first entry is the startup script.
    if (options.trace) {
        if (options.command.empty())
            throw PackError("--trace needs the program to run: -- SCRIPT [ARGS...]");
    } else if (options.entries.empty()) {
        throw PackError("no startup script given (see --help)");
    }
    // The pointers refer to elements of options.entries, which must not grow or be reordered while
    // this map is in use. Names are compared after parse_entry() has changed separators to "/".
    // Names from --add are not part of this check.
    std::map<std::string, const EntryArg*> names;
    for (const EntryArg& entry : options.entries) {
        // On a duplicate, emplace() keeps the first entry and returns it as known, which is how
        // the message can name both paths.
        const auto [known, fresh] = names.emplace(entry.name, &entry);
        if (!fresh)
            throw PackError("duplicate entry name '" + entry.name + "' (from '" +
                            known->second->path + "' and '" + entry.path + "')");
    }
    return options;
}

// Works on an entry name, so "/" is the separator on all systems. Only the last extension goes:
// "lib/tool.v2.rb" gives "tool.v2" plus the suffix.
std::string default_output_name(const std::string& startup_name, const PathRules& rules) {
    const size_t slash = startup_name.rfind('/');
    std::string base = slash == std::string::npos ? startup_name : startup_name.substr(slash + 1);
    const size_t dot = base.rfind('.');
    // A dot in first place belongs to the name and is no extension: ".profile" stays as it is
    // instead of becoming empty.
    if (dot != std::string::npos && dot > 0) base.erase(dot);
    if (base.empty() || base == "." || base == "..")
        return rules.executable_suffix.empty() ? "a.out"
                                               : "a" + std::string(rules.executable_suffix);
    return base + std::string(rules.executable_suffix);
}

// With ".exe" as the suffix, the startup name "app/main.rb" and the output "bin\Tool.EXE" give
// "app/Tool". The output is a system path and is split by the system's separators, the startup
// name is a tree path and is split at "/".
std::string startup_name_for_output(const std::string& startup_name, const std::string& output,
                                    const PathRules& rules) {
    const size_t separator = output.find_last_of(rules.separators);
    std::string base = separator == std::string::npos ? output : output.substr(separator + 1);
    const std::string_view suffix = rules.executable_suffix;
    // The strict comparison keeps a file named just like the suffix, ".exe" for instance, from
    // losing its whole name.
    if (!suffix.empty() && base.size() > suffix.size()) {
        std::string ending = base.substr(base.size() - suffix.size());
        // Only the copy of the ending is lowered, so the name keeps its case. The suffix in the
        // rules must be lower case for this to match. The cast to unsigned char is needed because
        // std::tolower is undefined for negative values, which bytes of a UTF-8 name can be.
        for (char& c : ending) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (ending == suffix) base.erase(base.size() - suffix.size());
    }
    if (base.empty() || base == "." || base == "..") return startup_name;
    const size_t slash = startup_name.rfind('/');
    // Keeps the startup entry's directory with its slash, so the script's place in the tree does
    // not change.
    return slash == std::string::npos ? base : startup_name.substr(0, slash + 1) + base;
}

// The text is put together on the first call and kept in a static string, so the returned pointer
// stays valid and callers must not free it. It follows kNativeRules, the system mxpack itself runs
// on, and takes no other rules.
const char* usage_text() {
    // The default output's line follows the system's rule for an executable's name.
    static const std::string text =
        std::string(
            "usage: mxpack [OPTIONS] STARTUP [ENTRY ...]\n"
            "       mxpack [OPTIONS] --trace [ENTRY ...] -- SCRIPT [ARGS ...]\n"
            "       mxpack --list EXE\n"
            "\n"
            "Joins a launcher core and an archive of Ruby scripts, extension modules and data "
            "into\n"
            "one executable that runs STARTUP (or SCRIPT). Every entry has a path in the archive\n"
            "tree, which the packed program sees under Moxel.root.\n"
            "\n"
            "  STARTUP, ENTRY     PATH (the entry is named by PATH's base name) or NAME=PATH\n"
            "                     (NAME may hold \"/\", as in amrita/cc.rb=lib/amrita/cc.rb).\n"
            "                     Names ending in \".so\" are extension modules, others scripts.\n"
            "  --trace            run SCRIPT with ARGS once under the machine's ruby and pack it\n"
            "                     with every file it loaded (require, require_relative, load,\n"
            "                     autoload, extension modules), what their string-literal\n"
            "                     requires name, and the files it read below the program's\n"
            "                     directory; a run that ended with any status packs (with a\n"
            "                     note of the status), one that could not start writes nothing\n"
            "                     and mxpack exits with its status. Files of the standard\n"
            "                     library and of load-path\n"
            "                     directories are named by their path below that directory, files\n"
            "                     of a gem \"gems/NAME-VERSION/...\", the program's by their path\n"
            "                     below its directory (the nearest that holds SCRIPT and the "
            "files\n"
            "                     it requires). What it reads or loads from the working directory\n"
            "                     stays on the disk, with a note. A program that names Gem,\n"
            "                     calls gem, requires \"rubygems\" or activates a gem (or any\n"
            "                     with --gem) carries RubyGems, did_you_mean and error_highlight\n"
            "                     whole, its activated gems whole, and their gemspecs: the\n"
            "                     tree is its only gem directory. Other\n"
            "                     programs run without RubyGems\n"
            "  --ruby RUBY        the interpreter that traces and finds gems (default: ruby)\n"
            "  --gem NAME         pack the whole installed gem NAME and its runtime dependencies\n"
            "                     under \"gems/NAME-VERSION/\" (repeatable)\n"
            "  --add SRC[=NAME]   add the file or directory tree SRC (every directory of it, "
            "empty\n"
            "                     ones too) as data named NAME (default: SRC's base name);\n"
            "                     programs read it below Moxel.root (repeatable)\n") +
        (kNativeRules.executable_suffix.empty()
             ? "  -o, --output FILE  the executable to write (default: STARTUP's entry name\n"
               "                     without its extension, in the current directory)\n"
             : "  -o, --output FILE  the executable to write (default: STARTUP's entry name\n"
               "                     with .exe for its extension, in the current directory)\n") +
        "  --core FILE        the launcher core (default: mxcore beside mxpack)\n"
        "  --compress         store the archive as a zlib stream\n"
        "  --kcode MODE       the scripts' character code and default external encoding:\n"
        "                     utf8 (the default), none (bytes), euc or sjis\n"
        "  --semantics KIND   program (the default): scripts run under their paths in the\n"
        "                     archive tree (__FILE__, $0, $\", backtraces); launcher: under\n"
        "                     their entry names, with the load path \".\" alone\n"
        "  --list             with anything to pack: print id, kind, size, name and source of\n"
        "                     each entry (tab before the source) and write nothing\n"
        "  --list EXE         alone (or --list=EXE): print id, kind, size and name of each\n"
        "                     entry of the executable EXE\n"
        "  -h, --help         show this text\n"
        "\n"
        "Kinds: 1 script, 2 extension module, 3 data, 4 load-path directory, 5 shared\n"
        "library that modules need (named by its soname, listed with them), 6 directory\n"
        "that holds nothing else (an empty one of a tree --add takes). The same name\n"
        "from two different files is an error naming both. Extension libraries linked into\n"
        "the launcher (json, psych, zlib, digest, ...), encodings and glibc's own libraries\n"
        "are never packed; the Ruby part of one that a listed script requires by its name\n"
        "(digest.rb for \"digest\") comes from the machine's ruby, with what it requires.\n"
        "\n"
        "A program packed with the program semantics is also the Ruby of its children:\n"
        "RbConfig.ruby (and Gem.ruby, bindir, ruby_install_name) is DIR/./NAME, the\n"
        "executable's directory, \".\" and its name; once the program asks for it, the\n"
        "executable puts that text in its environment as MOXEL_RUBY. Started as exactly\n"
        "that spelling (argv[0], or the file name given to the system) while MOXEL_RUBY\n"
        "is unset or says the same, it runs ruby's own command line (-e, -r, -I, a script,\n"
        "standard input...) over its archive tree; started any other way (by name, by its\n"
        "plain path) it runs its program. On Windows, which keeps no file name given to\n"
        "the system, an argv[0] that does not name the executable itself while MOXEL_RUBY\n"
        "says that spelling starts the interpreter too. The launcher semantics have no\n"
        "interpreter mode.\n"
        "\n"
        "SOURCE_DATE_EPOCH, when set, gives the archive's time stamp, so packing the same\n"
        "inputs twice gives the same bytes.\n";
    return text.c_str();
}

}  // namespace mxpack
