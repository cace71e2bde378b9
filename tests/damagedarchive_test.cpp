// A sweep over damaged copies of real sample archives: bytes flipped or
// zeroed at seeded random places, and archives cut short at many points.
// Every copy is exported. Nothing may crash or hang; the run log and the
// error flag agree; the Nugget Files wholly before the damage come out
// exactly as from the undamaged archive (and those after it too, when the
// damage lies in one member's data); and a loss that goes unreported can only
// be whole Nugget Files at the end, because a damaged or cut-off member
// header reads as the end of the member list.
//
// A damaged Nugget File's own lines may be anything: a stored member is
// protected only by its CRC-32, checked once its lines have been written,
// and a deflated one can inflate to wrong bytes before an error shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/threadcontext.h"
#include "engine/zarnconverterutils.h"
#include "engine/devicewalk.h"
#include "store/unzarchive.h"
#include "support/datafolder.h"
#include "support/fakefilesystem.h"
#include "support/tempdir.h"
#include "tools/archivewriter.h"
#include "tools/samplegen.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

uint32_t Get16(const std::string& b, size_t at) {
    return static_cast<uint8_t>(b[at]) | (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8);
}
uint32_t Get32(const std::string& b, size_t at) { return Get16(b, at) | (Get16(b, at + 2) << 16); }

// Where a member's local header, data and end lie in an archive.
struct MemberSpan {
    size_t start = 0;
    size_t dataStart = 0;
    size_t end = 0;
    bool stored = false;
};

std::vector<MemberSpan> MemberSpans(const std::string& archive) {
    std::vector<MemberSpan> spans;
    size_t at = 0;
    if (archive.size() >= 16 && Get32(archive, 0) == kArchiveSignature) at = 16 + size_t{8} * Get32(archive, 12);
    while (at + kLocalHeaderSize <= archive.size() && Get32(archive, at) == kMemberSignature) {
        MemberSpan span;
        span.start = at;
        span.dataStart = at + kLocalHeaderSize + Get16(archive, at + 26) + Get16(archive, at + 28);
        span.end = span.dataStart + Get32(archive, at + 18);
        span.stored = Get16(archive, at + 8) == 0;
        if (span.end > archive.size()) break;
        spans.push_back(span);
        at = span.end;
    }
    return spans;
}

// What one export of an archive gave.
struct Exported {
    std::vector<std::string> files;  // output file names, in name order
    std::vector<std::string> lines;  // their lines, file after file
    std::vector<std::string> log;    // this export's run-log texts
    bool errors = false;
    int walked = 0;
    bool leftOpen = false;
};

// Exports archives one after another on one Processing Thread context, as a
// thread does, in memory: the archive, the output files and the run log.
class ArchiveExporter {
public:
    static constexpr const char* kOut = "/out";
    static constexpr const char* kArchive = "/data/10.1.2.3/10.1.2.3_0001.dat";
    static constexpr const char* kFolder = "/out/output-tidebridge";

    ArchiveExporter() : engine_(files_) {
        files_.AddFolder(kOut);
        engine_.settings.output = kOut;
        engine_.settings.format = Tidebridge;
        ctx_ = std::make_unique<ThreadContext>(&engine_, 0);
    }

    Exported Export(const std::string& archive) {
        files_.AddFile(kArchive, archive);
        engine_.errorsOccurred = false;
        // A run log of its own for each export.
        EXPECT_TRUE(engine_.OpenRunLog());
        Exported result;
        result.walked = ExportArchive(*ctx_, kArchive, 1);
        result.leftOpen = ctx_->archive != nullptr || ctx_->outputFile != nullptr;
        result.errors = engine_.errorsOccurred;
        engine_.CloseRunLog();
        std::vector<FolderEntry> logs;
        files_.ListFolder(kOut, logs);
        for (const FolderEntry& e : logs) {
            if (e.name.rfind("ZARNExportUtility-", 0) != 0) continue;
            result.log = test::LogTexts(files_.Contents(JoinPath(kOut, e.name)));
            files_.DeleteFile(JoinPath(kOut, e.name));
        }
        std::vector<FolderEntry> entries;
        files_.ListFolder(kFolder, entries);
        for (const FolderEntry& e : entries) {
            if (!e.isArchive) continue;
            const std::string path = JoinPath(kFolder, e.name);
            for (std::string& line : test::SplitLines(files_.Contents(path))) result.lines.push_back(std::move(line));
            result.files.push_back(e.name);
            files_.DeleteFile(path);
        }
        return result;
    }

private:
    test::FakeFileSystem files_;
    ZARNConverterUtils engine_;
    std::unique_ptr<ThreadContext> ctx_;
};

