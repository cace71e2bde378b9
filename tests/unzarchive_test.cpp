/*
 * Tests the archive reader declared in store/unzarchive.h against archives that ArchiveWriter
 * builds in memory and FakeFileSystem serves, plus a fixture zip and a sparse file on the native
 * file system. Most tests build bytes, open them through unzOpen2, then walk the members in the
 * order the reader expects: query info, unzOpenCurrentMember, unzReadCurrentMember until it
 * returns 0 or a negative code, unzCloseCurrentMember, then unzGoToNextMember. Notes gathers what
 * the reader sends to its log, and NothingPrinted checks that the reader wrote nothing to standard
 * output or error, so diagnostics are checked through the log. FileFaults and ScriptedFileSystem
 * inject open, seek, read and lock failures, and the fake's sleep counters let retry timing be
 * checked without real waiting.
 */
#include "store/unzarchive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/filesystem.h"
#include "support/fakefilesystem.h"
#include "support/scriptedfilesystem.h"
#include "support/tempdir.h"
#include "tools/archivewriter.h"

namespace zarn {
namespace {

using sample::ArchiveWriter;
using sample::Compression;
using sample::MemberOverrides;
using test::FakeFileSystem;
using test::FileFaults;
using test::kAlways;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// The path the tests open on the fake file system; several expected diagnostics spell it out
// literally, so changing it means changing those strings too.
constexpr const char* kPath = "/data/dev/a.dat";

// Deleter that lets std::unique_ptr close an archive when a test ends, even after a failed ASSERT
// returns early.
struct ArchiveCloser {
    void operator()(unzArchive* archive) const { unzCloseArchive(archive); }
};
using ArchivePtr = std::unique_ptr<unzArchive, ArchiveCloser>;

// Opens the path on the fake file system and wraps the result; a failed open yields an empty
// pointer, which tests compare against nullptr.
ArchivePtr Open(FakeFileSystem& fs, const std::string& path = kPath, unzArchiveLog log = {}) {
    return ArchivePtr(unzOpen2(path.c_str(), fs, log));
}

// The diagnostics an archive hands to its log, one text each.
struct Notes {
    // One entry per call to Add, in the order the reader logged them.
    std::vector<std::string> texts;
    // Passes this object as the callback context, so the Notes must outlive every archive call
    // that can log.
    unzArchiveLog Log() { return unzArchiveLog{&Add, this}; }
    // Turns the context back into the owning Notes and copies the text, since the reader's buffer
    // may not outlive the call.
    static void Add(void* context, const char* text) { static_cast<Notes*>(context)->texts.push_back(text); }
};

// While it lives, standard output and standard error are captured; the
// reader must have written to neither when it ends.
class NothingPrinted {
public:
    // Starts capturing both streams so that any reader output during the object's lifetime can be
    // checked when it is destroyed.
    NothingPrinted() {
        CaptureStdout();
        CaptureStderr();
    }
    // Reads both captures back and fails the test if either holds anything.
    ~NothingPrinted() {
        EXPECT_EQ(GetCapturedStdout(), "");
        EXPECT_EQ(GetCapturedStderr(), "");
    }
    // Copying is blocked because two destructors would each try to read back one capture.
    NothingPrinted(const NothingPrinted&) = delete;
    NothingPrinted& operator=(const NothingPrinted&) = delete;
};

// Bytes that deflate poorly and change from position to position.
std::string Noise(size_t length, uint32_t seed) {
    // Filled in place so the result has exactly the requested length.
    std::string out(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        // A linear congruential step; only the top byte is kept, since the low bits of such a
        // generator repeat after short periods and would compress well.
        seed = seed * 1103515245u + 12345u;
        out[i] = static_cast<char>(seed >> 24);
    }
    return out;
}

// Deterministic text that deflates well; calling it again with the same length yields the same
// bytes, which is how tests build their expected data.
std::string Text(size_t length) {
    std::string out;
    // Appends numbered lines until there is enough text, then cuts to the exact length, so a
    // length of 500 ends partway through a line.
    for (int i = 0; out.size() < length; ++i) out += "line " + std::to_string(i) + " of a member\n";
    out.resize(length);
    return out;
}

// What ReadCurrent saw for one member, kept so tests can check the name, the bytes, how reading
// ended and what closing returned.
struct MemberRead {
    std::string name;
    std::string data;
    int lastRead = 0;  // 0 at a clean end, else the failing code
    int closeResult = 0;
};

// Opens, reads in `chunk`-byte steps and closes the current member.
MemberRead ReadCurrent(unzArchive* archive, uint32_t chunk = 1000) {
    MemberRead member;
    // One byte larger than the 256 passed below: a name cut at 256 bytes gets no terminator, and
    // the zeroed last byte keeps the string ending in bounds.
    char name[257] = {};
    // Only the name is requested; the info and position arguments are null.
    unzGetCurrentMemberInfo(archive, nullptr, nullptr, name, 256);
    member.name = name;
    EXPECT_EQ(unzOpenCurrentMember(archive), UNZ_OK);
    std::vector<char> buffer(chunk);
    // Reads until the reader returns 0 (end of member) or a negative code, storing that final
    // value in lastRead.
    for (;;) {
        int n = unzReadCurrentMember(archive, buffer.data(), chunk);
        if (n <= 0) {
            member.lastRead = n;
            break;
        }
        member.data.append(buffer.data(), static_cast<size_t>(n));
    }
    // Closing after the loop is where a CRC mismatch would be reported for a member read to its
    // end.
    member.closeResult = unzCloseCurrentMember(archive);
    return member;
}

// Every member from the current one to the end of the list.
std::vector<MemberRead> ReadAll(unzArchive* archive, uint32_t chunk = 1000) {
    std::vector<MemberRead> members;
    // do-while because the archive already sits on its first member after opening; the loop stops
    // at the first non-OK result from unzGoToNextMember.
    do {
        members.push_back(ReadCurrent(archive, chunk));
    } while (unzGoToNextMember(archive) == UNZ_OK);
    return members;
}

// Uses the host's own error wording so the expected diagnostics match whatever text the platform
// gives for an error number.
std::string ErrorText(int error) { return FileSystem::Native().ErrorText(error); }

// Returns where the first member's data begins: its header position plus the 30-byte fixed zip
// local header, the name and the extra field. The fault tests use it to aim a fault at a given
// byte of the data.
int64_t FirstMemberDataOffset(unzArchive* archive) {
    unzMemberInfo info;
    int64_t position = 0;
    EXPECT_EQ(unzGetCurrentMemberInfo(archive, &info, &position, nullptr, 0), UNZ_OK);
    return position + 30 + info.nameLength + info.extraLength;
}

// Checks where the first member starts. With a 16-byte archive header and 8 bytes per jump-table
// entry, three entries give 16 + 8 * 3 = 40; with no header the member starts at 0.
TEST(UnzArchiveLayout, FirstMemberFollowsTheArchiveHeaderAndJumpTable) {
    struct Case {
        bool withHeader;
        std::optional<uint32_t> jumpTableCount;
        int64_t firstPosition;
    };
    const Case cases[] = {
        {true, 0u, 16},
        {true, 3u, 40},  // two members, three entries
        {false, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firstPosition);
        // The first argument chooses whether an archive header is written, and the second how many
        // jump-table entries it declares.
        ArchiveWriter writer(c.withHeader, c.jumpTableCount);
        writer.AddMember("first", "alpha", Compression::Stored);
        writer.AddMember("second", Text(500), Compression::Deflated);
        // 7 and 9 become the header's two values; without a header they read back as zero.
        std::string bytes = writer.Build(7, 9);
        FakeFileSystem fs;
        fs.AddFile(kPath, bytes);

        ArchivePtr archive = Open(fs);
        ASSERT_NE(archive, nullptr);
        unzArchiveHeaderInfo header;
        ASSERT_EQ(unzGetArchiveHeaderInfo(archive.get(), &header), UNZ_OK);
        EXPECT_EQ(header.firstValue, c.withHeader ? 7u : 0u);
        EXPECT_EQ(header.secondValue, c.withHeader ? 9u : 0u);
        // value_or(0) covers the headerless case, where the count reads back as zero.
        EXPECT_EQ(header.jumpTableCount, c.jumpTableCount.value_or(0));
        EXPECT_EQ(header.firstPosition, c.firstPosition);
        EXPECT_EQ(header.fileSize, static_cast<int64_t>(bytes.size()));

        int64_t position = -1;
        EXPECT_EQ(unzGetCurrentMemberInfo(archive.get(), nullptr, &position, nullptr, 0), UNZ_OK);
        EXPECT_EQ(position, c.firstPosition);
        std::vector<MemberRead> members = ReadAll(archive.get());
        ASSERT_EQ(members.size(), 2u);
        EXPECT_EQ(members[0].name, "first");
        EXPECT_EQ(members[0].data, "alpha");
        EXPECT_EQ(members[1].name, "second");
        EXPECT_EQ(members[1].data, Text(500));
    }
}

// Checks each local-header field that the reader reports, then reads members of different kinds
// and ends with an empty one placed right at the end of the file.
TEST(UnzArchiveWalk, DeliversEachMembersHeaderAndBytesUpToTheEndOfTheFile) {
    MemberOverrides withExtra;
    // An 8-byte extra field, matching the extraLength of 8 checked below.
    withExtra.extra = std::string("XY\x04\x00" "abcd", 8);
    ArchiveWriter writer;
    writer.AddMember("stored.txt", "stored bytes", Compression::Stored, 0, 0x11223344, withExtra);
    writer.AddMember("deflated.txt", Text(3000), Compression::Deflated, 9, 0x55667788);
    writer.AddMember("empty", "", Compression::Stored);
    FakeFileSystem fs;
    fs.AddFile(kPath, writer.Build());
    ArchivePtr archive = Open(fs);
    ASSERT_NE(archive, nullptr);

    unzMemberInfo info;
    char name[256];
    // The archive opens positioned on its first member, so its info can be read before any move.
    ASSERT_EQ(unzGetCurrentMemberInfo(archive.get(), &info, nullptr, name, sizeof name), UNZ_OK);
    EXPECT_STREQ(name, "stored.txt");
    EXPECT_EQ(info.versionNeeded, 20u);
    EXPECT_EQ(info.compressionMethod, 0u);
    EXPECT_EQ(info.dosDate, 0x11223344u);
    EXPECT_EQ(info.crc, crc32(0, reinterpret_cast<const Bytef*>("stored bytes"), 12));
    EXPECT_EQ(info.compressedSize, 12u);
    EXPECT_EQ(info.uncompressedSize, 12u);
    // 10 is the length of "stored.txt".
    EXPECT_EQ(info.nameLength, 10u);
    EXPECT_EQ(info.extraLength, 8u);
    // A 5-byte chunk takes the 12 stored bytes in reads of 5, 5 and 2 before the final 0.
    MemberRead stored = ReadCurrent(archive.get(), 5);
    EXPECT_EQ(stored.data, "stored bytes");
    EXPECT_EQ(stored.closeResult, UNZ_OK);

    ASSERT_EQ(unzGoToNextMember(archive.get()), UNZ_OK);
    ASSERT_EQ(unzGetCurrentMemberInfo(archive.get(), &info, nullptr, nullptr, 0), UNZ_OK);
    // 8 is the zip deflate method, 0 the stored method checked above.
    EXPECT_EQ(info.compressionMethod, 8u);
    EXPECT_EQ(info.dosDate, 0x55667788u);
    EXPECT_EQ(info.uncompressedSize, 3000u);
    EXPECT_LT(info.compressedSize, 3000u);
    // A 7-byte chunk makes the inflater return output in many small steps.
    MemberRead deflated = ReadCurrent(archive.get(), 7);
    EXPECT_EQ(deflated.name, "deflated.txt");
    EXPECT_EQ(deflated.data, Text(3000));
    EXPECT_EQ(deflated.lastRead, 0);
    EXPECT_EQ(deflated.closeResult, UNZ_OK);

    // The last member ends exactly at the end of the file and is delivered.
    ASSERT_EQ(unzGoToNextMember(archive.get()), UNZ_OK);
    MemberRead empty = ReadCurrent(archive.get());
    EXPECT_EQ(empty.name, "empty");
    EXPECT_EQ(empty.data, "");
    EXPECT_EQ(empty.closeResult, UNZ_OK);
    EXPECT_EQ(unzGoToNextMember(archive.get()), UNZ_END_OF_LIST_OF_MEMBER);
    // After a clean end of the list the last member stays current, unlike a list cut off by a
    // broken member, where this returns 0.
    EXPECT_EQ(unzHasCurrentMember(archive.get()), 1);
    EXPECT_EQ(unzGoToNextMember(archive.get()), UNZ_END_OF_LIST_OF_MEMBER);
}

// Runs each member twice over: once with whole reads and once with the fake returning at most 7
// bytes a read. The members are large enough to need many buffer refills.
TEST(UnzArchiveWalk, LargeMembersSurviveShortReadsAndReadsBetweenRefills) {
    const std::string noise = Noise(70000, 1);
    const std::string text = Text(200000);
    ArchiveWriter writer;
    writer.AddMember("noise", noise, Compression::Stored);
    writer.AddMember("text", text, Compression::Deflated);
    writer.AddMember("noise-deflated", noise, Compression::Deflated);
    // Expected contents in member order, matching the loop below.
    const std::string expected[] = {noise, text, noise};

    for (size_t readChunk : {size_t{0}, size_t{7}}) {
        SCOPED_TRACE(readChunk);
        FileFaults faults;
        faults.readChunk = readChunk;
        FakeFileSystem fs;
        fs.AddFile(kPath, writer.Build(), faults);
        ArchivePtr archive = Open(fs);
        ASSERT_NE(archive, nullptr);
        for (const std::string& want : expected) {
            ASSERT_EQ(unzOpenCurrentMember(archive.get()), UNZ_OK);
            // Ten bytes of spare room, so the second read asks for more than is left and must
            // return exactly the remainder.
            std::string got(want.size() + 10, '\0');
            // Part of the member, then a header read that moves the file, then the rest.
            int first = unzReadCurrentMember(archive.get(), got.data(), 20000);
            ASSERT_EQ(first, 20000);
            char name[32];
            // Asking for the header between reads moves the file position; the next data read has
            // to go back to where the data stood.
            ASSERT_EQ(unzGetCurrentMemberInfo(archive.get(), nullptr, nullptr, name, sizeof name), UNZ_OK);
            int rest = unzReadCurrentMember(archive.get(), got.data() + first, static_cast<uint32_t>(got.size() - first));
            ASSERT_EQ(rest, static_cast<int>(want.size()) - first);
            got.resize(want.size());
            EXPECT_EQ(got, want);
            // Once the member is exhausted, further reads return 0 rather than an error.
            EXPECT_EQ(unzReadCurrentMember(archive.get(), got.data(), 10), 0);
            EXPECT_EQ(unzCloseCurrentMember(archive.get()), UNZ_OK);
            // The result is not checked: after the last member it returns the end of the list, and
            // the loop ends anyway.
            unzGoToNextMember(archive.get());
        }
    }
}

// Each case must make unzOpen2 return null with no log entries and no printed output: an open that
// finds no readable first member fails silently.
TEST(UnzArchiveOpen, ArchiveWithoutReadableFirstMemberCannotBeOpened) {
    ArchiveWriter noMembers(true, 2);
    ArchiveWriter pastEnd;
    MemberOverrides tooLong;
    // The stored data is 5 bytes, so a declared size of 6 runs one byte past the file's end.
    tooLong.compressedSize = 6;  // one byte more than the file holds
    pastEnd.AddMember("m", "12345", Compression::Stored, 0, 0x50A66C00, tooLong);
    // Built without an archive header, so the member signature sits at offsets 0 to 3 and bytes 2
    // and 3 can be overwritten below.
    ArchiveWriter wrongSignature(false);
    wrongSignature.AddMember("m", "12345", Compression::Stored);
    std::string central = wrongSignature.Build();
    central[2] = 0x01;  // 50 4B 01 02 starts a central directory
    central[3] = 0x02;
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"empty file", ""},
        {"shorter than a header", std::string("PK\x00\x04" "abc", 7)},
        {"header and Jump Table only", noMembers.Build()},
        {"first member past the end", pastEnd.Build()},
        {"not a member signature", central},
        {"garbage", Noise(200, 3)},
    };
    // A fresh fake file system for each case keeps the cases apart.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeFileSystem fs;
        fs.AddFile(kPath, c.bytes);
        Notes notes;
        NothingPrinted quiet;
        unzArchive* archive = unzOpen2(kPath, fs, notes.Log());
        EXPECT_EQ(notes.texts, std::vector<std::string>{});
        EXPECT_EQ(archive, nullptr);
        // Closing a null archive is allowed; it only returns a parameter error, as a later test
        // checks.
        unzCloseArchive(archive);
    }
}

