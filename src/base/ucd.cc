/*
 * Validates, normalizes, case-maps, measures and trims UTF-8 text using sorted code point tables.
 * The text is read through decodeAt, which reports a length of at least one byte even for an
 * ill-formed sequence, so the loops always advance. Normalization decodes to code points,
 * decomposes and orders them, recomposes and encodes again. Functions with an optional result give
 * nullopt at the first ill-formed sequence, while trimming and the control-character test treat it
 * as ordinary text.
 */
#include "base/ucd.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/ucd_tables.h"

namespace tarnwell::base::ucd {
namespace {

// Hangul syllables compose and decompose by arithmetic, not by table.
constexpr char32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
// Each leading consonant covers 21 * 28 = 588 syllables, and all 19 cover 11172.
constexpr char32_t kLCount = 19, kVCount = 21, kTCount = 28, kNCount = kVCount * kTCount,
                   kSCount = kLCount * kNCount;

// length is the number of bytes to move on by, valid or not. cp is 0 for an ill-formed sequence,
// just as for a real U+0000, so valid has to be tested first.
struct Decoded {
  char32_t cp;
  bool valid;
  size_t length;
};

// One code point at text[i]; an ill-formed sequence spans its maximal subpart, as ICU's U8_NEXT.
Decoded decodeAt(std::string_view text, size_t i) {
  auto byte = [&](size_t at) { return static_cast<uint8_t>(text[at]); };
  uint8_t lead = byte(i);
  if (lead < 0x80) return {lead, true, 1};
  size_t trails;
  char32_t cp;
  uint8_t low = 0x80, high = 0xBF;  // the range of the first trail byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    trails = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trails = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trails = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    // A stray trail byte, C0, C1 or anything from F5 up cannot start a character, so it is an
    // error of one byte.
    return {0, false, 1};
  }
  size_t length = 1;
  for (size_t k = 0; k < trails; ++k) {
    // The text ends inside a sequence: the bytes accepted so far form one error.
    if (i + length >= text.size()) return {0, false, length};
    uint8_t b = byte(i + length);
    // The unexpected byte is left out of the length and decoded afresh next: E2 41 gives a
    // one-byte error and then the letter A.
    if (b < low || b > high) return {0, false, length};
    // Only the first trail byte can have a narrowed range.
    low = 0x80;
    high = 0xBF;
    // Each trail byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
    ++length;
  }
  return {cp, true, length};
}

std::optional<std::u32string> decode(std::string_view text) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is an upper bound.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    Decoded d = decodeAt(text, i);
    if (!d.valid) return std::nullopt;
    out.push_back(d.cp);
    i += d.length;
  }
  return out;
}

// Does not check cp; callers pass code points that were decoded or came from the tables.
void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 becomes C3 A9: the top bits 3 go into the lead byte and the low six, 0x29, into the
    // trail byte.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) appendUTF8(out, cp);
  return out;
}

