#include "model_blob.h"

// The build names the trained model file in TQ_G2P_MODEL_PATH and the judge's weights in
// TQ_G2P_SCORER_PATH; their bytes become read-only
// data of this object, so nothing is read from the disk at run time. The PE form: a read-only
// data section of its own, symbols that stay inside the module (a DLL exports only what it
// marks).
asm(".section .rdata$tq_g2p_model,\"dr\"\n"
    ".balign 16\n"
    ".globl tq_g2p_model_begin\n"
    "tq_g2p_model_begin:\n"
    ".incbin \"" TQ_G2P_MODEL_PATH
    "\"\n"
    ".globl tq_g2p_model_end\n"
    "tq_g2p_model_end:\n"
    ".balign 16\n"
    ".globl tq_g2p_scorer_begin\n"
    "tq_g2p_scorer_begin:\n"
    ".incbin \"" TQ_G2P_SCORER_PATH
    "\"\n"
    ".globl tq_g2p_scorer_end\n"
    "tq_g2p_scorer_end:\n"
    ".text\n");

extern "C" {
extern const uint8_t tq_g2p_model_begin[];
extern const uint8_t tq_g2p_model_end[];
extern const uint8_t tq_g2p_scorer_begin[];
extern const uint8_t tq_g2p_scorer_end[];
}

namespace g2p {

std::span<const uint8_t> builtin_model() {
    return {tq_g2p_model_begin, static_cast<size_t>(tq_g2p_model_end - tq_g2p_model_begin)};
}

std::span<const uint8_t> builtin_scorer() {
    return {tq_g2p_scorer_begin, static_cast<size_t>(tq_g2p_scorer_end - tq_g2p_scorer_begin)};
}

}  // namespace g2p
