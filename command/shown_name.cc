#include "command/shown_name.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

namespace diskpeel {
namespace shown_name {
namespace {

#include "command/shown_name_tables.inc"

}  // namespace

const char* const kTablesVersion = kUnicodeVersion;
const CodePointRange* const kAlwaysQuotedTable = kAlwaysQuoted;
const size_t kAlwaysQuotedCount = std::size(kAlwaysQuoted);
const VariationBases* const kVariationTable = kVariationSequences;
const size_t kVariationCount = std::size(kVariationSequences);

namespace {

constexpr uint32_t kNoCodePoint = 0xFFFFFFFF;

// True when `value` is in one of the sorted, disjoint `ranges`.
template <size_t count>
bool inRanges(const CodePointRange (&ranges)[count], uint32_t value) {
  const CodePointRange* after = std::upper_bound(
      ranges, ranges + count, value,
      [](uint32_t point, const CodePointRange& range) { return point < range.first; });
  return after != ranges && value <= (after - 1)->last;
}

// True when Unicode lists `base` followed by `selector` as a variation
// sequence.
bool listedSequence(uint32_t base, uint32_t selector) {
  const VariationBases* after =
      std::upper_bound(std::begin(kVariationSequences), std::end(kVariationSequences),
                       std::make_pair(selector, base),
                       [](const std::pair<uint32_t, uint32_t>& key, const VariationBases& entry) {
                         return key.first < entry.selector ||
                                (key.first == entry.selector && key.second < entry.first);
                       });
  if (after == std::begin(kVariationSequences)) return false;
  const VariationBases& entry = *(after - 1);
  return entry.selector == selector && base >= entry.first && base <= entry.last;
}

bool isVariationSelector(uint32_t value) {
  return (value >= 0xFE00 && value <= 0xFE0F) || (value >= 0xE0100 && value <= 0xE01EF);
}

// Tag digits and letters, the body of an emoji tag sequence.
bool isTagSpecifier(uint32_t value) {
  return (value >= 0xE0030 && value <= 0xE0039) || (value >= 0xE0061 && value <= 0xE007A);
}
constexpr uint32_t kTagBase = 0x1F3F4;    // WAVING BLACK FLAG
constexpr uint32_t kCancelTag = 0xE007F;  // ends an emoji tag sequence

}  // namespace
}  // namespace shown_name

namespace {

using shown_name::kNoCodePoint;

// The length of the UTF-8 sequence at `at` (with `left` bytes from there
// on), or 0 when no valid one starts there: an overlong form, a surrogate,
// a code point past U+10FFFF, or a sequence cut short.
size_t utf8Length(const unsigned char* at, size_t left) {
  const unsigned char lead = at[0];
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (left < length || at[1] < low || at[1] > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (at[i] < 0x80 || at[i] > 0xBF) return 0;
  }
  return length;
}

// The code point of the valid UTF-8 sequence of `length` bytes at `at`.
uint32_t codePoint(const unsigned char* at, size_t length) {
  if (length == 1) return at[0];
  uint32_t value = at[0] & (0x7Fu >> length);
  for (size_t i = 1; i < length; ++i) value = (value << 6) | (at[i] & 0x3Fu);
  return value;
}

// One character of a name, or one byte that starts none.
struct Unit {
  size_t at = 0;      // where it starts
  size_t length = 0;  // its bytes, 1 or more
  bool unsafe = false;
};

// Walks a name unit by unit, judging each in its context: what comes
// before a variation selector, and whether a tag is inside an emoji tag
// sequence.
class Units {
 public:
  Units(const unsigned char* bytes, size_t size) : bytes_(bytes), size_(size) {}

  // The next unit; false at the end.
  bool next(Unit* unit) {
    if (at_ >= size_) return false;
    const size_t length = utf8Length(bytes_ + at_, size_ - at_);
    unit->at = at_;
    unit->length = length == 0 ? 1 : length;
    const uint32_t value = length == 0 ? kNoCodePoint : codePoint(bytes_ + at_, length);
    unit->unsafe = value == kNoCodePoint || unsafe(value);
    if (value == shown_name::kTagBase) tagsEnd_ = tagSequenceEnd(at_ + unit->length);
    previous_ = value;
    at_ += unit->length;
    return true;
  }

