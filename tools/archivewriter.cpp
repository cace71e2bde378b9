/*
 * Builds archives made of an optional archive header with a Jump Table of 64-bit member offsets,
 * followed by one local header and its data per member. It also builds the text-based Nugget
 * Files. ArchiveWriter holds every member in memory and assembles the archive in Build.
 * ArchiveStreamWriter needs the calls in the order Open, then BeginMember/Write/EndMember for each
 * member, then Close. It reserves zeroed header room, leaves zero placeholders for each member's
 * CRC-32 and sizes, and later fills them in through Patch. Patch writes into the unflushed buffer_
 * or onto the file, depending on whether fileOffset_ has already passed that offset.
 */
#include "tools/archivewriter.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/filesystem.h"

namespace zarn::sample {

namespace {

// Low byte first, and bits above 16 are dropped, so Put16(out, 0x11223344) appends 0x44, 0x33.
void Put16(std::string& out, uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}

// Little-endian as well: 0x11223344 becomes the bytes 44 33 22 11.
void Put32(std::string& out, uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

void Put64(std::string& out, uint64_t v) {
    Put32(out, static_cast<uint32_t>(v));
    Put32(out, static_cast<uint32_t>(v >> 32));
}

constexpr uint64_t kMaxMemberSize = 0xFFFFFFFFull;  // member sizes are 32-bit
// Output room reserved at the buffer's end for each deflate round, 128 KiB.
constexpr size_t kDeflateOutputStep = size_t{128} << 10;

}  // namespace

ArchiveStreamWriter::ArchiveStreamWriter(size_t flushThreshold) : flushThreshold_(flushThreshold) {}

// The -100 sentinel means no deflate stream was ever set up, so deflateEnd only runs on a stream
// that deflateInit2 accepted.
ArchiveStreamWriter::~ArchiveStreamWriter() {
    if (streamLevel_ != -100) deflateEnd(&stream_);
}

// Only the first failure is kept, so error() reports the earliest cause rather than the errors
// that follow from it.
void ArchiveStreamWriter::Fail(const std::string& what) {
    if (error_.empty()) error_ = what;
}

// Growth takes the largest of double the capacity, the exact need and 64 KiB. For example, an
// empty buffer asking for 10 bytes gets 65536. Only the used bytes are copied, and pointers from
// earlier calls become invalid after any growth.
char* ArchiveStreamWriter::Buffer::Room(size_t n) {
    if (size_ + n > capacity_) {
        size_t capacity = std::max({capacity_ * 2, size_ + n, size_t{1} << 16});
        std::unique_ptr<char[]> grown(new char[capacity]);
        if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
        data_ = std::move(grown);
        capacity_ = capacity;
    }
    return data_.get() + size_;
}

void ArchiveStreamWriter::Buffer::Append(const void* bytes, size_t n) {
    if (n == 0) return;
    std::memcpy(Room(n), bytes, n);
    size_ += n;
}

// Resets the per-archive state but keeps the deflate stream and the buffer's memory, so a reopened
// writer reuses both.
bool ArchiveStreamWriter::Open(const std::string& path, uint32_t jumpTableCount) {
    file_.reset();
    path_ = path;
    error_.clear();
    buffer_.clear();
    fileOffset_ = 0;
    memberOffsets_.clear();
    inMember_ = false;
    int error = 0;
    file_ = FileSystem::Native().CreateOrEmpty(path, error);
    if (file_ == nullptr) {
        Fail("cannot create " + path + ": " + ErrorNumberText(error));
        return false;
    }
    // Bytes gather in buffer_ here: each flush goes to the file at once.
    file_->SetBuffer(0);
    jumpTableCount_ = jumpTableCount;
    // Room for the archive header and Jump Table, filled in by Close.
    size_t headerSize = 16 + 8 * size_t{jumpTableCount};
    std::memset(buffer_.Room(headerSize), 0, headerSize);
    buffer_.Commit(headerSize);
    return true;
}

// Any open member is ended first. The member's offset is recorded for the Jump Table. The 30-byte
// local header is followed by the name, and the zeroed fields at header offset 14 are filled in
// later by EndMember.
void ArchiveStreamWriter::BeginMember(std::string_view name, Compression compression, int level,
                                      uint32_t dosDate) {
    if (inMember_) EndMember();
    inMember_ = true;
    compression_ = compression;
    headerOffset_ = bytesWritten();
    memberOffsets_.push_back(headerOffset_);
    std::string h;
    Put32(h, 0x04034B50);
    Put16(h, 20);  // version needed
    Put16(h, 0);   // flags
    Put16(h, compression == Compression::Stored ? 0 : 8);
    Put32(h, dosDate);
    Put32(h, 0);  // CRC-32 and sizes: patched by EndMember
    Put32(h, 0);
    Put32(h, 0);
    // Put16 keeps only the low 16 bits of the name length.
    Put16(h, static_cast<uint32_t>(name.size()));
    Put16(h, 0);
    h += name;
    buffer_.Append(h.data(), h.size());
    dataOffset_ = bytesWritten();
    uncompressedSize_ = 0;
    crc_ = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
    if (compression == Compression::Deflated) {
        // A stream already set up at the same level is only reset, which avoids reallocating it
        // for every member. The -15 window bits select raw deflate with no zlib wrapper.
        if (streamLevel_ == level) {
            deflateReset(&stream_);
        } else {
            if (streamLevel_ != -100) deflateEnd(&stream_);
            stream_ = z_stream{};
            if (deflateInit2(&stream_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
                // With the sentinel restored, Deflate does nothing, so the member gets no data and
                // error_ records the cause.
                streamLevel_ = -100;
                Fail("deflateInit2 failed");
                return;
            }
            streamLevel_ = level;
        }
    }
}

// Each round reserves kDeflateOutputStep bytes and commits only what deflate produced. Z_BUF_ERROR
// just means no progress was possible. Under Z_NO_FLUSH the loop stops once the input is consumed
// and output room remains. Under Z_FINISH it loops until Z_STREAM_END.
void ArchiveStreamWriter::Deflate(int flush) {
    if (streamLevel_ == -100) return;
    for (;;) {
        stream_.next_out = reinterpret_cast<Bytef*>(buffer_.Room(kDeflateOutputStep));
        stream_.avail_out = static_cast<uInt>(kDeflateOutputStep);
        int rc = deflate(&stream_, flush);
        buffer_.Commit(kDeflateOutputStep - stream_.avail_out);
        if (rc == Z_STREAM_END) return;
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            Fail("deflate failed");
            return;
        }
        if (flush == Z_NO_FLUSH && stream_.avail_in == 0 && stream_.avail_out != 0) return;
    }
}

void ArchiveStreamWriter::Write(const char* data, size_t length) {
    // Writes outside a member are ignored.
    if (!inMember_ || length == 0) return;
    uncompressedSize_ += length;
    // crc32 takes a 32-bit length; feed large writes in slices.
    for (size_t done = 0; done < length;) {
        // Slices are capped at 1 GiB so each length fits zlib's uInt.
        uInt slice = static_cast<uInt>(std::min<size_t>(length - done, size_t{1} << 30));
        crc_ = static_cast<uint32_t>(crc32(crc_, reinterpret_cast<const Bytef*>(data + done), slice));
        if (compression_ == Compression::Stored) {
            buffer_.Append(data + done, slice);
        } else {
            stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data + done));
            stream_.avail_in = slice;
            Deflate(Z_NO_FLUSH);
        }
        done += slice;
    }
    // Flushing only at the threshold keeps a small archive entirely in memory until Close.
    if (buffer_.size() >= flushThreshold_) Flush();
}

