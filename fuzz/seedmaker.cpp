// Writes the seed corpora of the fuzz targets: a small sample database's
// archives (and the same Nugget Files packed stored and without an archive
// header), the Nugget Files taken out of them, the ordinary ZIP fixture, and a
// few command lines. Each seed carries its target's control bytes in front.
//
//   seedmaker OUT_FOLDER FIXTURE_FOLDER
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/targets.h"
#include "store/unzarchive.h"
#include "tools/archivewriter.h"
#include "tools/samplegen.h"

namespace {

namespace fs = std::filesystem;
using zarn::fuzz::ReadWholeFile;
using zarn::fuzz::WriteWholeFile;

// Creates the folder if needed, then writes the control bytes followed by the seed's bytes; false
// only when the write fails, while a folder that cannot be made throws from create_directories.
bool Put(const fs::path& folder, const std::string& name, const std::string& control, const std::string& bytes) {
    fs::create_directories(folder);
    return WriteWholeFile((folder / name).string(), control + bytes);
}

// The uncompressed bytes of every member of an archive.
std::vector<std::string> Members(const std::string& path) {
    std::vector<std::string> members;
    // An archive that cannot be opened yields no members at all.
    unzArchive* archive = unzOpen(path.c_str());
    if (archive == nullptr) return members;
    do {
        std::string bytes;
        if (unzOpenCurrentMember(archive) == UNZ_OK) {
            char chunk[65536];
            int n;
            while ((n = unzReadCurrentMember(archive, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<size_t>(n));
            unzCloseCurrentMember(archive);
        }
        // A member that cannot be opened still adds an empty string, so the list keeps one entry
        // per member walked.
        members.push_back(std::move(bytes));
    } while (unzGoToNextMember(archive) == UNZ_OK);
    unzCloseArchive(archive);
    return members;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: seedmaker OUT_FOLDER FIXTURE_FOLDER\n");
        return 2;
    }
    const fs::path out = argv[1];
    const fs::path fixtures = argv[2];
    std::error_code ec;
    // Any earlier output is removed first so that no stale seed stays behind; a failure to remove
    // is ignored through `ec`.
    fs::remove_all(out, ec);

    zarn::sample::SampleOptions options;
    options.out = (out / "sample").string();
    options.devices = 3;
    options.archives = 2;
    options.nuggets = 3;
    options.messages = 6;
    options.days = 20;
    options.seed = 5;
    options.threads = 1;
    zarn::sample::SampleReport report;
    std::string error;
    if (!zarn::sample::GenerateSampleDatabase(options, report, error)) {
        std::fprintf(stderr, "seedmaker: %s\n", error.c_str());
        return 1;
    }

    std::vector<std::string> archives;
    // Only the generated `.dat` archives are taken.
    for (const auto& entry : fs::recursive_directory_iterator(options.out))
        if (entry.is_regular_file() && entry.path().extension() == ".dat") archives.push_back(entry.path().string());
    // Sorting fixes the order, and so which archive becomes sample0, sample1 and so on, whatever
    // order the directory walk returns.
    std::sort(archives.begin(), archives.end());

    // All control bytes are zero, kArchiveControlBytes or kNuggetControlBytes of them.
    const std::string archiveControl(zarn::fuzz::kArchiveControlBytes, '\0');
    const std::string nuggetControl(zarn::fuzz::kNuggetControlBytes, '\0');
    std::vector<std::string> nuggets;
    int n = 0;
    bool ok = true;
    for (const std::string& path : archives) {
        const std::string bytes = ReadWholeFile(path);
        const std::string name = "sample" + std::to_string(n);
        ok &= Put(out / "archive", name, archiveControl, bytes);
        // Formats in turn; every fourth with a filter.
        ok &= Put(out / "export", name, std::string(1, static_cast<char>(n % 3 + (n % 4 == 3 ? 4 : 0))), bytes);
        // Members are gathered from every archive in sorted order, so the first Nugget Files come
        // from sample0.
        for (std::string& member : Members(path)) nuggets.push_back(std::move(member));
        ++n;
    }
    // At most eight members become Nugget File seeds, nugget0 to nugget7.
    for (size_t i = 0; i < nuggets.size() && i < 8; ++i)
        ok &= Put(out / "nuggetfile", "nugget" + std::to_string(i), nuggetControl, nuggets[i]);

    // The same Nugget Files stored, and without the archive header.
    zarn::sample::ArchiveWriter stored;
    zarn::sample::ArchiveWriter plain(false);
    // The first three members go into both builders, each under a name of its own.
    for (size_t i = 0; i < nuggets.size() && i < 3; ++i) {
        stored.AddMember("stored" + std::to_string(i) + ".nug", nuggets[i], zarn::sample::Compression::Stored);
        plain.AddMember("plain" + std::to_string(i) + ".nug", nuggets[i], zarn::sample::Compression::Deflated);
    }
    for (const auto& [name, bytes] : {std::pair{"stored", stored.Build()}, std::pair{"plain", plain.Build()}}) {
        ok &= Put(out / "archive", name, archiveControl, bytes);
        ok &= Put(out / "export", name, std::string(1, '\1'), bytes);
    }
    // ReadWholeFile returns an empty string for a missing file, so an empty fixture fails the run.
    // The seeds are still written.
    const std::string ordinary = ReadWholeFile((fixtures / "ordinary.zip").string());
    ok &= !ordinary.empty();
    ok &= Put(out / "archive", "ordinary", archiveControl, ordinary);
    ok &= Put(out / "export", "ordinary", std::string(1, '\0'), ordinary);

    using namespace std::string_literals;
    // The `s` suffix keeps the embedded zero bytes that separate arguments. An octal escape takes
    // up to three digits, so "\0004" is a zero byte followed by "4", and "\00020200101" is a zero
    // byte followed by "20200101".
    const std::string commandLines[] = {
        "-input\0/data/zarn\0-output\0/tmp/out\0-tidebridge\0-threads\0004\0-starttime\00020200101\0"
        "-endtime\00020200131\0-regex\0ssh|su\0-exclude\0-limit\0-clean\0-export\0-exit"s,
        "-h"s,
        "-syslog\0-simple\0-threads\0 +64x\0-threads\0-5\0extra\0-regex\0\0-preview"s,
        "plain\0-\0-5\0--\0-input\0a b\0c\0-input\0d\0-output=x\0-starttime\00019700101\0-endtime\00020200231"s,
    };
    int c = 0;
    for (const std::string& line : commandLines) ok &= Put(out / "commandline", "line" + std::to_string(c++), "", line);

    // The archive count adds three for the stored, plain and ordinary archives; the Nugget File
    // count is capped at eight, as above.
    std::printf("seedmaker: %zu archives, %zu Nugget Files, %d command lines in %s\n", archives.size() + 3,
                std::min<size_t>(nuggets.size(), 8), c, out.c_str());
    // Only the seeds remain; the generated sample database is removed.
    fs::remove_all(options.out, ec);
    // Exits with 1 if any seed could not be written.
    return ok ? 0 : 1;
}
