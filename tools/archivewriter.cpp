#include "tools/archivewriter.h"

#include <zlib.h>

#include <cstdio>
#include <stdexcept>

namespace zarn::sample {

namespace {

void Put16(std::string& out, uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}

void Put32(std::string& out, uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

void Put64(std::string& out, uint64_t v) {
    Put32(out, static_cast<uint32_t>(v));
    Put32(out, static_cast<uint32_t>(v >> 32));
}

}  // namespace

std::string Deflate(std::string_view data, int level) {
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&stream, Z_FINISH);
    deflateEnd(&stream);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
    out.resize(stream.total_out);
    return out;
}

void ArchiveWriter::AddMember(std::string_view name, std::string_view data, Compression compression,
                              int level, uint32_t dosDate, const MemberOverrides& overrides) {
    Member member;
    member.data = compression == Compression::Stored ? std::string(data) : Deflate(data, level);
    uint32_t crc = static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    std::string& h = member.header;
    Put32(h, 0x04034B50);
    Put16(h, 20);  // version needed
    Put16(h, 0);   // flags
    Put16(h, overrides.method.value_or(compression == Compression::Stored ? 0 : 8));
    Put32(h, dosDate);
    Put32(h, overrides.crc.value_or(crc));
    Put32(h, overrides.compressedSize.value_or(static_cast<uint32_t>(member.data.size())));
    Put32(h, overrides.uncompressedSize.value_or(static_cast<uint32_t>(data.size())));
    Put16(h, static_cast<uint32_t>(name.size()));
    Put16(h, static_cast<uint32_t>(overrides.extra.size()));
    h += name;
    h += overrides.extra;
    members_.push_back(std::move(member));
}

std::string ArchiveWriter::Build(uint32_t firstValue, uint32_t secondValue) const {
    std::string out;
    uint64_t offset = 0;
    if (withHeader_) {
        uint32_t count = jumpTableCount_.value_or(static_cast<uint32_t>(members_.size()));
        Put32(out, 0x04004B50);
        Put32(out, firstValue);
        Put32(out, secondValue);
        Put32(out, count);
        offset = 16 + 8ull * count;
        // Each entry holds a member's offset; entries beyond the members hold 0.
        uint64_t memberOffset = offset;
        for (uint32_t i = 0; i < count; ++i) {
            if (i < members_.size()) {
                Put64(out, memberOffset);
                memberOffset += members_[i].header.size() + members_[i].data.size();
            } else {
                Put64(out, 0);
            }
        }
    }
    for (const Member& m : members_) {
        out += m.header;
        out += m.data;
    }
    return out;
}

std::string NuggetHeaderLine(const NuggetHeaderValues& v) {
    char line[512];
    if (v.version == 4) {
        std::snprintf(line, sizeof line, "#~ %04x %04x %08x %s %016llx %08x %08x %016llx %s", v.firstValue,
                      v.version, v.headerLength, v.fourthText.c_str(),
                      static_cast<unsigned long long>(v.messageCount), v.fileTime, v.seventhValue,
                      static_cast<unsigned long long>(v.eighthValue), v.appName.c_str());
    } else {
        std::snprintf(line, sizeof line, "#~ %04x %04x %08x %08x %016llx %08x %08x %016llx %s", v.firstValue,
                      v.version, v.headerLength, v.fourthValue,
                      static_cast<unsigned long long>(v.messageCount), v.fileTime, v.seventhValue,
                      static_cast<unsigned long long>(v.eighthValue), v.appName.c_str());
    }
    return line;
}

std::string NuggetHeaderBlock(const std::string& headerLine) {
    std::string block = headerLine.substr(0, 255) + "\n";
    block.resize(256, ' ');
    return block;
}

std::string BuildNuggetFile(NuggetHeaderValues values, std::string_view textHeader,
                            const std::vector<std::string>& records) {
    if (values.headerLength == 0) values.headerLength = static_cast<uint32_t>(256 + textHeader.size());
    if (values.messageCount == 0) values.messageCount = records.size();
    std::string out = NuggetHeaderBlock(NuggetHeaderLine(values));
    out += textHeader;
    for (const std::string& r : records) {
        out += r;
        out += '\n';
    }
    return out;
}

std::string TextHeaderWithHost(std::string_view host) {
    std::string text = "#~ Device       : sample\n";
    if (!host.empty()) {
        text += "#~ Host         : ";
        text += host;
        text += " (collector)\n";
    }
    text += "#~ Format       : records\n";
    return text;
}

std::string MakeRecord(uint32_t version, uint64_t timeMs, int pri, std::string_view message) {
    char prefix[80];
    if (version == 1) {
        // time at 0, PRI at 26, text at 30
        std::snprintf(prefix, sizeof prefix, "%016llx %08x %3d ", static_cast<unsigned long long>(timeMs),
                      0x10u, pri);
    } else {
        // 37 bytes of sequence fields, time at 37, PRI at 63, text at 67
        std::snprintf(prefix, sizeof prefix, "%016llx %08x %010u %016llx %08x %3d ",
                      static_cast<unsigned long long>(timeMs / 1000), 0x20u, 7u,
                      static_cast<unsigned long long>(timeMs), 0x10u, pri);
    }
    return std::string(prefix) + std::string(message);
}

}  // namespace zarn::sample
