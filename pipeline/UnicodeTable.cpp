#include "pipeline/UnicodeTable.h"

namespace quorvel::tulmex {

namespace {

// One record of the table: the flags and the lower-case form, either the
// difference to add to the code point (kind 0) or the offset of a
// length-prefixed list of code points in kExpansions (kind 1).
struct CharRecord {
    uint16_t flags;
    uint8_t kind;
    int32_t value;
};

#include "pipeline/UnicodeTableData.inc"

constexpr char32_t kLastCodePoint = 0x10FFFF;

// The flags are numbered by the generator; the class names them.
static_assert(UnicodeTable::WORD == kFlagWord && UnicodeTable::ALNUM == kFlagAlnum &&
              UnicodeTable::ALPHA == kFlagAlpha && UnicodeTable::UPPER == kFlagUpper &&
              UnicodeTable::DIGIT == kFlagDigit && UnicodeTable::SPACE == kFlagSpace &&
              UnicodeTable::LINE_BREAK == kFlagLineBreak && UnicodeTable::CASED == kFlagCased &&
              UnicodeTable::CASE_IGNORABLE == kFlagCaseIgnorable);

const CharRecord& recordOf(char32_t cp) {
    return kRecords[kStage2[static_cast<uint32_t>(kStage1[cp >> 8]) * 256 + (cp & 0xFF)]];
}

}  // namespace

uint16_t UnicodeTable::flags(char32_t cp) { return cp > kLastCodePoint ? 0 : recordOf(cp).flags; }

void UnicodeTable::appendLower(char32_t cp, std::string& out) {
    if (cp > kLastCodePoint) return appendUtf8(cp, out);
    const CharRecord& record = recordOf(cp);
    if (record.kind == 0) return appendUtf8(static_cast<char32_t>(static_cast<int32_t>(cp) + record.value), out);
    const char32_t* expansion = &kExpansions[record.value];
    for (char32_t i = 1; i <= expansion[0]; ++i) appendUtf8(expansion[i], out);
}

const char* UnicodeTable::version() { return kUnicodeVersion; }

void UnicodeTable::appendUtf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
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

}  // namespace quorvel::tulmex