// A later member that claims more bytes than remain, or that the file cuts short, ends the walk
// after the members before it, which stay readable.
TEST(UnzArchiveWalk, MemberRunningPastTheEndEndsTheList) {
    MemberOverrides tooLong;
    // Seven bytes are stored but eight are declared.
    tooLong.compressedSize = 8;
    ArchiveWriter overlong;
    overlong.AddMember("a", "first", Compression::Stored);
    overlong.AddMember("b", "1234567", Compression::Stored, 0, 0x50A66C00, tooLong);
    ArchiveWriter whole;
    whole.AddMember("a", "first", Compression::Stored);
    whole.AddMember("b", Text(400), Compression::Deflated);
    std::string truncated = whole.Build();
    // Dropping the last 5 bytes cuts into the second member's deflated data.
    truncated.resize(truncated.size() - 5);

    for (const std::string& bytes : {overlong.Build(), truncated}) {
        FakeFileSystem fs;
        fs.AddFile(kPath, bytes);
        ArchivePtr archive = Open(fs);
        ASSERT_NE(archive, nullptr);
        EXPECT_EQ(ReadCurrent(archive.get()).data, "first");
        EXPECT_EQ(unzGoToNextMember(archive.get()), UNZ_END_OF_LIST_OF_MEMBER);
        // Unlike a clean end of the list, no member is current after this kind of stop.
        EXPECT_EQ(unzHasCurrentMember(archive.get()), 0);
        EXPECT_EQ(unzGoToNextMember(archive.get()), UNZ_END_OF_LIST_OF_MEMBER);
    }
}

