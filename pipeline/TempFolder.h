// A folder of temporary files (the run files of a pipeline), made with a
// unique name inside a given folder and removed with everything in it when
// the object goes.
#pragma once

#include <string>

namespace quorvel::tulmex {

class TempFolder {
public:
    // Makes `parent`/`prefix`XXXXXX (OpenFileException when it cannot).
    TempFolder(const std::string& parent, const std::string& prefix);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return folder; }
    // A new file name in the folder: `stem` followed by a number.
    std::string newFileName(const std::string& stem);

private:
    std::string folder;
    unsigned counter = 0;
};

}  // namespace quorvel::tulmex