// One sample archive with its undamaged export.
struct Subject {
    std::string name;
    std::string bytes;
    std::vector<MemberSpan> members;
    Exported whole;
    // boundary[k]: the number of lines the first k Nugget Files give.
    std::vector<size_t> boundary;
};

struct Tally {
    int variants = 0;
    int withErrors = 0;
    int unchanged = 0;
    int endedEarly = 0;  // Nugget Files missing at the end, no error reported
};

class DamagedArchiveSweep : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir;
        sample::SampleOptions options;
        options.out = dir_->Path("data");
        options.devices = 2;
        options.archives = 2;
        options.nuggets = 5;
        options.messages = 12;
        options.days = 30;
        options.seed = 11;  // five stored members, first, amid and last ones among them
        options.threads = 1;
        sample::SampleReport report;
        std::string error;
        ASSERT_TRUE(sample::GenerateSampleDatabase(options, report, error)) << error;
        std::vector<std::string> paths;
        for (const auto& entry : fs::recursive_directory_iterator(options.out))
            if (entry.path().extension() == ".dat") paths.push_back(entry.path().string());
        std::sort(paths.begin(), paths.end());
        subjects_ = new std::vector<Subject>;
        for (const std::string& path : paths) {
            Subject s;
            s.name = fs::path(path).filename().string();
            s.bytes = test::ReadFile(path);
            s.members = MemberSpans(s.bytes);
            subjects_->push_back(std::move(s));
        }
    }
    static void TearDownTestSuite() {
        delete subjects_;
        delete dir_;
        subjects_ = nullptr;
        dir_ = nullptr;
    }

    // Checks one damaged copy whose first damaged byte is at `firstDamage`;
    // `onlyIn` is the one member whose data holds all the damage, if any.
    void Check(const Subject& s, const std::string& damaged, size_t firstDamage, const MemberSpan* onlyIn,
               const std::string& what) {
        SCOPED_TRACE(s.name + ": " + what);
        Exported got = exporter_.Export(damaged);
        ++tally_.variants;

        EXPECT_FALSE(got.leftOpen);
        // Every error is a run-log line of the thread, naming the archive.
        bool errorLine = false;
        for (const std::string& text : got.log) {
            if (text.find(" ERROR ") == std::string::npos) continue;
            errorLine = true;
            EXPECT_EQ(text.rfind("Processing Thread[0] ERROR ", 0), 0u) << text;
            EXPECT_NE(text.find(ArchiveExporter::kArchive), std::string::npos) << text;
        }
        EXPECT_EQ(got.errors, errorLine);
        if (got.errors) ++tally_.withErrors;
        if (got.lines == s.whole.lines && got.files == s.whole.files) ++tally_.unchanged;
        else if (!got.errors) ++tally_.endedEarly;

        // The Nugget Files wholly before the damage, exactly and first.
        size_t before = 0;
        while (before < s.members.size() && s.members[before].end <= firstDamage) ++before;
        const size_t prefix = s.boundary[before];
        ASSERT_GE(got.lines.size(), prefix);
        EXPECT_TRUE(std::equal(s.whole.lines.begin(), s.whole.lines.begin() + static_cast<std::ptrdiff_t>(prefix),
                               got.lines.begin()))
            << "the Nugget Files before the damage differ";
        EXPECT_LE(got.files.size(), 1u);
        if (before > 0) {
            EXPECT_EQ(got.files, s.whole.files);
        }

        // Unreported, only whole Nugget Files at the end may be missing: a
        // damaged member header reads as the end of the member list. Lines
        // that are altered, or missing from a Nugget File, are an error.
        if (!got.errors) {
            EXPECT_TRUE(std::find(s.boundary.begin(), s.boundary.end(), got.lines.size()) != s.boundary.end() &&
                        std::equal(got.lines.begin(), got.lines.end(), s.whole.lines.begin()))
                << "changed without an error: " << got.lines.size() << " lines";
        }

        // Damage inside one member's data leaves the walk intact: the Nugget
        // Files after it come out exactly too, unless the damaged first one
        // named no output file and the archive was given up.
        if (onlyIn != nullptr && got.walked == 1) {
            const size_t index = static_cast<size_t>(onlyIn - s.members.data());
            const size_t suffix = s.boundary.back() - s.boundary[index + 1];
            ASSERT_GE(got.lines.size(), prefix + suffix);
            EXPECT_TRUE(std::equal(s.whole.lines.end() - static_cast<std::ptrdiff_t>(suffix), s.whole.lines.end(),
                                   got.lines.end() - static_cast<std::ptrdiff_t>(suffix)))
                << "the Nugget Files after the damaged one differ";
        }
    }

    // Prepares every subject's undamaged export and its Nugget File boundaries.
    void Prepare() {
        ASSERT_NE(subjects_, nullptr);
        ASSERT_GE(subjects_->size(), 3u);
        int stored = 0;
        int deflated = 0;
        for (Subject& s : *subjects_) {
            ASSERT_GE(s.members.size(), 3u) << s.name;
            ASSERT_EQ(s.members.back().end, s.bytes.size()) << s.name;
            for (const MemberSpan& m : s.members) {
                if (m.stored) ++stored;
                else ++deflated;
            }
            s.whole = exporter_.Export(s.bytes);
            ASSERT_FALSE(s.whole.errors) << s.name;
            ASSERT_EQ(s.whole.files.size(), 1u) << s.name;
            // An archive cut right after its k-th member is that member's
            // undamaged prefix: its export is the first Nugget Files' lines.
            s.boundary = {0};
            for (const MemberSpan& m : s.members) {
                Exported part = exporter_.Export(s.bytes.substr(0, m.end));
                ASSERT_FALSE(part.errors) << s.name;
                ASSERT_GT(part.lines.size(), s.boundary.back()) << s.name << ": a Nugget File without lines";
                ASSERT_LE(part.lines.size(), s.whole.lines.size());
                ASSERT_TRUE(std::equal(part.lines.begin(), part.lines.end(), s.whole.lines.begin())) << s.name;
                s.boundary.push_back(part.lines.size());
            }
            ASSERT_EQ(s.boundary.back(), s.whole.lines.size()) << s.name;
        }
        // The sweep is only worth its name over both kinds of member.
        ASSERT_GE(stored, 3);
        ASSERT_GE(deflated, 1);
    }

    void Report(const char* sweep) {
        std::cout << "[ sweep    ] " << sweep << ": " << tally_.variants << " damaged archives, "
                  << tally_.withErrors << " reported errors, " << tally_.unchanged << " exported unchanged, "
                  << tally_.endedEarly << " ended early without an error\n";
    }

    static test::TempDir* dir_;
    static std::vector<Subject>* subjects_;
    ArchiveExporter exporter_;
    Tally tally_;
};