// The walk is bounded by the file size seen at open, so bytes appended later are never visited as
// members.
TEST(UnzArchiveWalk, MembersAppendedAfterOpenAreNotVisited) {
    ArchiveWriter writer(false);
    writer.AddMember("a", "first", Compression::Stored);
    ArchiveWriter later(false);
    later.AddMember("b", "second", Compression::Stored);
    FakeFileSystem fs;
    fs.AddFile(kPath, writer.Build());
    ArchivePtr archive = Open(fs);
    ASSERT_NE(archive, nullptr);
    // Appended after opening; with no archive header, the appended bytes would form a valid member
    // if they were read.
    fs.AppendToFile(kPath, later.Build());

    std::vector<MemberRead> members = ReadAll(archive.get());
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].data, "first");
    EXPECT_EQ(unzGoToNextMember(archive.get()), UNZ_END_OF_LIST_OF_MEMBER);
}

// Same checks for a stored and a deflated member: a read asking for more than remains returns only
// what is left, and the next read returns 0.
TEST(UnzArchiveRead, ReadingMoreThanIsLeftDeliversTheRestThenZero) {
    for (Compression compression : {Compression::Stored, Compression::Deflated}) {
        ArchiveWriter writer;
        writer.AddMember("m", "0123456789", compression);
        FakeFileSystem fs;
        fs.AddFile(kPath, writer.Build());
        ArchivePtr archive = Open(fs);
        ASSERT_NE(archive, nullptr);
        ASSERT_EQ(unzOpenCurrentMember(archive.get()), UNZ_OK);
        char buffer[100];
        // A zero-length read returns 0 without ending the member; the next read still starts at
        // byte 0.
        EXPECT_EQ(unzReadCurrentMember(archive.get(), buffer, 0), 0);
        EXPECT_EQ(unzReadCurrentMember(archive.get(), buffer, 4), 4);
        EXPECT_EQ(std::string(buffer, 4), "0123");
        EXPECT_EQ(unzReadCurrentMember(archive.get(), buffer, sizeof buffer), 6);
        EXPECT_EQ(std::string(buffer, 6), "456789");
        EXPECT_EQ(unzReadCurrentMember(archive.get(), buffer, sizeof buffer), 0);
        EXPECT_EQ(unzCloseCurrentMember(archive.get()), UNZ_OK);
    }
}

