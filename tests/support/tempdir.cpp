/*
 * Each TempDir creates its own uniquely named folder under the system temporary folder and deletes
 * it, with everything below it, when destroyed. The free functions write, read and create fixture
 * paths, and most throw on failure. Joined builds paths the way the engine joins names.
 */
#include "support/tempdir.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/filesystem.h"

namespace zarn::test {

TempDir::TempDir() {
#ifdef _WIN32
    // No mkdtemp: a random name, taken when creating it succeeds.
    std::random_device random;
    // Up to 100 random names are tried; create_directory returns false when the name already
    // exists, so a collision just moves on to the next attempt.
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
        auto candidate = std::filesystem::temp_directory_path() / ("zarn-test-" + std::to_string(random()));
        if (std::filesystem::create_directory(candidate)) path_ = candidate.string();
    }
    if (path_.empty()) throw std::runtime_error("no temporary folder");
#else
    std::string pattern = (std::filesystem::temp_directory_path() / "zarn-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so pattern holds the created folder's name
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
#endif
}

TempDir::~TempDir() {
    // Every error is swallowed so the destructor never throws, even when the folder is already
    // gone or partly unreadable.
    std::error_code ignored;
    // Tests may leave read-only folders behind; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Path(const std::string& relative) const { return path_ + "/" + relative; }

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void MakeFolders(const std::string& path) { std::filesystem::create_directories(path); }

std::string Joined(const std::string& folder, const std::string& relative) {
    std::string path = JoinPath(folder, relative);
    // Only the characters past folder's length are rewritten, so the folder keeps its own
    // separators while the joint and every '/' in relative become kPathSeparator.
    std::replace(path.begin() + static_cast<std::ptrdiff_t>(folder.size()), path.end(), '/', kPathSeparator);
    return path;
}

}  // namespace zarn::test