test::TempDir* DamagedArchiveSweep::dir_ = nullptr;
std::vector<Subject>* DamagedArchiveSweep::subjects_ = nullptr;

const MemberSpan* MemberDataHolding(const std::vector<MemberSpan>& members, size_t at) {
    for (const MemberSpan& m : members)
        if (at >= m.dataStart && at < m.end) return &m;
    return nullptr;
}

// The damage the reader finds inside a Nugget File's records: a read that
// fails ends its records, a CRC-32 that disagrees shows at its end. Both are
// errors of that Nugget File; the others are exported as they are.
TEST(DamagedNuggetFile, ItsDamageIsAnErrorAndTheOthersAreExported) {
    std::vector<std::string> nuggets;
    for (int n = 0; n < 3; ++n) {
        test::NuggetSpec spec;
        spec.messages = test::Messages("nugget " + std::to_string(n) + " message", 200);
        nuggets.push_back(test::MakeNugget(spec));
    }
    const std::string archive = ArchiveExporter::kArchive;
    struct Case {
        const char* name;
        sample::Compression compression;
        sample::MemberOverrides second;  // for the second Nugget File
        std::string error;               // the thread's ERROR line, without the prefix
    };
    sample::MemberOverrides wrongCrc;
    wrongCrc.crc = 0x12345678;
    const Case cases[] = {
        {"stored, wrong CRC-32", sample::Compression::Stored, wrongCrc,
         "ERROR Nugget File CRC Mismatch " + archive + "[nugget1.nug]"},
        {"deflated, wrong CRC-32", sample::Compression::Deflated, wrongCrc,
         "ERROR Nugget File CRC Mismatch " + archive + "[nugget1.nug]"},
        {"sound", sample::Compression::Deflated, sample::MemberOverrides{}, ""},
    };
    ArchiveExporter exporter;
    const Exported sound = exporter.Export(test::MakeArchive(nuggets));
    ASSERT_FALSE(sound.errors);
    ASSERT_EQ(sound.lines.size(), 600u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sample::ArchiveWriter writer;
        for (int n = 0; n < 3; ++n)
            writer.AddMember("nugget" + std::to_string(n) + ".nug", nuggets[n], c.compression, 6, 0x50A66C00,
                             n == 1 ? c.second : sample::MemberOverrides{});
        const Exported got = exporter.Export(writer.Build());
        EXPECT_EQ(got.lines, sound.lines);
        std::vector<std::string> errors;
        for (const std::string& text : got.log)
            if (text.find(" ERROR ") != std::string::npos) errors.push_back(text);
        EXPECT_EQ(errors, c.error.empty() ? std::vector<std::string>{}
                                          : std::vector<std::string>{"Processing Thread[0] " + c.error});
        EXPECT_EQ(got.errors, !c.error.empty());
    }

    // Deflate data cut short in the last Nugget File: its records end where
    // the data does, with an error.
    sample::MemberOverrides cut;
    cut.compressedSize = static_cast<uint32_t>(sample::Deflate(nuggets[2], 6).size() / 2);
    sample::ArchiveWriter writer;
    for (int n = 0; n < 3; ++n)
        writer.AddMember("nugget" + std::to_string(n) + ".nug", nuggets[n], sample::Compression::Deflated, 6,
                         0x50A66C00, n == 2 ? cut : sample::MemberOverrides{});
    const Exported got = exporter.Export(writer.Build());
    ASSERT_GE(got.lines.size(), 400u);
    EXPECT_LT(got.lines.size(), 600u);
    EXPECT_TRUE(std::equal(got.lines.begin(), got.lines.end(), sound.lines.begin()));
    EXPECT_TRUE(got.errors);
    EXPECT_NE(std::find(got.log.begin(), got.log.end(),
                        "Processing Thread[0] ERROR Reading Nugget File Records " + archive + "[nugget2.nug]"),
              got.log.end());
}

