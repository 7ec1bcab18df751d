// Internal to platform/auth: SHA-256's compression of 64-byte blocks into the state, in
// portable C++ and with the x86 SHA extensions where the CPU has them (several times
// faster: 20 KiB in 30 µs instead of 160 on this project's test machine).
#pragma once

#include <cstddef>
#include <cstdint>

namespace auth::detail {

using Sha256State = std::uint32_t[8];

// Runs `blocks` blocks of 64 bytes from `data` through `state`.
void compressPortable(Sha256State& state, const unsigned char* data, std::size_t blocks);
// Only where haveShaInstructions().
void compressWithShaInstructions(Sha256State& state, const unsigned char* data, std::size_t blocks);
bool haveShaInstructions();

// The one of the two that this CPU runs best.
void compressBlocks(Sha256State& state, const unsigned char* data, std::size_t blocks);

}  // namespace auth::detail
