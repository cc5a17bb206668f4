/*
 * Loads the lengths file beside the index files and hands it out only when its lexicon word count
 * and time equal those asked for; every other outcome handled here is a null pointer.
 */
#include "search/StoredLengths.h"

#include <filesystem>
#include <system_error>

#include "core/FileException.h"

namespace quorvel::tulmex {

std::unique_ptr<StoredLengths> StoredLengths::forFiles(const std::string& fileNameExtensionless,
                                                       const TulmPadFile::Identification& identification) {
    const std::string fileName = fileNameExtensionless + DocumentLengths::EXTENSION;
    // With an error code the status check does not throw, so a path that cannot be examined also
    // gives null.
    std::error_code missing;
    if (!std::filesystem::is_regular_file(fileName, missing)) return nullptr;
    try {
        DocumentLengths stored = DocumentLengths::read(fileName);
        if (stored.identification.lexicon_words_nb != identification.lexicon_words_nb ||
            stored.identification.lexicon_time != identification.lexicon_time)
            return nullptr;
        return std::make_unique<StoredLengths>(std::move(stored));
    } catch (const FileException&) {
        return nullptr;
    }
}

}  // namespace quorvel::tulmex