// Reading or closing with no member open, or passing a null archive, returns UNZ_PARAMERROR rather
// than failing harder.
TEST(UnzArchiveRead, WithoutAnOpenMemberReadsAndClosesAreParameterErrors) {
    ArchiveWriter writer;
    writer.AddMember("m", "x", Compression::Stored);
    FakeFileSystem fs;
    fs.AddFile(kPath, writer.Build());
    ArchivePtr archive = Open(fs);
    ASSERT_NE(archive, nullptr);
    char buffer[4];
    EXPECT_EQ(unzReadCurrentMember(archive.get(), buffer, 4), UNZ_PARAMERROR);
    EXPECT_EQ(unzCloseCurrentMember(archive.get()), UNZ_PARAMERROR);
    EXPECT_EQ(unzReadCurrentMember(nullptr, buffer, 4), UNZ_PARAMERROR);
    EXPECT_EQ(unzGetCurrentMemberInfo(nullptr, nullptr, nullptr, nullptr, 0), UNZ_PARAMERROR);
    EXPECT_EQ(unzCloseArchive(nullptr), UNZ_PARAMERROR);
    // Opening the member again drops the one that is open.
    ASSERT_EQ(unzOpenCurrentMember(archive.get()), UNZ_OK);
    // The single byte is read, and a second open below starts the member again from its beginning.
    EXPECT_EQ(unzReadCurrentMember(archive.get(), buffer, 4), 1);
    ASSERT_EQ(unzOpenCurrentMember(archive.get()), UNZ_OK);
    EXPECT_EQ(unzReadCurrentMember(archive.get(), buffer, 4), 1);
    EXPECT_EQ(buffer[0], 'x');
    // The archive closes with the member still open.
}

// The stored CRC is wrong on purpose. Closing reports UNZ_CRCERROR only after all 100 bytes were
// read; stopping at 99 leaves the CRC unchecked, so closing returns UNZ_OK.
TEST(UnzArchiveRead, CrcIsCheckedOnlyForAMemberReadToItsEnd) {
    struct Case {
        Compression compression;
        bool readToEnd;
        int closeResult;
    };
    const Case cases[] = {
        {Compression::Stored, false, UNZ_OK},
        {Compression::Stored, true, UNZ_CRCERROR},
        {Compression::Deflated, false, UNZ_OK},
        {Compression::Deflated, true, UNZ_CRCERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.compression) << c.readToEnd);
        MemberOverrides wrongCrc;
        wrongCrc.crc = 0x12345678;
        ArchiveWriter writer;
        writer.AddMember("m", Text(100), c.compression, 6, 0x50A66C00, wrongCrc);
        FakeFileSystem fs;
        fs.AddFile(kPath, writer.Build());
        ArchivePtr archive = Open(fs);
        ASSERT_NE(archive, nullptr);
        ASSERT_EQ(unzOpenCurrentMember(archive.get()), UNZ_OK);
        char buffer[200];
        // Asking for 200 bytes of a 100-byte member returns 100, which reaches the end; asking for
        // 99 stops one byte short.
        EXPECT_EQ(unzReadCurrentMember(archive.get(), buffer, c.readToEnd ? 200 : 99), c.readToEnd ? 100 : 99);
        EXPECT_EQ(unzCloseCurrentMember(archive.get()), c.closeResult);
    }
}

