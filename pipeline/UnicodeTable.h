// The character properties the tokeniser needs, for every code point, taken
// at build time from the Unicode data of the interpreter that builds the
// module (pipeline/generate_unicode_table.py writes the table), so that the
// native tokeniser and the Python one in tulm.corpus classify and lower-case
// every character alike.
#pragma once

#include <cstdint>
#include <string>

namespace quorvel::tulmex {

class UnicodeTable {
public:
    // Properties of one code point; see the generator for their definitions.
    enum Flag : uint16_t {
        WORD = 1,        // part of a word: letter, digit, number, underscore or combining mark
        ALNUM = 2,       // letter, digit or number
        ALPHA = 4,       // letter
        UPPER = 8,       // upper-case letter
        DIGIT = 16,      // digit (the category "number" asks every character to be one)
        SPACE = 32,      // white space
        LINE_BREAK = 64, // ends a line
        CASED = 128,
        CASE_IGNORABLE = 256,
    };

    static constexpr char32_t CAPITAL_SIGMA = 0x3A3;
    static constexpr char32_t SMALL_SIGMA = 0x3C3;
    static constexpr char32_t FINAL_SIGMA = 0x3C2;

    // Flags of `cp`; 0 for a value beyond the last code point.
    static uint16_t flags(char32_t cp);
    // Appends the lower-case form of `cp` (one to three code points) to `out`
    // in UTF-8. A capital sigma gives the small sigma: its final form depends
    // on the letters around it, which the caller sees.
    static void appendLower(char32_t cp, std::string& out);
    // The Unicode version of the data the table was made from.
    static const char* version();
    // Appends `cp` to `out` in UTF-8.
    static void appendUtf8(char32_t cp, std::string& out);
};

}  // namespace quorvel::tulmex
