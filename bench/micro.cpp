// Micro benchmarks of the export's hot paths, each on realistic messages from
// the sample generator: record splitting, line formatting per format, the
// message filter and the archive member read. A regression shows up in the
// step that caused it.
//
//   build-bench/bench/zarn-micro-bench [--benchmark_filter=REGEX]
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "output/exportformat.h"
#include "output/lineformat.h"
#include "output/regexfilter.h"
#include "store/nuggetfile.h"
#include "store/unzarchive.h"
#include "tools/archivewriter.h"
#include "tools/samplegen.h"

namespace {

using zarn::sample::Compression;

// The sample's member settings: about 10,000 messages of each device type.
constexpr int kDevices = 4;  // one of each type
constexpr int kMessagesPerMember = 10000;
constexpr int kDeflateLevel = 1;  // the level zarn-sample writes with

struct Member {
    std::string bytes;    // the whole uncompressed Nugget File
    std::string records;  // the bytes behind its text header
    zarn::RecordLayout layout = zarn::RecordLayout::Layout2;
    std::string appName;
    std::string host;
};

struct Message {
    uint64_t timeMs = 0;
    int32_t pri = 13;
    const char* text = nullptr;
    size_t length = 0;
    const Member* member = nullptr;
    zarn::RecordView record;
};

// The sample database, generated once into a temporary folder and removed at exit.
class Corpus {
public:
    static const Corpus& Get() {
        static const Corpus corpus;
        return corpus;
    }

    std::vector<Member> members;
    std::string allRecords;  // the records of every member, one after the other
    std::vector<Message> messages;
    std::string folder;
    std::string archivePath;  // one deflated member: the first member's bytes

    ~Corpus() {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

private:
    Corpus() {
        char pattern[] = "/tmp/zarn-micro-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder = pattern;

        zarn::sample::SampleOptions options;
        options.out = folder + "/data";
        options.devices = kDevices;
        options.archives = 1;
        options.nuggets = 1;
        options.messages = kMessagesPerMember;
        options.seed = 11;
        zarn::sample::SampleReport report;
        std::string error;
        if (!zarn::sample::GenerateSampleDatabase(options, report, error)) throw std::runtime_error(error);

        std::vector<std::string> archives;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(options.out))
            if (entry.is_regular_file() && entry.path().extension() == ".dat") archives.push_back(entry.path());
        std::sort(archives.begin(), archives.end());
        for (const std::string& path : archives) members.push_back(ReadMember(path));

        for (const Member& m : members) allRecords += m.records;
        for (Member& m : members) Parse(m);

        archivePath = folder + "/member.dat";
        zarn::sample::ArchiveWriter writer;
        writer.AddMember("00000001_0001.nug", members.front().bytes, Compression::Deflated, kDeflateLevel);
        std::string archive = writer.Build();
        FILE* file = std::fopen(archivePath.c_str(), "wb");
        if (file == nullptr || std::fwrite(archive.data(), 1, archive.size(), file) != archive.size())
            throw std::runtime_error("cannot write " + archivePath);
        std::fclose(file);
    }

    static Member ReadMember(const std::string& path) {
        unzArchive* archive = unzOpen(path.c_str());
        if (archive == nullptr || unzOpenCurrentMember(archive) != UNZ_OK) throw std::runtime_error("cannot open " + path);
        Member m;
        std::vector<char> chunk(zarn::kReadBufferSize);
        int count;
        while ((count = unzReadCurrentMember(archive, chunk.data(), static_cast<uint32_t>(chunk.size()))) > 0)
            m.bytes.append(chunk.data(), static_cast<size_t>(count));
        unzCloseCurrentMember(archive);
        unzCloseArchive(archive);

        zarn::NuggetFileHeader header;
        if (count < 0 || m.bytes.size() < zarn::kHeaderBlockSize || !zarn::ParseNuggetFileHeader(m.bytes.data(), header))
            throw std::runtime_error("unreadable Nugget File in " + path);
        std::string text = m.bytes.substr(zarn::kHeaderBlockSize, header.headerLength - zarn::kHeaderBlockSize);
        char host[zarn::kHostCapacity + 1];
        zarn::ExtractHost(text.data(), header.headerLength, host);
        m.host = host;
        m.appName = header.appName;
        m.layout = zarn::LayoutForVersion(header.version);
        m.records = m.bytes.substr(header.headerLength);
        return m;
    }

