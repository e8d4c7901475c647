// g2p_train: trains the guessing model on a pronunciation dictionary source and writes it.
//
//   g2p_train [--hold-out] [--hold-out-list FILE] [--order N] [--min-counts C2,C3,...] [--prune T]
//   [--shapes LP,...]
//             [--quiet] DICTIONARY OUTPUT
//
// --hold-out leaves out the tenth of the words that evaluation tests on, --hold-out-list the
// words listed in FILE, one a line (the benchmark's set of derived words). The other options
// change the settings the shipped model is trained with: the n-gram order, the raw count a
// gram of order 2, 3, ... needs to be kept, the entropy pruning threshold, and the graphone
// shapes (letters and phonemes as two digits: 12 joins one letter with two phonemes). The
// output appears whole or not at all.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "trainer.h"

namespace {

struct Arguments {
    g2p::TrainerOptions options;
    std::string dictionary, output, held_out_list;
    bool quiet = false;
};

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "g2p_train: " << problem << "\n"
              << "usage: g2p_train [--hold-out] [--hold-out-list FILE] [--order N] [--min-counts "
                 "C2,C3,...] [--prune T] "
                 "[--shapes LP,...] [--quiet] DICTIONARY OUTPUT\n";
    std::exit(2);
}

uint32_t parse_number(const std::string& text, const char* what) {
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value > 1000000)
        usage(std::string("bad ") + what + ": " + text);
    return uint32_t(value);
}

Arguments parse_arguments(int argc, char** argv) {
    Arguments args;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--hold-out") {
            args.options.hold_out = true;
        } else if (arg == "--hold-out-list") {
            args.held_out_list = value();
        } else if (arg == "--quiet") {
            args.quiet = true;
        } else if (arg == "--order") {
            args.options.ngram.order = int(parse_number(value(), "order"));
        } else if (arg == "--prune") {
            const std::string text = value();
            char* end = nullptr;
            args.options.ngram.prune_threshold = std::strtod(text.c_str(), &end);
            if (text.empty() || *end != '\0' || !(args.options.ngram.prune_threshold >= 0))
                usage("bad pruning threshold: " + text);
        } else if (arg == "--shapes") {
            // Letters and phonemes of each shape as two digits: 11 joins one letter with one
            // phoneme.
            args.options.aligner.shapes.clear();
            std::stringstream list(value());
            for (std::string item; std::getline(list, item, ',');) {
                if (item.size() != 2) usage("bad shape: " + item);
                args.options.aligner.shapes.push_back({item[0] - '0', item[1] - '0'});
            }
        } else if (arg == "--min-counts") {
            std::vector<uint32_t> counts = {1};
            std::stringstream list(value());
            for (std::string item; std::getline(list, item, ',');)
                counts.push_back(parse_number(item, "count"));
            args.options.ngram.min_counts = counts;
        } else if (!arg.empty() && arg[0] == '-') {
            usage("unknown option " + arg);
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) usage("a dictionary and an output file are needed");
    args.dictionary = positional[0];
    args.output = positional[1];
    return args;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read " + path);
    return text.str();
}

// Writes beside the output and renames, so a failure leaves no partial file behind.
void write_file_whole(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::string temp = path + ".partXXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0)
        throw std::runtime_error("cannot create a file beside " + path + ": " +
                                 std::strerror(errno));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int error = errno;
            close(fd);
            unlink(temp.c_str());
            throw std::runtime_error("cannot write " + temp + ": " + std::strerror(error));
        }
        done += size_t(n);
    }
    if (fchmod(fd, 0644) != 0 || close(fd) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
        int error = errno;
        unlink(temp.c_str());
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(error));
    }
}

}  // namespace

int main(int argc, char** argv) {
    Arguments args = parse_arguments(argc, argv);
    try {
        const auto start = std::chrono::steady_clock::now();
        if (!args.held_out_list.empty()) {
            std::istringstream list(read_file(args.held_out_list));
            for (std::string word; std::getline(list, word);)
                if (!word.empty()) args.options.held_out_words.insert(word);
        }
        const std::vector<g2p::LexiconEntry> entries =
            g2p::parse_lexicon(read_file(args.dictionary));
        g2p::TrainingReport report;
        const std::vector<uint8_t> model = g2p::train_model(entries, args.options, &report);
        write_file_whole(args.output, model);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!args.quiet) {
            std::fprintf(stderr,
                         "g2p_train: %zu words, %zu pronunciations (%zu not aligned), %d alignment "
                         "passes, %zu graphones, %zu states, %zu arcs, %zu bytes, %.1f s\n",
                         report.words, report.pronunciations, report.unaligned, report.iterations,
                         report.graphones, report.states, report.arcs, model.size(), seconds);
        }
    } catch (const std::exception& e) {
        std::cerr << "g2p_train: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
