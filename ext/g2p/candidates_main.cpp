// g2p_candidates: the guessing model's best candidates for listed words, for tuning the judge
// that chooses between them (scripts/train-g2p-scorer.sh).
//
//   g2p_candidates MODEL WORDS OUT [COUNT]
//
// OUT receives "WORD<TAB>COST<TAB>PHONEMES" for each of up to COUNT (default 16) candidates of
// each word of WORDS (one a line), cheapest first; words the model cannot spell are left out.
// The output appears whole or not at all.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "decoder.h"
#include "model.h"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::cerr << "usage: g2p_candidates MODEL WORDS OUT [COUNT]\n";
        return 2;
    }
    try {
        const size_t count = argc == 5 ? std::strtoul(argv[4], nullptr, 10) : 16;
        if (count == 0 || count > 64) throw std::runtime_error("COUNT must be 1 to 64");
        const std::string bytes = read_file(argv[1]);
        const g2p::Model model({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
        g2p::Decoder decoder(model);
        std::istringstream words(read_file(argv[2]));
        std::string out;
        std::vector<uint8_t> letters;
        std::vector<g2p::Decoder::Scored> found;
        for (std::string word; std::getline(words, word);) {
            if (!decoder.letter_ids(word, letters) || !decoder.candidates(letters, count, found))
                continue;
            for (const auto& c : found) {
                out += word + '\t' + std::to_string(c.cost) + '\t';
                for (size_t i = 0; i < c.phonemes.size(); ++i) {
                    if (i) out += ' ';
                    out += model.phoneme(c.phonemes[i]);
                }
                out += '\n';
            }
        }
        const std::string temp = std::string(argv[3]) + ".part";
        {
            std::ofstream file(temp, std::ios::binary | std::ios::trunc);
            file << out;
            if (!file.flush()) {
                std::remove(temp.c_str());
                throw std::runtime_error(std::string("cannot write ") + argv[3]);
            }
        }
        if (std::rename(temp.c_str(), argv[3]) != 0) {
            std::remove(temp.c_str());
            throw std::runtime_error(std::string("cannot write ") + argv[3]);
        }
    } catch (const std::exception& e) {
        std::cerr << "g2p_candidates: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
