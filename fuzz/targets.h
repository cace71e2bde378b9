// The bodies of the fuzz targets (fuzz/targets.cpp). The libFuzzer entry
// points in this folder and the regression test that replays every input a
// target ever failed on both call these, so that a fault found once is caught
// again by the suite.
//
// Each body returns an empty text when the input passed every check, else
// what went wrong. Inputs begin with a few control bytes (read sizes,
// formats, injected faults); the rest is the archive, Nugget File or
// command line, so that seeds are real files with a short prefix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zarn::fuzz {

// Control bytes in front of each target's payload.
inline constexpr size_t kArchiveControlBytes = 4;
inline constexpr size_t kNuggetControlBytes = 4;
inline constexpr size_t kExportControlBytes = 1;

// The archive reader: every member walked, opened and read in chunks of
// varying size, streamed and with the one-call inflate, over a file that may
// deliver short reads or fail or end at a point of the input's choice.
std::string FuzzArchive(const uint8_t* data, size_t size);

// The Nugget File decoder: header block, text header and Host line, and the
// records from a source that delivers chunks of varying size, from bytes held
// whole, and through the archive reader.
std::string FuzzNuggetFile(const uint8_t* data, size_t size);

// The engine and the Processing Thread context that export every input, as
// one thread exports archive after archive. Building a context costs more
// than exporting a small archive (it clears a 1 MiB buffer).
class ExportHarness {
public:
    // `folder` must exist; the export uses folder/data and folder/out.
    explicit ExportHarness(std::string folder);
    ~ExportHarness();

    struct State;

private:
    std::unique_ptr<State> state_;
    friend std::string FuzzExport(ExportHarness& h, const uint8_t* data, size_t size);
};

// One archive exported end to end into the harness's folder, in the format,
// filter and day range the control byte picks.
std::string FuzzExport(ExportHarness& h, const uint8_t* data, size_t size);

// The command line: the option map against a model of its rules, and the
// number and day readers.
std::string FuzzCommandLine(const uint8_t* data, size_t size);

// A whole file's bytes (empty when it cannot be read), and a file written whole.
std::string ReadWholeFile(const std::string& path);
bool WriteWholeFile(const std::string& path, std::string_view bytes);

}  // namespace zarn::fuzz