// The header declares method 99 but the data is deflated; reading it back intact shows the reader
// inflates any method other than stored.
TEST(UnzArchiveRead, UnknownCompressionMethodIsInflated) {
    MemberOverrides method;
    method.method = 99;
    ArchiveWriter writer;
    writer.AddMember("m", Text(1000), Compression::Deflated, 6, 0x50A66C00, method);
    FakeFileSystem fs;
    fs.AddFile(kPath, writer.Build());
    ArchivePtr archive = Open(fs);
    ASSERT_NE(archive, nullptr);
    MemberRead member = ReadCurrent(archive.get());
    EXPECT_EQ(member.data, Text(1000));
    EXPECT_EQ(member.closeResult, UNZ_OK);
}

TEST(UnzArchiveRead, DamagedOrShortDeflateDataEndsWithANegativeCode) {
    // A valid deflate stream of 5000 bytes of text; each case damages it and stores the result
    // declared as deflated.
    std::string good = sample::Deflate(Text(5000), 6);
    struct Case {
        const char* what;
        std::string data;
        int code;
    };
    const Case cases[] = {
        // Block type 3 does not exist.
        {"invalid block", "\x07" + good.substr(1), Z_DATA_ERROR},
        // The stream stops before its last block: inflate cannot go on.
        {"cut short", good.substr(0, good.size() / 2), Z_BUF_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The writer stores the bytes unchanged while the overrides declare them deflated, so
        // damaged data reaches the inflater as written.
        MemberOverrides deflated;  // the data as given, declared as deflated
        deflated.method = 8;
        // Declaring 5000 bytes makes the reader expect more output than the damaged data can give.
        deflated.uncompressedSize = 5000;
        ArchiveWriter writer;
        writer.AddMember("m", c.data, Compression::Stored, 0, 0x50A66C00, deflated);
        FakeFileSystem fs;
        fs.AddFile(kPath, writer.Build());
        ArchivePtr archive = Open(fs);
        ASSERT_NE(archive, nullptr);
        MemberRead member = ReadCurrent(archive.get(), 1000);
        // The read's negative return passes the zlib code through unchanged.
        EXPECT_EQ(member.lastRead, c.code);
        EXPECT_EQ(member.closeResult, UNZ_OK);  // not read to its end
    }
}

// The header promises 20 uncompressed bytes but only 10 are stored; reading stops at the 10 stored
// bytes and then returns 0 instead of an error.
TEST(UnzArchiveRead, StoredMemberShortOfItsUncompressedSizeEnds) {
    MemberOverrides sizes;
    sizes.uncompressedSize = 20;
    ArchiveWriter writer;
    writer.AddMember("m", "0123456789", Compression::Stored, 0, 0x50A66C00, sizes);
    FakeFileSystem fs;
    fs.AddFile(kPath, writer.Build());
    ArchivePtr archive = Open(fs);
    ASSERT_NE(archive, nullptr);
    ASSERT_EQ(unzOpenCurrentMember(archive.get()), UNZ_OK);
    char buffer[100];
    EXPECT_EQ(unzReadCurrentMember(archive.get(), buffer, sizeof buffer), 10);
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
    EXPECT_EQ(unzReadCurrentMember(archive.get(), buffer, sizeof buffer), 0);
    EXPECT_EQ(unzCloseCurrentMember(archive.get()), UNZ_OK);
}

// Names of 255, 256 and 300 characters against a 256-byte buffer: below 256 the name comes back
// terminated, otherwise the first 256 bytes come back with no terminator.
TEST(UnzArchiveInfo, LongNamesAreCutToTheBuffer) {
    for (size_t length : {size_t{255}, size_t{256}, size_t{300}}) {
        SCOPED_TRACE(length);
        std::string longName;
        for (size_t i = 0; i < length; ++i) longName += static_cast<char>('a' + i % 26);
        ArchiveWriter writer;
        writer.AddMember(longName, "data after the name", Compression::Stored);
        FakeFileSystem fs;
        fs.AddFile(kPath, writer.Build());
        ArchivePtr archive = Open(fs);
        ASSERT_NE(archive, nullptr);

        char name[258];
        // Filling the buffer with '#' shows which bytes the reader wrote.
        std::memset(name, '#', sizeof name);
        ASSERT_EQ(unzGetCurrentMemberInfo(archive.get(), nullptr, nullptr, name, 256), UNZ_OK);
        if (length < 256) {
            EXPECT_EQ(std::string(name), longName);
        } else {
            EXPECT_EQ(std::string(name, 256), longName.substr(0, 256));
            EXPECT_EQ(name[256], '#');  // no terminator written past the buffer
        }
        // Even when the name was cut, the data is found, so the reader uses the full stored name
        // length to locate it.
        EXPECT_EQ(ReadCurrent(archive.get()).data, "data after the name");
    }
}

// For errors that waiting cannot fix, unzOpen2 tries the open once, logs one note in the form
// "Error unzOpen CreateFile [path]:number text" and never sleeps.
TEST(UnzArchiveOpen, OpenErrorsThatWaitingCannotClearGiveUpAtOnce) {
    for (int error : {ENOENT, ENOTDIR, EISDIR, ENAMETOOLONG, ELOOP, EACCES, EPERM}) {
        SCOPED_TRACE(error);
        FakeFileSystem fs;
        FileFaults faults;
        faults.openError = error;
        // kAlways makes every open attempt fail.
        faults.openFailures = kAlways;
        fs.AddFile(kPath, "", faults);
        Notes notes;
        NothingPrinted quiet;
        EXPECT_EQ(unzOpen2(kPath, fs, notes.Log()), nullptr);
        EXPECT_EQ(notes.texts, std::vector<std::string>{"Error unzOpen CreateFile [/data/dev/a.dat]:" +
                                                         std::to_string(error) + " " + ErrorText(error)});
        EXPECT_EQ(fs.OpenAttempts(kPath), 1);
        EXPECT_EQ(fs.SleepCount(), 0);
    }
}

// Runs against the real file system in a temporary directory, so the note carries the host's own
// text for a missing file.
TEST(UnzArchiveOpen, MissingArchiveNotesOneLine) {
    test::TempDir dir;
    std::string path = dir.Path("missing.dat");
    Notes notes;
    NothingPrinted quiet;
    EXPECT_EQ(unzOpen2(path.c_str(), FileSystem::Native(), notes.Log()), nullptr);
    EXPECT_EQ(notes.texts,
              std::vector<std::string>{"Error unzOpen CreateFile [" + path + "]:2 No such file or directory"});
    // Without a log the diagnostics go nowhere.
    EXPECT_EQ(unzOpen(path.c_str()), nullptr);
}

// A note is one line whatever its length, without the blanks and line break
// that end some systems' error texts.
TEST(UnzArchiveOpen, NotesAreWholeLinesWithoutTrailingBlanks) {
    // A 3000-character path checks that a long note is kept as one whole line.
    const std::string longPath = "/data/" + std::string(3000, 'd') + "/a.dat";
    for (const std::string& path : {std::string(kPath), longPath}) {
        FakeFileSystem fake;
        FileFaults faults;
        faults.openError = ENOENT;
        faults.openFailures = kAlways;
        fake.AddFile(path, "", faults);
        // The system's error texts end in a blank and a line break.
        test::ScriptedFileSystem fs(fake, {{.call = test::FsCall::ErrorText, .after = [](test::CallInfo& call) {
                                               *call.text = "The system cannot find the file specified. \r\n";
                                           }}});
        Notes notes;
        EXPECT_EQ(unzOpen2(path.c_str(), fs, notes.Log()), nullptr);
        EXPECT_EQ(notes.texts, std::vector<std::string>{"Error unzOpen CreateFile [" + path + "]:" +
                                                         std::to_string(ENOENT) +
                                                         " The system cannot find the file specified."});
    }
}

// A busy file is retried with a 10 ms sleep after each failure, up to 600 attempts. Each failed
// attempt logs the same line, so 599 failures give 599 lines, 5990 ms of sleep and an open on
// attempt 600; when every attempt fails there are 600 lines and the open returns null.
TEST(UnzArchiveOpen, HeldArchiveIsRetriedEvery10MsUpTo600Attempts) {
    ArchiveWriter writer;
    writer.AddMember("m", "x", Compression::Stored);
    const std::string line = "Error unzOpen CreateFile [/data/dev/a.dat]:16 Device or resource busy";
    struct Case {
        int failures;
        int lines;
        bool opens;
    };
    // kAlways stands for endless failures; 3 and 599 clear before the limit.
    for (const Case& c : {Case{kAlways, 600, false}, Case{3, 3, true}, Case{599, 599, true}}) {
        SCOPED_TRACE(c.failures);
        FakeFileSystem fs;
        FileFaults faults;
        faults.openError = EBUSY;
        faults.openFailures = c.failures;
        fs.AddFile(kPath, writer.Build(), faults);
        Notes notes;
        NothingPrinted quiet;
        ArchivePtr archive = Open(fs, kPath, notes.Log());
        const std::vector<std::string>& lines = notes.texts;
        EXPECT_EQ(archive != nullptr, c.opens);
        ASSERT_EQ(static_cast<int>(lines.size()), c.lines);
        for (const std::string& l : lines) EXPECT_EQ(l, line);
        // Sleeps are counted by the fake, so the timing is checked without real waiting.
        EXPECT_EQ(fs.SleepCount(), c.lines);
        EXPECT_EQ(fs.SleptMilliseconds(), 10 * c.lines);
    }
}

// Each case makes every seek from one origin fail and checks the single note, if any; 22 is the
// error number the fake reports.
TEST(UnzArchiveOpen, FailedSeeksAreReported) {
    struct Case {
        bool withHeader;
        SeekOrigin origin;
        std::string message;
    };
    // Without a header the first seek from the start fails; with a header the seek from the end
    // fails first.
    const Case cases[] = {
        {false, SeekOrigin::Begin, "Error unzOpen SetFilePointer64(FILE_BEGIN) [/data/dev/a.dat] 22 Invalid argument"},
        {true, SeekOrigin::End, "Error unzOpen SetFilePointer64(FILE_END) [/data/dev/a.dat] 22 Invalid argument"},
        // With an archive header the first seek is to the first member, which has no message of its own.
        {true, SeekOrigin::Begin, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Whether an archive header is written decides which seek is reached first.
        ArchiveWriter writer(c.withHeader);
        writer.AddMember("m", "x", Compression::Stored);
        FileFaults faults;
        faults.seekFailures = kAlways;
        faults.seekFailOrigin = c.origin;
        FakeFileSystem fs;
        fs.AddFile(kPath, writer.Build(), faults);
        Notes notes;
        NothingPrinted quiet;
        EXPECT_EQ(unzOpen2(kPath, fs, notes.Log()), nullptr);
        EXPECT_EQ(notes.texts, c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message});
    }
}

// Only the first 1440 entries are kept, yet the reported count stays 1500, and the first member is
// found at 16 + 8 * 1500 = 12016.
TEST(UnzArchiveOpen, JumpTableBeyondTheHandlesRoomIsSkipped) {
    // 1,500 entries: the first 1,440 are kept, the member follows the whole table.
    ArchiveWriter large(true, 1500);
    large.AddMember("m", "after a long table", Compression::Stored);
    FakeFileSystem fs;
    fs.AddFile(kPath, large.Build());
    ArchivePtr archive = Open(fs);
    ASSERT_NE(archive, nullptr);
    unzArchiveHeaderInfo header;
    ASSERT_EQ(unzGetArchiveHeaderInfo(archive.get(), &header), UNZ_OK);
    EXPECT_EQ(header.jumpTableCount, 1500u);
    EXPECT_EQ(header.firstPosition, 16 + 8 * 1500);
    EXPECT_EQ(ReadCurrent(archive.get()).data, "after a long table");
}

// A jump table that the file cannot hold makes the open fail with a single note.
TEST(UnzArchiveOpen, JumpTableRunningPastTheEndFailsTheOpen) {
    ArchiveWriter member(false);
    member.AddMember("m", "x", Compression::Stored);
    // Builds a 16-byte archive header whose last four bytes hold the count, low byte first.
    auto header = [](uint32_t count) {
        std::string h("PK\x00\x04" "\x01\x00\x00\x00" "\x00\x00\x00\x00", 12);
        for (int i = 0; i < 4; ++i) h += static_cast<char>((count >> (8 * i)) & 0xFF);
        return h;
    };
    struct Case {
        uint32_t count;
        std::string bytes;
    };
    // 1000 entries need 8000 bytes but only 800 follow. 1441 entries fill the 1440 kept ones in
    // full, leaving 4 of the 8 bytes needed for the skipped one. The largest count needs far more
    // bytes than the file holds.
    const Case cases[] = {
        {1000, header(1000) + std::string(800, '\0')},  // within the room, cut short
        {1441, header(1441) + std::string(8 * 1440 + 4, '\0')},  // the skipped part is cut short
        {0xFFFFFFFF, header(0xFFFFFFFF) + member.Build()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        FakeFileSystem fs;
        fs.AddFile(kPath, c.bytes);
        Notes notes;
        NothingPrinted quiet;
        EXPECT_EQ(unzOpen2(kPath, fs, notes.Log()), nullptr);
        EXPECT_EQ(notes.texts, std::vector<std::string>{"Error unzOpen file [/data/dev/a.dat] Reading Jump Table"});
    }
}

// A one-byte lock inside the member's data is retried after 50 ms sleeps, 60 times at most. Each
// retry logs a numbered RETRY line; if the lock still holds after that, one ERROR line follows and
// the read returns UNZ_ERRNO.
TEST(UnzArchiveLockedRead, LockedRangeIsRetried60Times50MsApart) {
    struct Case {
        int lockError;
        // kAlways never clears; 60 clears on the last retry and 61 just after the limit.
        int lockFailures;  // failed reads before the lock clears
        int retryLines;
        bool fails;
    };
    const Case cases[] = {
        {EAGAIN, kAlways, 60, true},
        {EDEADLK, kAlways, 60, true},
        {EAGAIN, 5, 5, false},
        {EDEADLK, 60, 60, false},
        {EAGAIN, 61, 60, true},
    };
    ArchiveWriter writer;
    writer.AddMember("m", "locked payload", Compression::Stored);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lockError << " " << c.lockFailures);
        FakeFileSystem fs;
        fs.AddFile(kPath, writer.Build());
        Notes notes;
        ArchivePtr archive = Open(fs, kPath, notes.Log());
        ASSERT_NE(archive, nullptr);
        FileFaults faults;
        // The lock is set after opening so that the open's own header reads are not affected; it
        // covers only the fourth data byte.
        faults.lockedFrom = FirstMemberDataOffset(archive.get()) + 3;
        faults.lockedTo = faults.lockedFrom + 1;
        faults.lockError = c.lockError;
        faults.lockFailures = c.lockFailures;
        // Faults are changed on the file that is already open.
        fs.SetFaults(kPath, faults);

        ASSERT_EQ(unzOpenCurrentMember(archive.get()), UNZ_OK);
        char buffer[64];
        int n = 0;
        {
            // Checked only around the read, the part under test.
            NothingPrinted quiet;
            n = unzReadCurrentMember(archive.get(), buffer, sizeof buffer);
        }
        const std::vector<std::string>& lines = notes.texts;

        const std::string tail =
            " unzlocal_read ReadFile ErrorNum=" + std::to_string(c.lockError) + " ErrorText=" + ErrorText(c.lockError);
        // Counts every note since open, so the open itself must have logged nothing.
        ASSERT_EQ(static_cast<int>(lines.size()), c.retryLines + (c.fails ? 1 : 0));
        // Retry numbers start at 0, so 5 failures produce RETRY[Count=0] through RETRY[Count=4]
        // and 250 ms of sleep.
        for (int i = 0; i < c.retryLines; ++i) EXPECT_EQ(lines[i], "RETRY[Count=" + std::to_string(i) + "]" + tail);
        if (c.fails) {
            EXPECT_EQ(lines.back(), "ERROR!" + tail);
            EXPECT_EQ(n, UNZ_ERRNO);
        } else {
            ASSERT_EQ(n, 14);
            EXPECT_EQ(std::string(buffer, 14), "locked payload");
        }
        EXPECT_EQ(fs.SleepCount(), c.retryLines);
        EXPECT_EQ(fs.SleptMilliseconds(), 50 * c.retryLines);
        // Closing still succeeds after a failed read because the member was not read to its end.
        EXPECT_EQ(unzCloseCurrentMember(archive.get()), UNZ_OK);
    }
}