void ArchiveStreamWriter::EndMember() {
    if (!inMember_) return;
    inMember_ = false;
    if (compression_ == Compression::Deflated) {
        stream_.next_in = nullptr;
        stream_.avail_in = 0;
        Deflate(Z_FINISH);
    }
    // bytesWritten includes bytes already flushed, so this counts the member's whole data even
    // when part of it is on the file.
    uint64_t compressedSize = bytesWritten() - dataOffset_;
    // Oversized members still get truncated fields patched in; only error_ marks them.
    if (compressedSize > kMaxMemberSize || uncompressedSize_ > kMaxMemberSize)
        Fail("a member of " + path_ + " exceeds 4 GB");
    std::string fields;
    Put32(fields, crc_);
    Put32(fields, static_cast<uint32_t>(compressedSize));
    Put32(fields, static_cast<uint32_t>(uncompressedSize_));
    // Offset 14 is 4 signature bytes plus version, flags, method and date, which is where the
    // CRC-32 starts.
    Patch(headerOffset_ + 14, fields);
    if (buffer_.size() >= flushThreshold_) Flush();
}

// Bytes before fileOffset_ go to the file through WriteAt, and the rest go into buffer_. For
// example, with fileOffset_ 100 and 12 bytes at 90, 10 bytes go to the file and 2 go to
// buffer_[0..1]. The patched range must already lie within bytesWritten().
void ArchiveStreamWriter::Patch(uint64_t offset, const std::string& bytes) {
    size_t done = 0;
    if (offset < fileOffset_) {
        size_t onFile = static_cast<size_t>(std::min<uint64_t>(bytes.size(), fileOffset_ - offset));
        if (file_ != nullptr) {
            if (const int error = file_->WriteAt(bytes.data(), onFile, offset); error != 0)
                Fail("cannot write " + path_ + ": " + ErrorNumberText(error));
        }
        done = onFile;
    }
    if (done < bytes.size())
        std::memcpy(buffer_.data() + (offset + done - fileOffset_), bytes.data() + done, bytes.size() - done);
}

