// Reading compressed output files back as their own command-line tools do:
// zcat for gzip and zstdcat for zstd, each reading the whole file.
#pragma once

#include <map>
#include <string>

#include "output/compression.h"

namespace zarn::test {

// The file's decompressed contents; false, with the tool's complaint in
// `error`, when the tool does not read it whole (a damaged or cut member).
bool Decompress(const std::string& path, Compression compression, std::string& text, std::string& error);

// Files of a folder as ReadTree gives them, with compressed ones (by their
// suffix) decompressed and named without the suffix. A file that does not
// decompress whole fails the test.
std::map<std::string, std::string> ReadTreeDecompressed(const std::string& folder);

}  // namespace zarn::test