// A read error other than a lock fails the read at once: one NON-RETRY note, no sleep, and the
// read returns UNZ_ERRNO.
TEST(UnzArchiveLockedRead, OtherReadErrorsFailAtOnce) {
    ArchiveWriter writer;
    writer.AddMember("m", Text(100), Compression::Deflated);
    FakeFileSystem fs;
    fs.AddFile(kPath, writer.Build());
    Notes notes;
    ArchivePtr archive = Open(fs, kPath, notes.Log());
    ASSERT_NE(archive, nullptr);
    FileFaults faults;
    // Reads fail from the third byte of the deflated data onward, after the open has read the
    // header.
    faults.readFailsFrom = FirstMemberDataOffset(archive.get()) + 2;
    faults.readError = EIO;
    fs.SetFaults(kPath, faults);

    ASSERT_EQ(unzOpenCurrentMember(archive.get()), UNZ_OK);
    char buffer[200];
    {
        NothingPrinted quiet;
        EXPECT_EQ(unzReadCurrentMember(archive.get(), buffer, sizeof buffer), UNZ_ERRNO);
    }
    const std::string line = "NON-RETRY-ERROR! unzlocal_read ReadFile ErrorNum=5 ErrorText=Input/output error";
    EXPECT_EQ(notes.texts, std::vector<std::string>{line});
    EXPECT_EQ(fs.SleepCount(), 0);
    EXPECT_EQ(unzCloseCurrentMember(archive.get()), UNZ_OK);
}

