/*
 * Tests for the sample database generator and the archive writer it uses. The streaming writer is
 * checked byte for byte against the in-memory writer at several flush thresholds. Command line
 * parsing is checked for every option, its range and its error text. Generated trees are checked
 * for layout, for identical output with any thread count under one seed, and for totals that match
 * the report. Each archive is then read back through the unz reader, the nugget header parser and
 * the record decoder, and the timestamps, priorities, hosts and storage methods are checked.
 */
#include "tools/samplegen.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "store/nuggetfile.h"
#include "store/unzarchive.h"
#include "support/datafolder.h"
#include "support/tempdir.h"
#include "tools/archivewriter.h"

namespace zarn::sample {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The streaming archive writer gives the bytes of ArchiveWriter::Build, also
// when its buffer is flushed mid-member and headers are patched on the file.

TEST(ArchiveStreamWriter, WritesTheBytesOfTheInMemoryWriter) {
    std::string big;
    // The number i * 7919 % 10007 changes from line to line, so the text does not repeat in a
    // short cycle; for example i = 2 gives 15838 % 10007 = 5831. The loop stops at the first size
    // of 300000 or more, so big ends slightly past that.
    for (int i = 0; big.size() < 300000; ++i) big += "record " + std::to_string(i * 7919 % 10007) + " of a member\n";
    struct Member {
        std::string name;
        std::string data;
        Compression compression;
        int level;
    };
    // The members cover a large deflated member, a stored member of odd length, an empty member
    // and a second compression level. The last AddMember argument differs by level, giving
    // 0x50A66C01 for level 1 and 0x50A66C06 for level 6.
    const std::vector<Member> members = {
        {"5e0aa2f3_0001.nug", big, Compression::Deflated, 1},
        {"stored.nug", big.substr(0, 70001), Compression::Stored, 1},
        {"empty.nug", "", Compression::Deflated, 1},
        {"level6.nug", big.substr(1000, 50000), Compression::Deflated, 6},
    };
    ArchiveWriter memory;
    for (const Member& m : members) memory.AddMember(m.name, m.data, m.compression, m.level, 0x50A66C00 + m.level);
    // Close below gets the same two arguments as Build, so both writers must end with the same
    // trailer.
    const std::string expected = memory.Build(1, 0x5E0AA2F3);

    // A threshold of 1 writes every piece at once and patches every header on the file.
    for (size_t threshold : {size_t{1}, size_t{4096}, size_t{100000}, size_t{64} << 20}) {
        SCOPED_TRACE("flush threshold " + std::to_string(threshold));
        test::TempDir dir;
        const std::string path = dir.Path("a.dat");
        // The threshold decides when the writer's buffer is flushed to the file, so smaller values
        // flush more often.
        ArchiveStreamWriter writer(threshold);
        // Open takes the member count up front, before any member is begun.
        ASSERT_TRUE(writer.Open(path, static_cast<uint32_t>(members.size())));
        for (const Member& m : members) {
            writer.BeginMember(m.name, m.compression, m.level, 0x50A66C00 + m.level);
            // Chunks of 7001 bytes line up with no threshold and no member size. The 70001-byte
            // stored member takes nine full chunks and one of 6992. The empty member gets no Write
            // call at all, only BeginMember and EndMember.
            for (size_t at = 0; at < m.data.size(); at += 7001)
                writer.Write(m.data.data() + at, std::min<size_t>(7001, m.data.size() - at));
            writer.EndMember();
        }
        ASSERT_TRUE(writer.Close(1, 0x5E0AA2F3)) << writer.error();
        const std::string written = test::ReadFile(path);
        // The writer's own byte count must agree with what reached the disk after all header
        // patches.
        EXPECT_EQ(writer.bytesWritten(), written.size());
        // The comparison uses EXPECT_TRUE on == so that a mismatch prints only the two sizes, not
        // hundreds of kilobytes of bytes.
        EXPECT_TRUE(written == expected) << "sizes " << written.size() << " and " << expected.size();
    }
}

// The parent folder does not exist, so Open fails. BeginMember and Write are still called after
// the failure, and Close must then return false with an error that names the path.
TEST(ArchiveStreamWriter, ReportsAFileThatCannotBeCreated) {
    test::TempDir dir;
    ArchiveStreamWriter writer;
    EXPECT_FALSE(writer.Open(dir.Path("missing/a.dat"), 1));
    writer.BeginMember("x.nug", Compression::Deflated);
    writer.Write("abc", 3);
    EXPECT_FALSE(writer.Close());
    EXPECT_NE(writer.error().find("missing/a.dat"), std::string::npos) << writer.error();
}

// ---------------------------------------------------------------------------
// Command line

TEST(ParseSampleCommandLine, ReadsEveryOption) {
    SampleOptions o;
    std::string error;
    // Options are given in both the --name=value and the --name value forms. The seed is the
    // largest uint64 value, 2^64 - 1, so the parser must accept the full unsigned range.
    ASSERT_EQ(ParseSampleCommandLine({"--out", "/tmp/db", "--devices=3", "--archives", "4", "--nuggets", "1440",
                                      "--messages", "7", "--start", "20191230", "--days", "3", "--seed",
                                      "18446744073709551615", "--threads", "1"},
                                     o, error),
              CommandLineResult::Run)
        << error;
    EXPECT_EQ(o.out, "/tmp/db");
    EXPECT_EQ(o.devices, 3);
    EXPECT_EQ(o.archives, 4);
    EXPECT_EQ(o.nuggets, 1440);
    EXPECT_EQ(o.messages, 7);
    EXPECT_EQ(o.start, "20191230");
    EXPECT_EQ(o.days, 3);
    EXPECT_EQ(o.seed, 18446744073709551615ull);
    EXPECT_EQ(o.threads, 1);
}

TEST(ParseSampleCommandLine, RefusesBadOptionsWithAReason) {
    struct Case {
        std::vector<std::string> args;
        CommandLineResult result;
        std::string errorPart;  // expected within the error text
    };
    // --help wins even next to an invalid --devices 0. A value too large for its type reports an
    // invalid value, not a range error. The seed rejects both -1 and 2^64. 2019 has no 29 February
    // but 2020 does. A start of 20991231 with two days runs into 2100, while one day stays in
    // range.
    const Case cases[] = {
        {{"--help"}, CommandLineResult::Help, ""},
        {{"--out", "d", "--devices", "0", "--help"}, CommandLineResult::Help, ""},
        {{}, CommandLineResult::Error, "--out is required"},
        {{"--devices", "2"}, CommandLineResult::Error, "--out is required"},
        {{"--out="}, CommandLineResult::Error, "--out has an invalid value"},
        {{"--out", "d", "--devices"}, CommandLineResult::Error, "--devices needs a value"},
        {{"--out", "d", "--frobnicate", "1"}, CommandLineResult::Error, "unknown option --frobnicate"},
        {{"--out", "d", "extra"}, CommandLineResult::Error, "unexpected argument \"extra\""},
        {{"--out", "d", "--devices", "0"}, CommandLineResult::Error, "--devices must lie between 1 and 100000"},
        {{"--out", "d", "--devices", "12x"}, CommandLineResult::Error, "--devices has an invalid value \"12x\""},
        {{"--out", "d", "--archives", "10000"}, CommandLineResult::Error, "--archives must lie between 1 and 9999"},
        {{"--out", "d", "--nuggets", "1441"}, CommandLineResult::Error, "--nuggets must lie between 1 and 1440"},
        {{"--out", "d", "--messages", "-5"}, CommandLineResult::Error, "--messages must lie between"},
        {{"--out", "d", "--messages", "99999999999"}, CommandLineResult::Error, "--messages has an invalid value"},
        {{"--out", "d", "--days", "0"}, CommandLineResult::Error, "--days must lie between"},
        {{"--out", "d", "--threads", "65"}, CommandLineResult::Error, "--threads must lie between 1 and 64"},
        {{"--out", "d", "--seed", "-1"}, CommandLineResult::Error, "--seed has an invalid value"},
        {{"--out", "d", "--seed", "18446744073709551616"}, CommandLineResult::Error, "--seed has an invalid value"},
        {{"--out", "d", "--start", "20190229"}, CommandLineResult::Error, "--start must be a calendar day"},
        {{"--out", "d", "--start", "2020011"}, CommandLineResult::Error, "--start must be a calendar day"},
        {{"--out", "d", "--start", "2020-1-1"}, CommandLineResult::Error, "--start must be a calendar day"},
        {{"--out", "d", "--start", "19791231"}, CommandLineResult::Error, "between 1980 and 2099"},
        {{"--out", "d", "--start", "20991231", "--days", "2"}, CommandLineResult::Error, "between 1980 and 2099"},
        {{"--out", "d", "--start", "20991231", "--days", "1"}, CommandLineResult::Run, ""},
        {{"--out", "d", "--start", "20200229"}, CommandLineResult::Run, ""},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        SampleOptions o;
        std::string error;
        // Help and Run cases have no errorPart, so only Error cases have their text checked.
        EXPECT_EQ(ParseSampleCommandLine(c.args, o, error), c.result) << error;
        if (c.result == CommandLineResult::Error) {
            EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
        }
    }
}

TEST(SampleUsage, ExplainsEveryOption) {
    // Every option the parser accepts must appear in the usage text.
    const std::string usage = SampleUsage();
    for (const char* option : {"--out", "--devices", "--archives", "--nuggets", "--messages", "--start", "--days",
                               "--seed", "--threads", "--help"})
        EXPECT_NE(usage.find(option), std::string::npos) << option;
}

// ---------------------------------------------------------------------------
// The generated tree

// Crosses a year end, so that archives land in two year folders.
SampleOptions SmallOptions(const std::string& out) {
    // Six devices with three archives each give 18 archive files, each holding nine nugget members
    // of 40 messages.
    SampleOptions o;
    o.out = out;
    o.devices = 6;
    o.archives = 3;
    o.nuggets = 9;
    o.messages = 40;
    o.start = "20191230";
    o.days = 3;
    o.seed = 11;
    return o;
}

constexpr uint64_t kStartMs = 1577664000000ull;  // 2019-12-30T00:00:00Z
// End bound is exclusive: three whole days after the start.
constexpr uint64_t kEndMs = kStartMs + 3 * 86400000ull;

TEST(GenerateSampleDatabase, SameSeedSameBytesWhateverTheThreads) {
    test::TempDir dir;
    std::map<std::string, std::map<std::string, std::string>> trees;
    // Seed 11 runs with 1, 2 and 5 threads, and seed 12 runs with 2 threads as a control that must
    // differ.
    for (auto [name, seed, threads] : {std::tuple{"a", 11, 1}, {"b", 11, 2}, {"c", 11, 5}, {"d", 12, 2}}) {
        SampleOptions o = SmallOptions(dir.Path(name));
        o.seed = static_cast<uint64_t>(seed);
        o.threads = threads;
        SampleReport report;
        std::string error;
        ASSERT_TRUE(GenerateSampleDatabase(o, report, error)) << error;
        trees[name] = test::ReadTree(o.out);
        // 18 entries, matching 6 devices times 3 archives.
        ASSERT_EQ(trees[name].size(), 18u);
    }
    // Equal trees mean the same paths with the same bytes, so the thread count must not change the
    // output.
    EXPECT_TRUE(trees["a"] == trees["b"]);
    EXPECT_TRUE(trees["a"] == trees["c"]);
    EXPECT_FALSE(trees["a"] == trees["d"]);
}

TEST(GenerateSampleDatabase, TreeFollowsTheNameRules) {
    test::TempDir dir;
    SampleOptions o = SmallOptions(dir.Path("db"));
    SampleReport report;
    std::string error;
    ASSERT_TRUE(GenerateSampleDatabase(o, report, error)) << error;

    // The pattern only checks the shape of a dotted quad, with one to three digits in each part.
    const std::regex deviceName(R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})");
    const std::regex yearName("y[12][09][0-9][0-9]");
    const std::set<std::string> kinds = {"Firewall", "Windows", "Linux", "Switch"};
    std::set<std::string> kindsSeen, devices, yearsSeen;
    std::map<std::string, std::vector<std::string>> archivesByDevice;
    // folders counts the directories at the kind, device and year levels, to compare with
    // report.folders.
    int64_t folders = 0, bytes = 0;
    for (const fs::directory_entry& kind : fs::directory_iterator(o.out)) {
        ASSERT_TRUE(kind.is_directory());
        const std::string kindName = kind.path().filename().string();
        EXPECT_TRUE(kinds.count(kindName)) << kindName;
        kindsSeen.insert(kindName);
        ++folders;
        for (const fs::directory_entry& device : fs::directory_iterator(kind.path())) {
            const std::string address = device.path().filename().string();
            EXPECT_TRUE(std::regex_match(address, deviceName)) << address;
            // insert returns false when an address is repeated, whether in another kind folder or
            // the same one.
            EXPECT_TRUE(devices.insert(address).second) << "address used twice: " << address;
            ++folders;
            for (const fs::directory_entry& year : fs::directory_iterator(device.path())) {
                const std::string yearText = year.path().filename().string();
                EXPECT_TRUE(std::regex_match(yearText, yearName)) << yearText;
                yearsSeen.insert(yearText);
                ++folders;
                for (const fs::directory_entry& archive : fs::directory_iterator(year.path())) {
                    const std::string file = archive.path().filename().string();
                    // The dots in the address are escaped, so the file name must be the exact
                    // address followed by an underscore, four digits and .dat.
                    EXPECT_TRUE(std::regex_match(file, std::regex(std::regex_replace(
                                                           address, std::regex(R"(\.)"), R"(\.)") +
                                                       R"(_\d{4}\.dat)")))
                        << file;
                    // These are the four digits after the address and its underscore.
                    archivesByDevice[address].push_back(file.substr(address.size() + 1, 4));
                    bytes += static_cast<int64_t>(archive.file_size());
                }
            }
        }
    }
    EXPECT_EQ(kindsSeen, kinds);
    EXPECT_EQ(devices.size(), 6u);
    // Three days from 30 December cover 30 and 31 December and 1 January, so both year folders
    // must exist.
    EXPECT_EQ(yearsSeen, (std::set<std::string>{"y2019", "y2020"}));
    for (auto& [address, numbers] : archivesByDevice) {
        // Sorted because directory iteration order is unspecified and one device's archives may
        // lie in two year folders.
        std::sort(numbers.begin(), numbers.end());
        EXPECT_EQ(numbers, (std::vector<std::string>{"0001", "0002", "0003"})) << address;
    }
    // Totals: 18 archives, 18 * 9 = 162 nugget files and 162 * 40 = 6480 messages.
    EXPECT_EQ(report.folders, folders);
    EXPECT_EQ(report.archives, 18);
    EXPECT_EQ(report.nuggetFiles, 18 * 9);
    EXPECT_EQ(report.messages, 18 * 9 * 40);
    EXPECT_EQ(report.bytes, bytes);
}