    // Splits a member's records once; the messages point into `member.records`,
    // whose line feeds become the text terminators.
    void Parse(Member& member) {
        char* p = member.records.data();
        char* const end = p + member.records.size();
        while (p < end) {
            char* lineFeed = static_cast<char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            if (lineFeed == nullptr) break;
            *lineFeed = '\0';
            zarn::RecordView record{p, static_cast<size_t>(lineFeed - p)};
            Message message;
            message.text = zarn::ParseRecord(record, member.layout, message.timeMs, message.length);
            zarn::ParseRecordPri(record, member.layout, message.pri);
            message.member = &member;
            message.record = record;
            messages.push_back(message);
            p = lineFeed + 1;
        }
    }
};

// A member's uncompressed bytes from memory, as much per read as asked for.
class MemorySource final : public zarn::ByteSource {
public:
    explicit MemorySource(const std::string& bytes) : bytes_(bytes) {}
    int Read(char* buffer, uint32_t length) override {
        size_t count = std::min<size_t>(length, bytes_.size() - offset_);
        std::memcpy(buffer, bytes_.data() + offset_, count);
        offset_ += count;
        return static_cast<int>(count);
    }

private:
    const std::string& bytes_;
    size_t offset_ = 0;
};

void BM_NextRecord(benchmark::State& state) {
    const Corpus& corpus = Corpus::Get();
    std::unique_ptr<char[]> buffer(new char[zarn::kReadBufferSize + 1]);
    zarn::NuggetRecordReader reader(buffer.get());
    int64_t records = 0;
    for (auto _ : state) {
        MemorySource source(corpus.allRecords);
        reader.Reset();
        zarn::RecordView record;
        while (reader.NextRecord(source, record)) {
            benchmark::DoNotOptimize(record.data);
            ++records;
        }
    }
    state.SetItemsProcessed(records);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(corpus.allRecords.size()));
}
BENCHMARK(BM_NextRecord)->Unit(benchmark::kMillisecond);

// The same records split where they lie, as for a member inflated in one call.
class HeldSource final : public zarn::ByteSource {
public:
    explicit HeldSource(std::string& bytes) : bytes_(bytes) {}
    int Read(char*, uint32_t) override { return 0; }
    bool TakeRest(char*& data, size_t& length) override {
        data = bytes_.data();
        length = bytes_.size();
        return true;
    }

private:
    std::string& bytes_;
};

void BM_NextRecordHeld(benchmark::State& state) {
    const Corpus& corpus = Corpus::Get();
    std::unique_ptr<char[]> buffer(new char[zarn::kReadBufferSize + 1]);
    zarn::NuggetRecordReader reader(buffer.get());
    std::string bytes;
    int64_t records = 0;
    for (auto _ : state) {
        // Splitting ends each record with a zero byte: a fresh copy each time.
        state.PauseTiming();
        bytes = corpus.allRecords;
        state.ResumeTiming();
        HeldSource source(bytes);
        reader.Reset();
        zarn::RecordView record;
        while (reader.NextRecord(source, record)) {
            benchmark::DoNotOptimize(record.data);
            ++records;
        }
    }
    state.SetItemsProcessed(records);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(corpus.allRecords.size()));
}
BENCHMARK(BM_NextRecordHeld)->Unit(benchmark::kMillisecond);

