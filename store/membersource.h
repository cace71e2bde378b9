// The open member of an archive as the Nugget File decoder's byte source.
#pragma once

#include "store/nuggetfile.h"
#include "store/unzarchive.h"

namespace zarn {

class MemberSource final : public ByteSource {
public:
    explicit MemberSource(unzArchive* archive) : archive_(archive) {}
    int Read(char* buffer, uint32_t length) override {
        int result = unzReadCurrentMember(archive_, buffer, length);
        if (result < 0) failed_ = true;
        return result;
    }
    // A member inflated in one call is split where it lies.
    bool TakeRest(char*& data, size_t& length) override {
        uint32_t rest = 0;
        if (unzTakeCurrentMemberRest(archive_, &data, &rest) != UNZ_OK) return false;
        length = rest;
        return true;
    }
    // Whether a read of the current member failed; the decoder ends its
    // records there as quietly as at the member's end.
    bool failed() const { return failed_; }
    void Reset() { failed_ = false; }

private:
    unzArchive* archive_;
    bool failed_ = false;
};

}  // namespace zarn
