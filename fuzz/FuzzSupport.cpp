#include "fuzz/FuzzSupport.h"

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace quorvel::tulmex::fuzzing {

namespace {

std::filesystem::path baseDir() {
    if (std::filesystem::is_directory("/dev/shm")) return "/dev/shm";
    return std::filesystem::temp_directory_path();
}

struct Scratch {
    std::string path;
    Scratch() {
        std::filesystem::path dir = baseDir() / ("tulm-fuzz-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        path = dir.string();
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

const std::string& scratchDir() {
    static Scratch scratch;
    return scratch.path;
}

std::string writeInput(const std::string& name, const uint8_t* data, size_t size) {
    std::string path = scratchDir() + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return path;
}

}  // namespace quorvel::tulmex::fuzzing
