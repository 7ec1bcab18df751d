// Configuration documents for the benchmarks: the shape a real deployment's file takes
// (nested objects, arrays of numbers, strings with escapes and non-ASCII text), grown
// to a chosen size. The same seed gives the same text, so runs compare.
#pragma once

#include <cstddef>
#include <string>

namespace bench {

// Indented JSON (two blanks, as the server writes the file) of at least `targetBytes`
// bytes and at most a few hundred more; the outermost value is an object. Keys are
// written in the order a person would, not sorted.
std::string makeConfigDocument(std::size_t targetBytes);

}  // namespace bench
