// The Unicode Character Database tables that ucd.cc works on, generated at build time by
// ucd_tables.py. Every table is sorted by its first field.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>

namespace tarnwell::base::ucd {

// Canonical combining class of each code point in [first, last]; 0 for any code point not listed.
struct CombiningClassRange {
  char32_t first, last;
  uint8_t ccc;
};
// Full canonical decomposition (recursive, without Hangul syllables): code points
// kDecompositionPool[offset, offset + length).
struct Decomposition {
  char32_t code_point;
  uint16_t offset;
  uint8_t length;
};
// Primary composites: first + second compose to composite.
struct Composition {
  char32_t first, second, composite;
};
// Full default case folding; code points not listed fold to themselves.
struct Folding {
  char32_t code_point;
  uint8_t length;
  char32_t to[3];
};
// Simple upper-case mapping; code points not listed are their own upper case.
struct UpperMapping {
  char32_t code_point, upper;
};
struct Range {
  char32_t first, last;
};

extern const char kTablesVersion[];  // the Unicode version of the data, e.g. "15.0.0"
extern const std::span<const CombiningClassRange> kCombiningClasses;
extern const std::span<const char32_t> kDecompositionPool;
extern const std::span<const Decomposition> kDecompositions;
extern const std::span<const Composition> kCompositions;
extern const std::span<const Folding> kFoldings;
extern const std::span<const UpperMapping> kUppers;
extern const std::span<const Range> kWhiteSpace;  // the White_Space property

}  // namespace tarnwell::base::ucd
