// Error types of the whole library.
//
// Every failure is thrown as one of the seventeen direct subclasses of
// FileException. what() is the class's name literal, ": " and a detail text;
// the detail alone is kept in the public member `detail` so that components
// which replace a lower-level error can report it (see reportReplacedException).
#pragma once

#include <stdexcept>
#include <string>

namespace quorvel::tulmex {

class FileException : public std::runtime_error {
public:
    FileException(const char* name, const std::string& detail);
    ~FileException() override = default;

    std::string detail;
};

// One line per class: the name literal is part of what Python users see.
class BadAllocException : public FileException {
public: explicit BadAllocException(const std::string& d) : FileException("BadAllocException", d) {}
};
class OutReadBufferException : public FileException {
public: explicit OutReadBufferException(const std::string& d) : FileException("Out read buffer error", d) {}
};
class OutWriteBufferException : public FileException {
public: explicit OutWriteBufferException(const std::string& d) : FileException("OutWriteBufferException", d) {}
};
class WriteFileException : public FileException {
public: explicit WriteFileException(const std::string& d) : FileException("WriteFileException", d) {}
};
class EofException : public FileException {
public: explicit EofException(const std::string& d) : FileException("EofException", d) {}
};
class ReadFileException : public FileException {
public: explicit ReadFileException(const std::string& d) : FileException("ReadFileException", d) {}
};
class OpenFileException : public FileException {
public: explicit OpenFileException(const std::string& d) : FileException("OpenFileException", d) {}
};
class InvalidFileException : public FileException {
public: explicit InvalidFileException(const std::string& d) : FileException("InvalidFileException", d) {}
};
class BadUseException : public FileException {
public: explicit BadUseException(const std::string& d) : FileException("BadUseException", d) {}
};
class TulmPadFileException : public FileException {
public: explicit TulmPadFileException(const std::string& d) : FileException("TulmPadFileException", d) {}
};
class TulmIndexException : public FileException {
public: explicit TulmIndexException(const std::string& d) : FileException("Tulm Index error", d) {}
};
class TulmLexiconIndexException : public FileException {
public: explicit TulmLexiconIndexException(const std::string& d) : FileException("Tulm Lexiconindex error", d) {}
};
class TulmRetrolexiconException : public FileException {
public: explicit TulmRetrolexiconException(const std::string& d) : FileException("Tulm RetroLexicon error", d) {}
};
class TulmLexiconException : public FileException {
public: explicit TulmLexiconException(const std::string& d) : FileException("Tulm Lexicon error", d) {}
};
class TulmTermIndexException : public FileException {
public: explicit TulmTermIndexException(const std::string& d) : FileException("Tulm Termindex error", d) {}
};
class TulmLocalIndexException : public FileException {
public: explicit TulmLocalIndexException(const std::string& d) : FileException("Tulm Localindex error", d) {}
};
// One writer per file: a writer of another process holds the file, or a newer
// writer object of this process took it over (see WriterLock).
class WriterLockException : public FileException {
public: explicit WriterLockException(const std::string& d) : FileException("WriterLockException", d) {}
};

// Writes the diagnostic line "EXCEPTION :" + detail + " " + what() + "\n" to
// standard error and flushes it. Components that replace a lower-level error
// with their own call this from their catch block, then throw their own class.
void reportReplacedException(const FileException& caught);

}  // namespace quorvel::tulmex