// A zip from the fixture directory has no archive header; after its two members comes the central
// directory, which ends the walk without becoming a member.
TEST(UnzArchiveFixture, OrdinaryZipListsItsMembersAndItsCentralDirectoryEndsTheList) {
    std::string deflated;
    char line[64];
    // Rebuilds the expected content of the deflated member, 40 numbered lines.
    for (int i = 0; i < 40; ++i) {
        std::snprintf(line, sizeof line, "deflated line %03d of an ordinary zip member\n", i);
        deflated += line;
    }
    Notes notes;
    ArchivePtr archive(unzOpen2(ZARN_FIXTURE_DIR "/ordinary.zip", FileSystem::Native(), notes.Log()));
    std::vector<MemberRead> members;
    // Members are read only after a successful open, so the check on notes below still runs, and
    // shows why, when the open fails.
    if (archive) members = ReadAll(archive.get(), 100);
    EXPECT_EQ(notes.texts, std::vector<std::string>{});
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(unzHasCurrentMember(archive.get()), 0);  // the central directory is not a member
    unzArchiveHeaderInfo header;
    ASSERT_EQ(unzGetArchiveHeaderInfo(archive.get(), &header), UNZ_OK);
    // No archive header, so the first member starts at byte 0.
    EXPECT_EQ(header.firstPosition, 0);
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].name, "stored.txt");
    EXPECT_EQ(members[0].data, "stored member: plain bytes kept as they are\n");
    EXPECT_EQ(members[0].closeResult, UNZ_OK);
    EXPECT_EQ(members[1].name, "dir/deflated.txt");
    EXPECT_EQ(members[1].data, deflated);
    EXPECT_EQ(members[1].closeResult, UNZ_OK);
}

