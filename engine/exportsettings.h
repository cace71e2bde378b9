// What a run is asked to do, set once before it starts and read-only while it
// lasts: the dialog's settings by their run-log names, and what the front
// ends without a window add. Everything that a run derives from its settings
// (what an incremental state records, the run log's settings block, the
// format folder, the state's path) is a function of this value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/exportstate.h"
#include "engine/runreport.h"
#include "output/compression.h"
#include "output/exportformat.h"
#include "output/forwarddestination.h"

namespace zarn {

class LineSink;

inline constexpr int kMaxThreads = 64;

// An incremental run exports only the Nugget Files that no earlier run into
// the same state exported, and can be resumed after any interruption.
struct IncrementalSettings {
    bool enabled = false;
    std::string statePath;  // empty: the state file in the format folder
    // Commits within a long archive, at the first Nugget File boundary after
    // this much output or time.
    uint64_t commitBytes = kStateCommitBytes;
    int commitSeconds = kStateCommitSeconds;
    std::string stateVfs;  // a SQLite VFS by name, for tests that put in faults
};

// One of `count` shares of the devices, by the device's key.
struct ShardSetting {
    bool enabled = false;
    int index = 0;
    int count = 1;
    std::string Text() const { return std::to_string(index) + "/" + std::to_string(count); }
};

// Where full blocks of compressed lines become members: Auto puts them on a
// thread beside each Processing Thread when the run has fewer threads than
// the processors it may use (one would stay idle), else on the Processing
// Thread itself, as fast then and with less memory.
enum class CompressionPlace { Auto, ProcessingThread, Beside };

// What a format folder that already holds files gets when the run neither
// cleans it nor goes on incrementally: the lines added (the dialog), the
// same asked for by name (zarn-export's -append, shown in the run log), or a
// refusal (zarn-export without -append).
enum class ExistingFiles { Add, Append, Refuse };

struct ExportSettings {
    // The dialog's settings.
    std::string input;
    std::vector<std::string> devices;  // empty: every device below input
    std::string output;                // the output folder (or the run log's, for lines sent elsewhere)
    int32_t format = Simple;
    int64_t utcStart = 0;  // UTC seconds, 0: no bound
    int64_t utcEnd = 0;
    std::string regexFilter;  // empty: none
    bool exclude = false;
    int32_t threads = 8;
    bool clean = false;
    bool limit = false;

    // Beyond the dialog; at their defaults a run is the dialog's.
    MessageWindow window;
    ExistingFiles existingFiles = ExistingFiles::Add;
    // A missing output folder is made (with the folders above it); else the
    // run does not start, having no folder for its run log.
    bool makeOutputFolder = false;
    IncrementalSettings incremental;
    Compression compression = Compression::None;
    int32_t compressionLevel = 0;  // 0: the method's default
    CompressionPlace compressionPlace = CompressionPlace::Auto;
    ShardSetting shard;
    std::string runLogFolder;  // empty: the output folder
    // Lines to a receiver instead of output files.
    std::optional<ForwardSettings> forward;
    // RFC 5424 lines carry a message id: archive, Nugget File offset, record number.
    bool messageIds = false;
    // Lines to this sink instead of output files (standard output).
    LineSink* lineSink = nullptr;
    // Per device, archive and output file counts in the run's report.
    bool collectReports = false;
    // The archives' sizes measured before the threads start, for progress by bytes.
    bool measureArchiveBytes = false;

    // The lines go somewhere other than output files: no format folder is
    // written, locked or checked.
    bool LinesElsewhere() const { return lineSink != nullptr || forward.has_value(); }
};

// The settings a run works with: threads from 1 to 64, a bound of 0 or below
// as none, an expression that does not compile as none.
ExportSettings Normalised(const ExportSettings& settings);

// Whether full blocks of compressed lines become members on a thread beside
// each Processing Thread.
bool CompressesBeside(const ExportSettings& settings);

// The format's folder below the output folder.
std::string FormatFolder(const ExportSettings& settings);
// Where an incremental run keeps its state.
std::string StatePathOf(const ExportSettings& settings);

// The forwarding destination as an incremental state records it and the run
// log shows it: "URL framing=octet ids=FALSE".
std::string ForwardDestinationText(const ExportSettings& settings);

// What an incremental state records of a run's (normalised) settings, in the
// order they are compared: a state holds the output of one set of them. A
// setting at kUnsetSetting is not recorded, so that settings added later
// keep older states valid while they are off.
std::vector<std::pair<std::string, std::string>> RecordedSettings(const ExportSettings& settings);

// The lines of the run log's settings block between its separators, each
// without its indent, for the settings as the caller gave them.
std::vector<std::string> SettingsBlockLines(const ExportSettings& settings);

}  // namespace zarn
