// The one-call inflate path must deliver exactly what streaming delivers:
// the same bytes, read results, close result and diagnostics, for sound and
// for damaged members and files.
#include <gtest/gtest.h>

#include <random>

#include "store/unzarchive.h"
#include "support/fakefilesystem.h"
#include "tools/archivewriter.h"

namespace zarn {
namespace {

using sample::ArchiveWriter;
using sample::Compression;
using sample::MemberOverrides;

// Everything a reader of the member can observe.
struct Observed {
    // The bytes of every positive read, joined in order, so a path that splits the data
    // differently still matches as long as the content is the same.
    std::string bytes;
    // Every return of unzReadCurrentMember, including the zero or negative one that ended the
    // loop, so an extra short read or a different error code shows as a mismatch.
    std::vector<int> results;
    // The result of unzCloseCurrentMember, where size and CRC disagreements surface; the two paths
    // must report the same one.
    int close = 0;
    std::string diagnostics;

    // Defaulted equality compares all four fields, which is what EXPECT_EQ between the streamed
    // and the one-call run relies on.
    bool operator==(const Observed&) const = default;
};

// Prints the byte count instead of the bytes, so a failure on a multi-megabyte member stays
// readable.
std::ostream& operator<<(std::ostream& os, const Observed& o) {
    os << o.bytes.size() << " bytes, results";
    for (int r : o.results) os << ' ' << r;
    return os << ", close " << o.close << ", diagnostics [" << o.diagnostics << "]";
}

// The archive's diagnostics, each ended by a line feed.
void AddNote(void* context, const char* text) { static_cast<std::string*>(context)->append(text).append("\n"); }

// Reads every member of the archive at `path` in reads of `chunk` bytes. Each
// member carries the diagnostics since the previous one's end.
std::vector<Observed> ReadAll(test::FakeFileSystem& fs, const std::string& path, uint32_t wholeLimit, uint32_t chunk) {
    std::vector<Observed> members;
    std::string notes;
    // Both standard streams are captured so that the checks at the end can show that the archive
    // layer printed nothing and sent every diagnostic through the log callback.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // AddNote appends into `notes`, which collects across members and is handed to each member
    // when it is closed below.
    unzArchive* archive = unzOpen2(path.c_str(), fs, unzArchiveLog{&AddNote, &notes});
    if (archive != nullptr) {
        // The limit chooses the path: the streaming reference passes 0 and the one-call run passes
        // kDefaultWholeMemberLimit, before any member is opened.
        unzSetWholeMemberLimit(archive, wholeLimit);
        do {
            Observed o;
            EXPECT_EQ(unzOpenCurrentMember(archive), UNZ_OK);
            std::string buffer(chunk, '\0');
            // The round cap stops a reader that never returns zero from hanging the test; with
            // 1000-byte reads the 2,000,000-byte member needs about 2000 rounds, far below the
            // cap.
            for (int round = 0; round < 100000; ++round) {
                int n = unzReadCurrentMember(archive, buffer.data(), chunk);
                o.results.push_back(n);
                // Zero means end of member and a negative value an error; either is already
                // recorded above and ends this member.
                if (n <= 0) break;
                o.bytes.append(buffer.data(), static_cast<size_t>(n));
            }
            o.close = unzCloseCurrentMember(archive);
            // Notes raised while this member was opened, read and closed belong to it; a
            // moved-from string has an unspecified value, hence the clear that follows.
            o.diagnostics = std::move(notes);
            notes.clear();
            members.push_back(std::move(o));
        } while (unzGoToNextMember(archive) == UNZ_OK);
        unzCloseArchive(archive);
    }
    // Notes raised after the last member's close, while stepping past it or closing the archive,
    // are charged to the last member; if the archive never opened there is no member and they are
    // dropped.
    if (!members.empty()) members.back().diagnostics += notes;
    // Everything went to the log.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    return members;
}

std::string Text(size_t size, uint32_t seed) {
    // A fixed seed makes each text reproducible, so both readers and every chunk size see
    // identical members; the repeated log-like words keep it compressible.
    std::mt19937 rng(seed);
    const char* words[] = {"deny ", "tcp ", "10.1.2.3:443 ", "accept ", "user=root ", "\n", "link down "};
    std::string text;
    while (text.size() < size) text += words[rng() % 7];
    // The last word may overshoot, so the text is cut back to exactly `size` bytes.
    text.resize(size);
    return text;
}

struct Case {
    const char* name;
    std::function<void(ArchiveWriter&)> build;
    // Faults the fake file system injects into reads of the archive; both file systems of a case
    // are given the same ones.
    test::FileFaults faults;
    // Bytes flipped at fractions of the archive's length.
    std::vector<double> flips;
};

TEST(WholeMemberPath, DeliversExactlyWhatStreamingDelivers) {
    // `big` deflates to about 28 KB: the faults below lie in its second refill.
    const std::string small = Text(5000, 1), big = Text(300000, 2), huge = Text(2000000, 3);
    // Each case builds an archive, may damage it, and is then read by both paths under the same
    // faults and at three read sizes.
    std::vector<Case> cases = {
        {"sound members", [&](ArchiveWriter& w) {
             w.AddMember("a", small, Compression::Deflated);
             w.AddMember("b", big, Compression::Deflated, 1);
             w.AddMember("c", small, Compression::Stored);
             w.AddMember("d", huge, Compression::Deflated, 9);
         }, {}, {}},
        {"header claims more bytes", [&](ArchiveWriter& w) {
             MemberOverrides o;
             // The header promises 777 bytes more than the deflate stream produces, so both
             // readers must report the shortfall in the same way.
             o.uncompressedSize = static_cast<uint32_t>(big.size() + 777);
             w.AddMember("a", big, Compression::Deflated, 6, 0x50A66C00, o);
         }, {}, {}},
        {"header claims fewer bytes", [&](ArchiveWriter& w) {
             MemberOverrides o;
             // The header promises 1000 bytes fewer than the data inflates to; reads and close
             // must still agree between the paths.
             o.uncompressedSize = static_cast<uint32_t>(big.size() - 1000);
             w.AddMember("a", big, Compression::Deflated, 6, 0x50A66C00, o);
         }, {}, {}},
        {"wrong crc", [&](ArchiveWriter& w) {
             MemberOverrides o;
             o.crc = 0x12345678;
             w.AddMember("a", big, Compression::Deflated, 6, 0x50A66C00, o);
         }, {}, {}},
        {"flipped bytes", [&](ArchiveWriter& w) { w.AddMember("a", big, Compression::Deflated); },
         {}, {0.3, 0.31, 0.6}},
        {"deflate data cut short", [&](ArchiveWriter& w) {
             MemberOverrides o;
             // The recorded compressed size is half the real one, so inflation runs out of input
             // partway through the stream.
             o.compressedSize = static_cast<uint32_t>(sample::Deflate(big, 6).size() / 2);
             w.AddMember("a", big, Compression::Deflated, 6, 0x50A66C00, o);
         }, {}, {}},
        {"bad spot mid-member", [&](ArchiveWriter& w) { w.AddMember("a", big, Compression::Deflated); },
         [] {
             test::FileFaults f;
             // Every read from byte 20000 on fails; since `big` deflates to about 28 KB, this lies
             // inside the member's data.
             f.readFailsFrom = 20000;
             return f;
         }(), {}},
        {"locked range that clears", [&](ArchiveWriter& w) { w.AddMember("a", big, Compression::Deflated); },
         [] {
             test::FileFaults f;
             f.lockedFrom = 17000;
             f.lockedTo = 17010;
             // Reads touching bytes 17000 to 17010 fail as locked three times and then succeed,
             // which drives the retry loop and its sleeps.
             f.lockFailures = 3;
             return f;
         }(), {}},
        {"locked range that stays", [&](ArchiveWriter& w) { w.AddMember("a", big, Compression::Deflated); },
         [] {
             test::FileFaults f;
             // No lockFailures count is set here, so the range stays locked and both paths must
             // give up with the same results.
             f.lockedFrom = 25000;
             f.lockedTo = 25010;
             return f;
         }(), {}},
        {"short reads", [&](ArchiveWriter& w) { w.AddMember("a", big, Compression::Deflated); },
         [] {
             test::FileFaults f;
             // The file hands over reads in pieces of 777 bytes; both paths must still deliver the
             // same bytes as with whole reads.
             f.readChunk = 777;
             return f;
         }(), {}},
    };
    for (const Case& c : cases) {
        ArchiveWriter writer;
        c.build(writer);
        std::string bytes = writer.Build();
        // XOR with 0x5A changes several bits of the byte at each fraction of the file length; for
        // a 30000-byte file, 0.3 hits byte 9000.
        for (double at : c.flips) bytes[static_cast<size_t>(at * bytes.size())] ^= 0x5A;
        // Reads of 1000 bytes, 64 KiB and 1 MiB; the last exceeds `big`'s 300000 bytes, so one
        // read can ask for more than the member holds.
        for (uint32_t chunk : {1000u, 65536u, 1u << 20}) {
            // Separate file systems, so that each run starts with its own fault state and its own
            // sleep count.
            test::FakeFileSystem streamingFs, wholeFs;
            streamingFs.AddFile("/a.dat", bytes, c.faults);
            wholeFs.AddFile("/a.dat", bytes, c.faults);
            std::vector<Observed> streamed = ReadAll(streamingFs, "/a.dat", 0, chunk);
            std::vector<Observed> whole = ReadAll(wholeFs, "/a.dat", kDefaultWholeMemberLimit, chunk);
            // An empty result means the archive did not open at all, which would make the
            // comparison below meaningless.
            ASSERT_FALSE(streamed.empty()) << c.name;
            EXPECT_EQ(whole, streamed) << c.name << ", reads of " << chunk;
            // The one-call path must wait on locked ranges exactly as often as streaming does.
            EXPECT_EQ(wholeFs.SleepCount(), streamingFs.SleepCount()) << c.name;
        }
    }
}

// The export takes the rest of a member inflated in one call without a copy:
// it must see the bytes and close result streaming gives, and be refused
// wherever the member is streamed.
TEST(WholeMemberPath, TakingTheRestSeesWhatStreamingDelivers) {
    // `huge` at 5,000,000 bytes is the member used for the case beyond the one-call limit, where
    // taking the rest is refused.
    const std::string small = Text(5000, 1), big = Text(300000, 2), huge = Text(5000000, 3);
    struct TakeCase {
        const char* name;
        std::function<void(ArchiveWriter&)> build;
        // Whether unzTakeCurrentMemberRest is expected to return UNZ_OK for this member.
        bool offered;
    };
    const std::vector<TakeCase> cases = {
        {"deflated", [&](ArchiveWriter& w) { w.AddMember("a", big, Compression::Deflated); }, true},
        {"header claims more bytes", [&](ArchiveWriter& w) {
             MemberOverrides o;
             o.uncompressedSize = static_cast<uint32_t>(big.size() + 777);
             w.AddMember("a", big, Compression::Deflated, 6, 0x50A66C00, o);
         }, true},
        {"header claims fewer bytes", [&](ArchiveWriter& w) {
             MemberOverrides o;
             o.uncompressedSize = static_cast<uint32_t>(big.size() - 1000);
             w.AddMember("a", big, Compression::Deflated, 6, 0x50A66C00, o);
         }, false},
        {"wrong crc", [&](ArchiveWriter& w) {
             MemberOverrides o;
             o.crc = 0x12345678;
             w.AddMember("a", big, Compression::Deflated, 6, 0x50A66C00, o);
         }, false},
        {"stored", [&](ArchiveWriter& w) { w.AddMember("a", small, Compression::Stored); }, false},
        {"beyond the one-call limit", [&](ArchiveWriter& w) { w.AddMember("a", huge, Compression::Deflated, 1); },
         false},
    };
    for (const TakeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ArchiveWriter writer;
        c.build(writer);
        test::FakeFileSystem streamingFs, wholeFs;
        streamingFs.AddFile("/a.dat", writer.Build());
        wholeFs.AddFile("/a.dat", writer.Build());
        std::vector<Observed> streamed = ReadAll(streamingFs, "/a.dat", 0, 65536);
        // Each archive here holds a single member.
        ASSERT_EQ(streamed.size(), 1u);

        // Opened without a log: only bytes, read results and close are compared with the streamed
        // run.
        unzArchive* archive = unzOpen2("/a.dat", wholeFs);
        ASSERT_NE(archive, nullptr);
        ASSERT_EQ(unzOpenCurrentMember(archive), UNZ_OK);
        // The header block is read first, as the export does.
        std::string bytes(256, '\0');
        // The first 256 bytes come through a normal read, so the rest that is taken must start
        // exactly after them.
        ASSERT_EQ(unzReadCurrentMember(archive, bytes.data(), 256), 256);
        char* rest = nullptr;
        uint32_t length = 0;
        const int taken = unzTakeCurrentMemberRest(archive, &rest, &length);
        // Where the take is refused, the plain reads below must still deliver everything that
        // streaming delivered.
        EXPECT_EQ(taken == UNZ_OK, c.offered);
        if (taken == UNZ_OK) {
            bytes.append(rest, length);
            // A second take succeeds but with zero length, so the same bytes are never handed out
            // twice.
            EXPECT_EQ(unzTakeCurrentMemberRest(archive, &rest, &length), UNZ_OK);
            EXPECT_EQ(length, 0u);  // nothing is handed out twice
        }
        // After a take the reads below return only the final result; after a refusal they deliver
        // the whole remainder.
        std::string chunk(65536, '\0');
        int n;
        while ((n = unzReadCurrentMember(archive, chunk.data(), 65536)) > 0) bytes.append(chunk.data(), n);
        // The last read result, zero or an error, must be the same one that ended the streamed
        // read.
        EXPECT_EQ(n, streamed[0].results.back());
        EXPECT_TRUE(bytes == streamed[0].bytes) << bytes.size() << " bytes against " << streamed[0].bytes.size();
        // Close must give the same status as streaming, size and CRC disagreements included.
        EXPECT_EQ(unzCloseCurrentMember(archive), streamed[0].close);
        unzCloseArchive(archive);
    }
}

}  // namespace
}  // namespace zarn
