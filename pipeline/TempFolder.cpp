/*
 * Makes a uniquely named folder, hands out numbered file names in it, and deletes it with its
 * contents on destruction.
 */
#include "pipeline/TempFolder.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/FileException.h"

namespace quorvel::tulmex {

TempFolder::TempFolder(const std::string& parent, const std::string& prefix) {
    std::string pattern = (std::filesystem::path(parent) / (prefix + "XXXXXX")).string();
    // mkdtemp writes the chosen name over the six X's, so it needs a writable copy ending in a
    // null.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) throw OpenFileException("TempFolder cannot make a folder in " + parent);
    folder = name.data();
}

TempFolder::~TempFolder() {
    std::error_code ignored;  // nothing to do about a folder that cannot go
    std::filesystem::remove_all(folder, ignored);
}

std::string TempFolder::newFileName(const std::string& stem) {
    // Only the name is made, not the file: stem "run" gives run1, then run2.
    return (std::filesystem::path(folder) / (stem + std::to_string(++counter))).string();
}

}  // namespace quorvel::tulmex