void ArchiveStreamWriter::Flush() {
    if (file_ != nullptr && buffer_.size() > 0) {
        int error = file_->Append(buffer_.data(), buffer_.size());
        if (error == 0) error = file_->Flush();
        if (error != 0) Fail("cannot write " + path_ + ": " + ErrorNumberText(error));
    }
    // The offset advances even after a failed write or with no file, which keeps recorded offsets
    // consistent with bytesWritten.
    fileOffset_ += buffer_.size();
    buffer_.clear();
}

// Jump Table entries beyond the members written hold 0. Members beyond jumpTableCount_ are not
// listed. The result is true only if nothing failed since Open.
bool ArchiveStreamWriter::Close(uint32_t firstValue, uint32_t secondValue) {
    if (inMember_) EndMember();
    std::string header;
    Put32(header, 0x04004B50);
    Put32(header, firstValue);
    Put32(header, secondValue);
    Put32(header, jumpTableCount_);
    for (uint32_t i = 0; i < jumpTableCount_; ++i) Put64(header, i < memberOffsets_.size() ? memberOffsets_[i] : 0);
    if (file_ != nullptr) {
        // If nothing has been flushed yet, this lands in buffer_, and the whole archive then goes
        // out in one write.
        Patch(0, header);
        Flush();
        if (const int error = file_->Close(); error != 0) Fail("cannot close " + path_ + ": " + ErrorNumberText(error));
        file_.reset();
    } else {
        Fail("archive not open");
    }
    return error_.empty();
}

// A single deflate call is enough because deflateBound sizes the output for Z_FINISH to complete.
// Failures throw rather than being recorded.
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

// The CRC is computed over the uncompressed data. Each override replaces only its own header
// field, and the extra field follows the name, with its length stored before the name.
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
        // Without an explicit count, there is one entry per member.
        uint32_t count = jumpTableCount_.value_or(static_cast<uint32_t>(members_.size()));
        Put32(out, 0x04004B50);
        Put32(out, firstValue);
        Put32(out, secondValue);
        Put32(out, count);
        // For example, two members and no override give offset 32. Entry 0 holds 32, and entry 1
        // holds 32 plus the first member's header and data sizes.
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

// Version 4 prints fourthText as a string, and every other version prints fourthValue in hex.
// snprintf cuts the line at 511 characters.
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
    // Capping the line at 255 leaves room for the line feed. A 60-character line becomes 61 bytes
    // plus 195 blanks.
    std::string block = headerLine.substr(0, 255) + "\n";
    block.resize(256, ' ');
    return block;
}

std::string BuildNuggetFile(NuggetHeaderValues values, std::string_view textHeader,
                            const std::vector<std::string>& records) {
    // The default headerLength is the offset where records begin: the 256-byte block plus the text
    // header. Because values is passed by value, the caller's struct is left unchanged.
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

// Any version other than 1 gets the second layout, whose first field is whole seconds. The %3d
// pads PRI so the text starts at a fixed offset, but only for PRI values of at most three
// characters.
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
