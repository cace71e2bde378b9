// Writers for Nugget Archive Files and Nugget Files, used by the sample
// generator and by the tests to build fixtures byte by byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::sample {

enum class Compression { Stored, Deflated };

// Values to put into a local header instead of the true ones, for fixtures of
// damaged archives.
struct MemberOverrides {
    std::optional<uint16_t> method;
    std::optional<uint32_t> crc;
    std::optional<uint32_t> compressedSize;
    std::optional<uint32_t> uncompressedSize;
    std::string extra;
};

// Builds an archive in memory: the optional archive header with its Jump
// Table, then one local header and data per member.
class ArchiveWriter {
public:
    // With a header, the Jump Table holds one entry per member (its offset),
    // unless `jumpTableCount` names another count.
    explicit ArchiveWriter(bool withArchiveHeader = true,
                           std::optional<uint32_t> jumpTableCount = std::nullopt)
        : withHeader_(withArchiveHeader), jumpTableCount_(jumpTableCount) {}

    void AddMember(std::string_view name, std::string_view data, Compression compression,
                   int level = 6, uint32_t dosDate = 0x50A66C00,
                   const MemberOverrides& overrides = {});

    // The whole archive.
    std::string Build(uint32_t firstValue = 1, uint32_t secondValue = 0) const;

private:
    struct Member {
        std::string header;  // local header, name and extra field
        std::string data;
    };
    bool withHeader_;
    std::optional<uint32_t> jumpTableCount_;
    std::vector<Member> members_;
};

// Raw deflate (no zlib header) of `data` at `level`.
std::string Deflate(std::string_view data, int level);

// The nine values of a Nugget File's header line.
struct NuggetHeaderValues {
    uint32_t firstValue = 1;
    uint32_t version = 4;  // 4: variant T, layout 2; 1: variant N, layout 1
    uint32_t headerLength = 0;  // 0: computed from the text header
    std::string fourthText = "ZARNNUGGET";  // variant T
    uint32_t fourthValue = 0x1000;          // variant N
    uint64_t messageCount = 0;  // 0: the number of records given
    uint32_t fileTime = 0;
    uint32_t seventhValue = 1;
    uint64_t eighthValue = 1;
    std::string appName = "app";
};

// The header line as the appliance writes it, without line feed.
std::string NuggetHeaderLine(const NuggetHeaderValues& values);

// A 256-byte header block: the line, a line feed, blanks to fill.
std::string NuggetHeaderBlock(const std::string& headerLine);

// A whole Nugget File: header block, text header, then the records with a
// line feed after each. The header's headerLength and messageCount are filled
// in when they are 0.
std::string BuildNuggetFile(NuggetHeaderValues values, std::string_view textHeader,
                            const std::vector<std::string>& records);

// A text header with a Host line for `host` (none when empty).
std::string TextHeaderWithHost(std::string_view host);

// A record in the layout of `version`: time, PRI and message at the layout's offsets.
std::string MakeRecord(uint32_t version, uint64_t timeMs, int pri, std::string_view message);

}  // namespace zarn::sample