TEST(GenerateSampleDatabase, FailsWhenTheFolderCannotBeMade) {
    test::TempDir dir;
    // A regular file sits where the output folder should go, so the generator cannot create it.
    test::WriteFile(dir.Path("file"), "x");
    SampleReport report;
    std::string error;
    EXPECT_FALSE(GenerateSampleDatabase(SmallOptions(dir.Path("file")), report, error));
    EXPECT_NE(error.find("file"), std::string::npos) << error;
    // The generator validates its options too, and reports the same text the parser gives for
    // --nuggets.
    SampleOptions bad = SmallOptions(dir.Path("db"));
    bad.nuggets = 0;
    EXPECT_FALSE(GenerateSampleDatabase(bad, report, error));
    EXPECT_EQ(error, "--nuggets must lie between 1 and 1440");
}

// ---------------------------------------------------------------------------
// Every archive reads back with the exporter's own reader and decoder.

class MemberSource : public ByteSource {
public:
    // Adapts the archive's current member to ByteSource, so the record reader can pull more bytes
    // after the header text. It holds the pointer without closing it, and the test closes the
    // archive itself.
    explicit MemberSource(unzArchive* archive) : archive_(archive) {}
    int Read(char* buffer, uint32_t length) override { return unzReadCurrentMember(archive_, buffer, length); }

private:
    unzArchive* archive_;
};