bool isASCII(std::string_view text) {
  // The union of all bytes has its top bit set exactly when some byte does. Empty text counts as
  // ASCII.
  unsigned char any = 0;
  for (char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// The entry of a table sorted by code point, or nullptr.
template <typename T>
const T* find(std::span<const T> table, char32_t cp) {
  auto it = std::lower_bound(table.begin(), table.end(), cp,
                             [](const T& entry, char32_t key) { return entry.code_point < key; });
  // The search stops at the first entry not below cp, which may belong to a larger code point, so
  // equality still has to be checked.
  return it != table.end() && it->code_point == cp ? &*it : nullptr;
}

// The range of a table of ranges sorted by first code point that holds cp, or nullptr.
template <typename T>
const T* findRange(std::span<const T> ranges, char32_t cp) {
  // This finds the first range that starts after cp, so only the range just before it can hold cp.
  // The ranges must not overlap for that to be true.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                             [](char32_t key, const T& range) { return key < range.first; });
  if (it == ranges.begin() || cp > std::prev(it)->last) return nullptr;
  return &*std::prev(it);
}

uint8_t combiningClass(char32_t cp) {
  if (cp < 0x300) return 0;  // nothing below the combining diacritical marks has a class
  const CombiningClassRange* range = findRange(kCombiningClasses, cp);
  return range != nullptr ? range->ccc : 0;
}

std::optional<char32_t> compose(char32_t first, char32_t second) {
  // A leading consonant and a vowel make a syllable without a tail: U+1112 and U+1161 give 0xAC00
  // + (18 * 21 + 0) * 28 = U+D558.
  if (first >= kLBase && first < kLBase + kLCount && second >= kVBase &&
      second < kVBase + kVCount) {
    return kSBase + ((first - kLBase) * kVCount + (second - kVBase)) * kTCount;
  }
  // Only a syllable at a multiple of 28 still lacks a tail. kTBase itself stands for no tail,
  // hence the strict comparison: U+D558 and U+11AB give U+D55C.
  if (first >= kSBase && first < kSBase + kSCount && (first - kSBase) % kTCount == 0 &&
      second > kTBase && second < kTBase + kTCount) {
    return first + (second - kTBase);
  }
  auto it = std::lower_bound(kCompositions.begin(), kCompositions.end(), std::pair(first, second),
                             [](const Composition& c, const std::pair<char32_t, char32_t>& key) {
                               // Pairs compare by first and then by second, so the table has to be
                               // sorted by both.
                               return std::pair(c.first, c.second) < key;
                             });
  if (it == kCompositions.end() || it->first != first || it->second != second) return std::nullopt;
  return it->composite;
}

// Keeps the combining class beside the code point, so that ordering and composition need no second
// lookup.
struct Mark {
  char32_t cp;
  uint8_t ccc;
};

std::vector<Mark> canonicalDecomposition(std::u32string_view cps) {
  std::vector<Mark> out;
  out.reserve(cps.size());
  auto append = [&](char32_t cp) { out.push_back({cp, combiningClass(cp)}); };
  for (char32_t cp : cps) {
    // U+D55C has index 10588: 10588 / 588 = 18 gives U+1112, the remainder 4 gives vowel 0,
    // U+1161, and 10588 % 28 = 4 gives the tail U+11AB.
    if (cp >= kSBase && cp < kSBase + kSCount) {
      char32_t s = cp - kSBase;
      append(kLBase + s / kNCount);
      append(kVBase + (s % kNCount) / kTCount);
      if (s % kTCount != 0) append(kTBase + s % kTCount);
    } else if (const Decomposition* d = find(kDecompositions, cp)) {
      // One pass is enough because the pool holds parts that are already fully decomposed.
      for (char32_t part : kDecompositionPool.subspan(d->offset, d->length)) append(part);
    } else {
      append(cp);
    }
  }
  // Canonical ordering: each run of non-starters sorted by class, stably.
  for (size_t i = 1; i < out.size(); ++i) {
    Mark m = out[i];
    if (m.ccc == 0) continue;
    size_t j = i;
    // A starter has class 0 and so stops the shift, which keeps marks with their own base. Equal
    // classes do not pass each other; classes 230, 220 become 220, 230.
    while (j > 0 && out[j - 1].ccc > m.ccc) {
      out[j] = out[j - 1];
      --j;
    }
    out[j] = m;
  }
  return out;
}

std::u32string canonicalComposition(const std::vector<Mark>& marks) {
  std::u32string out;
  out.reserve(marks.size());
  size_t starter = std::u32string::npos;
  int last_ccc = -1;  // class of the last character kept since the starter; -1: none
  for (const Mark& m : marks) {
    // A character composes with the starter unless something between blocks it.
    if (starter != std::u32string::npos && (last_ccc == -1 || last_ccc < m.ccc)) {
      // An absorbed mark leaves last_ccc alone, so it blocks nothing: e, U+0323, U+0302 becomes
      // U+1EB9 and then U+1EC7. With last_ccc at -1 even a class 0 character may compose, as
      // Hangul vowels and tails need.
      if (auto composite = compose(out[starter], m.cp)) {
        out[starter] = *composite;
        continue;
      }
    }
    // A starter that did not compose becomes the base for what follows. Its index is taken before
    // the push below.
    if (m.ccc == 0) {
      starter = out.size();
      last_ccc = -1;
    } else {
      // A mark that stays blocks later ones of the same or a lower class.
      last_ccc = m.ccc;
    }
    out.push_back(m.cp);
  }
  return out;
}

}  // namespace

std::string_view Version() { return kTablesVersion; }

bool ValidUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    Decoded d = decodeAt(text, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::optional<bool> IsNFC(std::string_view text) {
  if (isASCII(text)) return true;
  auto nfc = ToNFC(text);
  if (!nfc) return std::nullopt;
  // The test builds the whole normalized text and compares bytes, so it costs as much as the
  // conversion.
  return *nfc == text;
}

std::optional<std::string> ToNFC(std::string_view text) {
  if (isASCII(text)) return std::string(text);
  auto cps = decode(text);
  if (!cps) return std::nullopt;
  return encode(canonicalComposition(canonicalDecomposition(*cps)));
}

std::optional<std::string> FoldCase(std::string_view text) {
  // Paths are mostly ASCII, which folds by A-Z alone.
  if (isASCII(text)) {
    std::string folded(text);
    for (char& c : folded) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
  }
  auto cps = decode(text);
  if (!cps) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : *cps) {
    if (const Folding* f = find(kFoldings, cp)) {
      // One code point may fold to as many as three, so the output can outgrow the reserved size.
      for (uint8_t k = 0; k < f->length; ++k) appendUTF8(out, f->to[k]);
    } else {
      appendUTF8(out, cp);
    }
  }
  return out;
}

std::optional<std::string> SimpleUpper(std::string_view text) {
  if (isASCII(text)) {
    std::string upper(text);
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
  }
  auto cps = decode(text);
  if (!cps) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : *cps) {
    const UpperMapping* u = find(kUppers, cp);
    appendUTF8(out, u ? u->upper : cp);
  }
  return out;
}