TEST_F(DamagedArchiveSweep, FlippedAndZeroedBytes) {
    Prepare();
    if (HasFatalFailure()) return;
    int subjectIndex = 0;
    for (const Subject& s : *subjects_) {
        std::mt19937 random(1000 + subjectIndex++);
        std::uniform_int_distribution<size_t> position(0, s.bytes.size() - 1);
        // Rounds 0..74 damage one byte, the others about one byte in 200.
        for (int round = 0; round < 150; ++round) {
            std::string damaged = s.bytes;
            const bool zero = round % 2 == 1;
            const size_t count = round < 75 ? 1 : std::max<size_t>(2, s.bytes.size() / 200);
            std::set<size_t> changed;
            for (size_t i = 0; i < count; ++i) {
                const size_t at = position(random);
                const char before = damaged[at];
                damaged[at] = zero ? '\0' : static_cast<char>(before ^ (1 << (random() % 8)));
                if (damaged[at] != before) changed.insert(at);
            }
            if (changed.empty()) continue;
            const MemberSpan* holder = MemberDataHolding(s.members, *changed.begin());
            if (holder != nullptr && MemberDataHolding(s.members, *changed.rbegin()) != holder) holder = nullptr;
            Check(s, damaged, *changed.begin(), holder,
                  std::string(zero ? "zeroed" : "flipped") + " " + std::to_string(changed.size()) + " bytes from " +
                      std::to_string(*changed.begin()));
            if (HasFatalFailure()) return;
        }
    }
    Report("flipped and zeroed bytes");
}

TEST_F(DamagedArchiveSweep, CutShort) {
    Prepare();
    if (HasFatalFailure()) return;
    for (const Subject& s : *subjects_) {
        // Around the archive header, the Jump Table's end and every member's
        // start and data, then a spread over the whole file.
        std::set<size_t> cuts = {0, 1, 4, 15, 16, 17};
        for (const MemberSpan& m : s.members) {
            for (size_t edge : {m.start, m.start + kLocalHeaderSize, m.dataStart, m.end})
                for (int delta = -3; delta <= 3; ++delta) cuts.insert(edge + static_cast<size_t>(delta));
        }
        for (size_t i = 1; i < 40; ++i) cuts.insert(s.bytes.size() * i / 40);
        for (size_t cut : cuts) {
            if (cut >= s.bytes.size()) continue;
            SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(s.bytes.size()));
            Exported got = exporter_.Export(s.bytes.substr(0, cut));
            ++tally_.variants;
            EXPECT_FALSE(got.leftOpen);
            size_t before = 0;
            while (before < s.members.size() && s.members[before].end <= cut) ++before;
            // Nothing of a member that is cut off is exported: the first one
            // makes the archive unreadable, a later one ends the list.
            const std::vector<std::string> expected(
                s.whole.lines.begin(), s.whole.lines.begin() + static_cast<std::ptrdiff_t>(s.boundary[before]));
            EXPECT_EQ(got.lines, expected);
            if (before == 0) {
                EXPECT_TRUE(got.errors);
                const std::string archive = ArchiveExporter::kArchive;
                std::vector<std::string> log;
                // A cut inside the Jump Table is the reader's to note first.
                if (cut >= 16 && cut < s.members.front().start)
                    log.push_back("Processing Thread[0] Error unzOpen file [" + archive + "] Reading Jump Table");
                log.push_back("Processing Thread[0] ERROR opening Nugget Archive File " + archive);
                EXPECT_EQ(got.log, log);
            } else {
                EXPECT_EQ(got.files, s.whole.files);
            }
            if (got.errors) ++tally_.withErrors;
            if (HasFatalFailure()) return;
        }
    }
    Report("cut short");
}

}  // namespace
}  // namespace zarn