// The time and text of each record, as every message of an export takes them.
void BM_ParseRecord(benchmark::State& state) {
    const Corpus& corpus = Corpus::Get();
    size_t i = 0;
    for (auto _ : state) {
        const Message& m = corpus.messages[i];
        if (++i == corpus.messages.size()) i = 0;
        uint64_t timeMs = 0;
        size_t length = 0;
        benchmark::DoNotOptimize(zarn::ParseRecord(m.record, m.member->layout, timeMs, length));
        benchmark::DoNotOptimize(timeMs);
        benchmark::DoNotOptimize(length);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseRecord);

void BM_FormatLine(benchmark::State& state, int32_t format) {
    const Corpus& corpus = Corpus::Get();
    zarn::LineFormatter formatter;
    std::unique_ptr<char[]> line(new char[zarn::kMessageBufferSize]);
    const std::string archiveStem = "10.1.2.3";
    size_t i = 0;
    int64_t bytes = 0;
    const void* source = nullptr;
    for (auto _ : state) {
        const Message& m = corpus.messages[i];
        if (++i == corpus.messages.size()) i = 0;
        // As an export does it: the shared text once per Nugget File.
        if (m.member != source) {
            formatter.SetSource(format, m.member->appName.c_str(), m.member->host.c_str(), archiveStem.c_str());
            source = m.member;
        }
        bytes += static_cast<int64_t>(formatter.FormatSourceLine(line.get(), m.timeMs, m.pri, m.text, m.length));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(bytes);
}
BENCHMARK_CAPTURE(BM_FormatLine, Simple, zarn::Simple);
BENCHMARK_CAPTURE(BM_FormatLine, Tidebridge, zarn::Tidebridge);
BENCHMARK_CAPTURE(BM_FormatLine, Syslog5424, zarn::Syslog5424);

// "tunnel up" is in one template of one device type (a few percent of the
// messages); every message holds a digit; ".*foo" matches none and
// backtracks over every message.
void BM_MatchesRegexFilter(benchmark::State& state, const char* pattern) {
    const Corpus& corpus = Corpus::Get();
    zarn::MessageFilter filter;
    std::string error;
    if (!filter.Compile(pattern, false, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    size_t i = 0;
    int64_t kept = 0;
    int64_t bytes = 0;
    bool gaveUp = false;
    for (auto _ : state) {
        const Message& m = corpus.messages[i];
        if (++i == corpus.messages.size()) i = 0;
        kept += filter.Matches(m.text, m.length, gaveUp, error) ? 1 : 0;
        bytes += static_cast<int64_t>(m.length);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(bytes);
    state.counters["kept%"] = 100.0 * static_cast<double>(kept) / static_cast<double>(state.iterations());
}
BENCHMARK_CAPTURE(BM_MatchesRegexFilter, Selective, "tunnel up");
BENCHMARK_CAPTURE(BM_MatchesRegexFilter, NonSelective, "[0-9]");
BENCHMARK_CAPTURE(BM_MatchesRegexFilter, Backtracking, ".*foo");

// One search over a 1 MiB message of one letter by the longest pattern the
// matcher searches without callouts: it must stay well within the budget.
void BM_LongMessageSearch(benchmark::State& state, const std::string& pattern) {
    const std::string message(1 << 20, 'a');
    zarn::RegexFilter regex;
    std::string error;
    if (!regex.Compile(pattern, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        if (regex.Search(message.data(), message.size(), error) == zarn::RegexFilter::SearchResult::GaveUp) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(message.size()));
}
BENCHMARK_CAPTURE(BM_LongMessageSearch, Linear64, std::string(59, 'a') + "[0-9]")->Unit(benchmark::kMillisecond);

// One deflated member from a file, read through the archive reader into the
// 1 MiB read buffer as the export reads it (CRC-32 checked on close). With
// `streaming` the reader's one-call path, where it has one, is switched off:
// zlib inflate refill by refill.
void BM_ArchiveMemberRead(benchmark::State& state, bool streaming) {
    const Corpus& corpus = Corpus::Get();
    unzArchive* archive = unzOpen(corpus.archivePath.c_str());
    if (archive == nullptr) {
        state.SkipWithError("cannot open the member archive");
        return;
    }
#ifdef ZARN_READER_HAS_WHOLE_MEMBER_LIMIT
    if (streaming) unzSetWholeMemberLimit(archive, 0);
#else
    (void)streaming;
#endif
    std::unique_ptr<char[]> buffer(new char[zarn::kReadBufferSize + 1]);
    int64_t bytes = 0;
    for (auto _ : state) {
        unzGoToFirstMember(archive);
        unzOpenCurrentMember(archive);
        int count;
        while ((count = unzReadCurrentMember(archive, buffer.get(), zarn::kReadBufferSize)) > 0) bytes += count;
        if (count < 0 || unzCloseCurrentMember(archive) != UNZ_OK) {
            state.SkipWithError("member read failed");
            break;
        }
    }
    unzCloseArchive(archive);
    state.SetBytesProcessed(bytes);
}
BENCHMARK_CAPTURE(BM_ArchiveMemberRead, AsExported, false)->Unit(benchmark::kMillisecond);
#ifdef ZARN_READER_HAS_WHOLE_MEMBER_LIMIT
BENCHMARK_CAPTURE(BM_ArchiveMemberRead, ZlibStreaming, true)->Unit(benchmark::kMillisecond);
#endif

// The same member decompressed whole from memory with libdeflate, CRC-32
// included: how far a whole-buffer path could move the read.
void BM_MemberWholeDecompress(benchmark::State& state) {
    const Corpus& corpus = Corpus::Get();
    const std::string& plain = corpus.members.front().bytes;
    const std::string compressed = zarn::sample::Deflate(plain, kDeflateLevel);
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    std::unique_ptr<char[]> out(new char[plain.size()]);
    const uint32_t expectedCrc = libdeflate_crc32(0, plain.data(), plain.size());
    for (auto _ : state) {
        size_t produced = 0;
        if (libdeflate_deflate_decompress(decompressor, compressed.data(), compressed.size(), out.get(), plain.size(),
                                          &produced) != LIBDEFLATE_SUCCESS ||
            libdeflate_crc32(0, out.get(), produced) != expectedCrc) {
            state.SkipWithError("member does not decompress");
            break;
        }
        benchmark::DoNotOptimize(out.get());
    }
    libdeflate_free_decompressor(decompressor);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(plain.size()));
}
BENCHMARK(BM_MemberWholeDecompress)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
