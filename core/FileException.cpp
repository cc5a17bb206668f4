/*
 * Builds the text of the library's errors and prints a replaced error to standard error.
 */
#include "core/FileException.h"

#include <cstdio>

namespace quorvel::tulmex {

FileException::FileException(const char* name, const std::string& detail)
    : std::runtime_error(std::string(name) + ": " + detail), detail(detail) {}

void reportReplacedException(const FileException& caught) {
    // The detail appears twice, as what() contains it: an EofException of "x" gives "EXCEPTION :x
    // EofException: x".
    std::string line = "EXCEPTION :" + caught.detail + " " + caught.what() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace quorvel::tulmex