// Places a member's header past the 4 GiB mark and checks that its 64-bit position is found and
// its data read.
TEST(UnzArchiveLargeFile, MembersBeyond4GiBAreFoundAndRead) {
    // A sparse file: a first member of 4 GiB - 1 bytes of holes, then a second
    // member past the 4 GiB mark.
    test::TempDir dir;
    std::string path = dir.Path("large.dat");
    MemberOverrides huge;
    // The first member claims 0xFFFFFFFF bytes of data that are never written and read back as
    // holes, so the walk must skip them to reach the second member.
    huge.compressedSize = 0xFFFFFFFF;
    huge.uncompressedSize = 0xFFFFFFFF;
    ArchiveWriter first(false);
    first.AddMember("big", "", Compression::Stored, 0, 0x50A66C00, huge);
    ArchiveWriter second(false);
    second.AddMember("tail", "beyond four gigabytes", Compression::Stored);
    const std::string head = first.Build();
    const std::string tail = second.Build();
    // The second member begins right after the first member's header and its declared data:
    // head.size() + 4294967295, which is beyond 4 GiB.
    const int64_t tailPosition = static_cast<int64_t>(head.size()) + 0xFFFFFFFFll;

    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    bool written = ::pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
                   ::pwrite(fd, tail.data(), tail.size(), tailPosition) == static_cast<ssize_t>(tail.size());
    struct stat st {};
    // If the file takes 64 MiB or more on disk, the holes were filled, and the test is skipped
    // rather than writing 4 GiB.
    bool sparse = ::fstat(fd, &st) == 0 && st.st_blocks * 512 < (int64_t{64} << 20);
    ::close(fd);
    if (!written || !sparse) GTEST_SKIP() << "the file system does not hold sparse files";

    // Opened through the native file system with no log.
    ArchivePtr archive(unzOpen(path.c_str()));
    ASSERT_NE(archive, nullptr);
    unzMemberInfo info;
    ASSERT_EQ(unzGetCurrentMemberInfo(archive.get(), &info, nullptr, nullptr, 0), UNZ_OK);
    EXPECT_EQ(info.compressedSize, 0xFFFFFFFFu);
    ASSERT_EQ(unzGoToNextMember(archive.get()), UNZ_OK);
    int64_t position = 0;
    ASSERT_EQ(unzGetCurrentMemberInfo(archive.get(), nullptr, &position, nullptr, 0), UNZ_OK);
    // A 64-bit position must come back unchanged, without wrapping at 32 bits.
    EXPECT_EQ(position, tailPosition);
    MemberRead member = ReadCurrent(archive.get());
    EXPECT_EQ(member.name, "tail");
    EXPECT_EQ(member.data, "beyond four gigabytes");
    EXPECT_EQ(member.closeResult, UNZ_OK);
    // The second member is the last and ends at the end of the file.
    EXPECT_EQ(unzGoToNextMember(archive.get()), UNZ_END_OF_LIST_OF_MEMBER);
}

}  // namespace
}  // namespace zarn