 private:
  bool unsafe(uint32_t value) const {
    using namespace shown_name;
    if (value < 0x80) return value < 0x20 || value == 0x7F;
    if (isVariationSelector(value)) {
      if (previous_ == kNoCodePoint) return true;
      if (value >= 0xE0100) return !inRanges(kUnifiedIdeographs, previous_);
      return !listedSequence(previous_, value);
    }
    if (isTagSpecifier(value) || value == kCancelTag) return at_ >= tagsEnd_;
    return inRanges(kAlwaysQuoted, value);
  }

  // Where the emoji tag sequence whose tags start at `from` ends: after its
  // cancel tag; `from` when there is none.
  size_t tagSequenceEnd(size_t from) const {
    size_t at = from;
    size_t tags = 0;
    while (at < size_) {
      const size_t length = utf8Length(bytes_ + at, size_ - at);
      const uint32_t value = length == 0 ? kNoCodePoint : codePoint(bytes_ + at, length);
      if (value == shown_name::kCancelTag) return tags > 0 ? at + length : from;
      if (!shown_name::isTagSpecifier(value)) return from;
      ++tags;
      at += length;
    }
    return from;
  }

  const unsigned char* bytes_;
  size_t size_;
  size_t at_ = 0;
  uint32_t previous_ = kNoCodePoint;
  size_t tagsEnd_ = 0;  // tags before this are inside an emoji tag sequence
};

// Bytes written into a buffer of a fixed capacity; what does not fit is
// not written, and the text says so.
class Text {
 public:
  Text(char* text, size_t capacity) : text_(text), capacity_(capacity) {}

  bool fits() const { return fits_; }
  size_t length() const { return length_; }
  void add(char ch) {
    if (length_ < capacity_) {
      text_[length_++] = ch;
    } else {
      fits_ = false;
    }
  }
  void add(const char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) add(bytes[i]);
  }
  void add(const char* bytes) { add(bytes, std::strlen(bytes)); }

 private:
  char* text_;
  size_t capacity_;
  size_t length_ = 0;
  bool fits_ = true;
};

// Writes units of a name into a Text, quoted as a POSIX shell reads them
// back.
class Quoter {
 public:
  Quoter(const char* name, Text* text) : name_(name), text_(text) {}

  // Adds `unit` in the quoted form.
  void add(const Unit& unit) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(name_ + unit.at);
    if (unit.unsafe) {
      if (inQuotes_) text_->add('\'');
      if (!inEscapes_) text_->add("$'");
      inQuotes_ = false;
      inEscapes_ = true;
      for (size_t i = 0; i < unit.length; ++i) addEscaped(bytes[i]);
      return;
    }
    if (inEscapes_) text_->add('\'');
    inEscapes_ = false;
    if (bytes[0] == '\'') {
      // Outside any quotes: a quote written as \'.
      if (inQuotes_) text_->add('\'');
      text_->add("\\'");
      inQuotes_ = false;
      return;
    }
    if (!inQuotes_) text_->add('\'');
    inQuotes_ = true;
    text_->add(name_ + unit.at, unit.length);
  }

  // Ends the word: closes what is open, and gives an empty word as ''.
  void finish(bool empty) {
    if (inQuotes_ || inEscapes_ || empty) text_->add('\'');
    if (empty) text_->add('\'');
    inQuotes_ = false;
    inEscapes_ = false;
  }

  // The bytes a finish() of a word that is not empty would add.
  size_t closing() const { return inQuotes_ || inEscapes_ ? 1 : 0; }

 private:
  // Adds `byte` as bash's $'...' writes it.
  void addEscaped(unsigned char byte) {
    switch (byte) {
      case '\n':
        text_->add("\\n");
        return;
      case '\t':
        text_->add("\\t");
        return;
      case 0x1B:
        text_->add("\\e");
        return;
      default:
        text_->add('\\');
        text_->add(static_cast<char>('0' + (byte >> 6)));
        text_->add(static_cast<char>('0' + ((byte >> 3) & 7)));
        text_->add(static_cast<char>('0' + (byte & 7)));
    }
  }

