// A fresh folder below the system's temporary folder, removed with the object.
#pragma once

#include <string>

namespace zarn::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() joined with a relative name.
    std::string Path(const std::string& relative) const;

private:
    std::string path_;
};

// Whole-file helpers for fixtures.
void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
void MakeFolders(const std::string& path);

// `folder` and a relative path written with '/', joined as the engine joins
// the names it finds: with the native separator throughout.
std::string Joined(const std::string& folder, const std::string& relative);

}  // namespace zarn::test