TEST(GenerateSampleDatabase, EveryArchiveReadsBackWithTheExportersDecoder) {
    test::TempDir dir;
    SampleOptions o = SmallOptions(dir.Path("db"));
    SampleReport report;
    std::string error;
    ASSERT_TRUE(GenerateSampleDatabase(o, report, error)) << error;

    // The extra byte stays zero after a full read, so the text is always terminated.
    std::vector<char> buffer(kReadBufferSize + 1);
    std::set<uint32_t> versions, methods;
    std::set<std::string> hosts, apps;
    int64_t archives = 0, members = 0, records = 0;
    // Archive paths in order, grouped by device: file names sort by number.
    std::map<std::string, std::map<std::string, std::string>> archivesByDevice;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(o.out)) {
        if (!e.is_regular_file()) continue;
        const fs::path p = e.path();
        archivesByDevice[p.parent_path().parent_path().string()][p.filename().string()] = p.string();
    }
    ASSERT_EQ(archivesByDevice.size(), 6u);

    for (const auto& [device, archivePaths] : archivesByDevice) {
        const std::string address = fs::path(device).filename().string();
        // previousMs is reset only per device, so times must rise strictly through every member of
        // every archive of that device.
        uint64_t previousMs = 0;
        std::string deviceHost;
        for (const auto& [file, path] : archivePaths) {
            SCOPED_TRACE(path);
            ++archives;
            unzArchive* archive = unzOpen(path.c_str());
            ASSERT_NE(archive, nullptr);
            unzArchiveHeaderInfo headerInfo;
            ASSERT_EQ(unzGetArchiveHeaderInfo(archive, &headerInfo), UNZ_OK);
            // The archive header's jump table has one entry per nugget member.
            EXPECT_EQ(headerInfo.jumpTableCount, static_cast<uint32_t>(o.nuggets));
            const std::string yearFolder = fs::path(path).parent_path().filename().string();
            int memberCount = 0;
            int walk = UNZ_OK;
            // After open, the first member is already current. The loop ends when
            // unzGoToNextMember returns anything but UNZ_OK, and that value must be the
            // end-of-list code.
            for (; walk == UNZ_OK; walk = unzGoToNextMember(archive)) {
                ++memberCount;
                ++members;
                unzMemberInfo info;
                // 257 zeroed bytes with 256 passed as the limit, so the name stays terminated.
                char name[257] = {};
                ASSERT_EQ(unzGetCurrentMemberInfo(archive, &info, nullptr, name, 256), UNZ_OK);
                SCOPED_TRACE(name);
                EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-f]{8}_[0-9]{4}\\.nug")));
                methods.insert(info.compressionMethod);
                ASSERT_EQ(unzOpenCurrentMember(archive), UNZ_OK);

                char block[kHeaderBlockSize + 1] = {};
                // The first read must return exactly the 256-byte fixed header block.
                ASSERT_EQ(unzReadCurrentMember(archive, block, kHeaderBlockSize), 256);
                NuggetFileHeader header;
                ASSERT_TRUE(ParseNuggetFileHeader(block, header)) << block;
                versions.insert(header.version);
                // variantT must be set exactly when the version is 4.
                EXPECT_EQ(header.variantT, header.version == 4);
                EXPECT_EQ(header.messageCount, static_cast<uint64_t>(o.messages));
                apps.insert(header.appName);

                std::fill(buffer.begin(), buffer.end(), '\0');
                // The header text takes the rest of headerLength after the 256-byte block. It is
                // read into a freshly zeroed buffer, so ExtractHost sees no leftovers from an
                // earlier member.
                const uint32_t textLength = header.headerLength - 256;
                ASSERT_EQ(unzReadCurrentMember(archive, buffer.data(), textLength), static_cast<int>(textLength));
                char host[kHostCapacity + 1] = {};
                ASSERT_GT(ExtractHost(buffer.data(), header.headerLength, host), 0u);
                // The first host seen fixes the device's host, and every later member of every
                // archive for that device must repeat it.
                if (deviceHost.empty()) deviceHost = host;
                EXPECT_EQ(deviceHost, host) << "one host per device";
                hosts.insert(host);

                // The reader starts from the bytes already in buffer and pulls further bytes
                // through source.
                NuggetRecordReader reader(buffer.data());
                MemberSource source(archive);
                RecordView record;
                const RecordLayout layout = LayoutForVersion(header.version);
                uint64_t count = 0;
                while (reader.NextRecord(source, record)) {
                    uint64_t timeMs = 0;
                    size_t textLength = 0;
                    const char* text = ParseRecord(record, layout, timeMs, textLength);
                    int32_t pri = -1;
                    ParseRecordPri(record, layout, pri);
                    if (count == 0) {
                        // fileTime must equal the first record's time in whole seconds.
                        EXPECT_EQ(header.fileTime, timeMs / 1000) << "fileTime is the first message's second";
                        if (memberCount == 1) {
                            // Only the first record of an archive's first member decides its year
                            // folder. 1577836800000 is kStartMs plus two days, the start of 1
                            // January 2020.
                            EXPECT_EQ(yearFolder, "y" + std::to_string(timeMs < 1577836800000ull ? 2019 : 2020));
                        }
                    }
                    // Strictly increasing, so no two messages of a device share a millisecond.
                    EXPECT_GT(timeMs, previousMs);
                    EXPECT_GE(timeMs, kStartMs);
                    EXPECT_LT(timeMs, kEndMs);
                    previousMs = timeMs;
                    EXPECT_GE(pri, 0);
                    // Priorities lie between 0 and 191.
                    EXPECT_LE(pri, 191);
                    EXPECT_GE(textLength, kMinMessageText);
                    EXPECT_LE(textLength, kMaxMessageText);
                    // No byte of the message text may be below 0x20.
                    for (size_t i = 0; i < textLength; ++i)
                        ASSERT_GE(static_cast<unsigned char>(text[i]), 0x20u) << "control byte in " << text;
                    ++count;
                }
                EXPECT_EQ(count, header.messageCount);
                records += static_cast<int64_t>(count);
                char rest[16];
                // A further read must return 0, which shows the record reader consumed the whole
                // member.
                EXPECT_EQ(unzReadCurrentMember(archive, rest, sizeof rest), 0) << "read to the end";
                EXPECT_EQ(unzCloseCurrentMember(archive), UNZ_OK);
            }
            EXPECT_EQ(walk, UNZ_END_OF_LIST_OF_MEMBER);
            EXPECT_EQ(memberCount, o.nuggets);
            unzCloseArchive(archive);
        }
    }
    EXPECT_EQ(archives, report.archives);
    EXPECT_EQ(members, report.nuggetFiles);
    EXPECT_EQ(records, report.messages);
    // Both header variants, all three layouts' versions and both storage methods occur.
    EXPECT_TRUE(versions.count(1) && versions.count(4) && (versions.count(2) || versions.count(3)));
    // 0 and 8 are the zip method numbers for stored and deflated, and both must appear.
    EXPECT_EQ(methods, (std::set<uint32_t>{0, 8}));
    // Six distinct hosts, one for each device.
    EXPECT_EQ(hosts.size(), 6u);
    // Every app name must fit the app name capacity.
    for (const std::string& app : apps) EXPECT_LE(app.size(), kAppNameCapacity);
}

}  // namespace
}  // namespace zarn::sample