  const char* name_;
  Text* text_;
  bool inQuotes_ = false;   // inside '...'
  bool inEscapes_ = false;  // inside $'...'
};

// Writes the units of `name` from the one that starts at or after `from`
// to the end, quoted, into `text`; returns where they start.
size_t quoteFrom(const char* name, size_t size, size_t from, Text* text) {
  Units units(reinterpret_cast<const unsigned char*>(name), size);
  Quoter quoter(name, text);
  Unit unit;
  size_t start = size;
  bool any = false;
  while (units.next(&unit)) {
    if (unit.at < from) continue;
    if (!any) start = unit.at;
    any = true;
    quoter.add(unit);
  }
  quoter.finish(!any);
  return start;
}

// The decimal digits of `value`.
size_t digits(size_t value) {
  size_t count = 1;
  for (; value >= 10; value /= 10) ++count;
  return count;
}

// Shows `name` cut in its middle, within `capacity` bytes; see showName().
size_t showCut(const char* name, size_t size, char* shown, size_t capacity) {
  // " [N bytes cut] ", with room for the digits of the whole name's length.
  constexpr char kCutStart[] = " [";
  constexpr char kCutEnd[] = " bytes cut] ";
  const size_t marker = sizeof(kCutStart) - 1 + digits(size) + sizeof(kCutEnd) - 1;
  // Two empty words ('') and the marker, at the least.
  if (capacity < marker + 4) return 0;
  const size_t words = capacity - marker;
  const size_t headRoom = words / 2;

  // The start: whole units from the first, as long as they fit closed.
  Text head(shown, headRoom);
  Quoter quoter(name, &head);
  Units units(reinterpret_cast<const unsigned char*>(name), size);
  Unit unit;
  size_t headEnd = 0;
  while (units.next(&unit)) {
    quoter.add(unit);
    if (!head.fits() || head.length() + quoter.closing() > headRoom) break;
    headEnd = unit.at + unit.length;
  }
  // Cut back to the last unit that fitted: quoted again, up to there.
  Text kept(shown, headRoom);
  Quoter keptQuoter(name, &kept);
  Units again(reinterpret_cast<const unsigned char*>(name), size);
  while (again.next(&unit) && unit.at < headEnd) keptQuoter.add(unit);
  keptQuoter.finish(headEnd == 0);
  size_t length = kept.length();

  // The end: the fewest units from the last that fill the room left, found
  // by halving; a tail that starts later is never longer.
  const size_t tailRoom = capacity - marker - length;
  char* tail = shown + length + marker;
  size_t low = headEnd;  // the tail may start here ...
  size_t high = size;    // ... and surely fits starting here
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    Text trial(tail, tailRoom);
    quoteFrom(name, size, middle, &trial);
    if (trial.fits()) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  Text end(tail, tailRoom);
  const size_t tailStart = quoteFrom(name, size, high, &end);

  // The marker, between the two words, then the tail moved up to it.
  Text marked(shown + length, marker);
  marked.add(kCutStart);
  char count[24];
  size_t countLength = 0;
  for (size_t left = tailStart - headEnd;; left /= 10) {
    count[countLength++] = static_cast<char>('0' + left % 10);
    if (left < 10) break;
  }
  while (countLength > 0) marked.add(count[--countLength]);
  marked.add(kCutEnd);
  length += marked.length();
  std::memmove(shown + length, tail, end.length());
  return length + end.length();
}

}  // namespace

size_t showName(const char* name, char* shown, size_t capacity) {
  const size_t size = std::strlen(name);
  Units units(reinterpret_cast<const unsigned char*>(name), size);
  Unit unit;
  bool quoted = false;
  while (!quoted && units.next(&unit)) quoted = unit.unsafe;
  if (!quoted && size <= capacity) {
    // No terminating NUL: the caller's line goes on after it.
    std::copy(name, name + size, shown);
    return size;
  }
  if (quoted) {
    Text whole(shown, capacity);
    quoteFrom(name, size, 0, &whole);
    if (whole.fits()) return whole.length();
  }
  return showCut(name, size, shown, capacity);
}

}  // namespace diskpeel