std::optional<size_t> UTF16Length(std::string_view text) {
  if (isASCII(text)) return text.size();
  size_t units = 0;
  for (size_t i = 0; i < text.size();) {
    Decoded d = decodeAt(text, i);
    if (!d.valid) return std::nullopt;
    // Code points from U+10000 up need a surrogate pair: U+1F600 counts as 2.
    units += d.cp >= 0x10000 ? 2 : 1;
    i += d.length;
  }
  return units;
}

std::optional<size_t> CodePointCount(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    Decoded d = decodeAt(text, i);
    if (!d.valid) return std::nullopt;
    ++count;
    i += d.length;
  }
  return count;
}

std::string TrimSpace(std::string_view text) {
  auto space = [](const Decoded& d) { return d.valid && findRange(kWhiteSpace, d.cp) != nullptr; };
  size_t start = 0;
  while (start < text.size()) {
    Decoded d = decodeAt(text, start);
    if (!space(d)) break;
    start += d.length;
  }
  // The end of the last character that is not white space (an invalid byte ends the trim too).
  size_t end = start;
  for (size_t i = start; i < text.size();) {
    Decoded d = decodeAt(text, i);
    i += d.length;
    // end moves only past characters that stay, so inner spaces survive and trailing ones do not:
    // " a b " has start 1 and end 4. For text that is all white space end stays at start and the
    // result is empty.
    if (!space(d)) end = i;
  }
  return std::string(text.substr(start, end - start));
}

bool HasControlCharacter(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    Decoded d = decodeAt(text, i);
    // The valid test matters because an ill-formed sequence carries cp 0, which would otherwise
    // count as a control character.
    if (d.valid && (d.cp <= 0x1F || (d.cp >= 0x7F && d.cp <= 0x9F))) return true;
    i += d.length;
  }
  return false;
}

}  // namespace tarnwell::base::ucd
