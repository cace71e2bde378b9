// Whether a run may start: its output folder, the files a format folder
// already holds, the lock, and an incremental run's state, checked in one
// order for the dialog, zarn-export and a plan alike. A run that is refused
// takes back what its admission made, so that every folder and file is as
// it was.
#include <algorithm>
#include <cerrno>
#include <cinttypes>

#include "engine/zarnconverterutils.h"

namespace zarn {

namespace {

// A state file's companions, made by SQLite beside it.
constexpr const char* kStateCompanions[] = {"", "-wal", "-shm", "-journal"};

bool IsStateFileName(const std::string& name) {
    return std::any_of(std::begin(kStateCompanions), std::end(kStateCompanions),
                       [&name](const char* suffix) { return name == kStateFileName + std::string(suffix); });
}

}  // namespace

Admission ZARNConverterUtils::Admit(bool take) {
    Admission admission;
    createdFolders_.clear();
    formatFolderMade_ = false;
    stateFileMade_ = false;
    std::string& problem = admission.reason;
    const ExportSettings& s = run_.settings;
    admission.admitted = CheckOutputFolders(take, problem) && LockOutputFolder(problem) &&
                         CheckForIncrementalState(problem) &&
                         (!s.incremental.enabled || s.clean || OpenExportState(take, false, problem));
    // A run log that cannot be created is no refusal with a reason: the
    // caller knows the folder it named.
    if (admission.admitted && take && !OpenRunLog()) admission.admitted = false;
    admission.outputInUse = run_.results.outputInUse;
    if (!admission.admitted) {
        run_.results.refusal = problem;
        run_.exportState.reset();
        // The folders are the other run's to use then.
        if (take && !admission.outputInUse) TakeBackOutputFolders();
        run_.outputLock.reset();
    } else if (!take) {
        run_.outputLock.reset();
    }
    return admission;
}

// The output folder and the format's folder below it, made where missing
// with `take`; a -state file's folder.
bool ZARNConverterUtils::CheckOutputFolders(bool take, std::string& problem) {
    const ExportSettings& s = run_.settings;
    const std::string& statePath = s.incremental.statePath;
    uint64_t size = 0;
    int error = 0;
    if (!statePath.empty()) {
        if (IsPathSeparator(statePath.back()) || !IsDirectory(WithoutTrailingSeparators(ParentFolder(statePath)))) {
            problem = "-state needs a file in an existing folder, not '" + statePath + "'";
            return false;
        }
        if (fileSystem_.IsLink(statePath) ||
            (fileSystem_.Exists(statePath) && !fileSystem_.RegularFileSize(statePath, size, error))) {
            problem = "-state needs a regular file, not '" + statePath + "'";
            return false;
        }
    }
    // Lines sent elsewhere write no format folder.
    if (s.LinesElsewhere()) return true;
    if (fileSystem_.Exists(s.output) && !IsDirectory(s.output)) {
        problem = "output is not a folder: " + s.output;
        return false;
    }
    if (!CheckFormatFolder(s.output, s.format, problem) || !CheckExistingFiles(problem)) return false;
    return !take || !s.makeOutputFolder || MakeOutputFolders(problem);
}

bool ZARNConverterUtils::CheckExistingFiles(std::string& problem) {
    const ExportSettings& s = run_.settings;
    if (s.existingFiles != ExistingFiles::Refuse || s.clean || s.incremental.enabled) return true;
    const std::string folder = FormatFolder(s);
    std::vector<FolderEntry> entries;
    if (!fileSystem_.Exists(folder) || !fileSystem_.ListFolder(folder, entries)) return true;
    if (std::all_of(entries.begin(), entries.end(),
                    [](const FolderEntry& e) { return e.name == "." || e.name == ".."; }))
        return true;
    problem = "the output folder " + folder + " already holds files; give -append to add to them, -clean to " +
              "empty it first, or -incremental to go on with an incremental export";
    return false;
}

bool ZARNConverterUtils::MakeOutputFolders(std::string& problem) {
    const std::string& output = run_.settings.output;
    for (std::string level = output; !level.empty() && !fileSystem_.Exists(level) && !fileSystem_.IsLink(level);) {
        createdFolders_.insert(createdFolders_.begin(), level);
        size_t slash = LastSeparatorAt(level);
        level = slash == std::string::npos || slash == 0 ? std::string() : level.substr(0, slash);
    }
    int error = 0;
    if (CreateFolders(fileSystem_, output, error)) return true;
    problem = "output folder cannot be created: " + output + " (" + ErrorNumberText(error) + ")";
    return false;
}

// Takes away again what a refused run made: its state file, the format
// folder, and the folders it created, each folder only while it is empty.
void ZARNConverterUtils::TakeBackOutputFolders() {
    const ExportSettings& s = run_.settings;
    if (stateFileMade_) {
        const std::string path = StatePathOf(s);
        for (const char* suffix : kStateCompanions) {
            if (!fileSystem_.IsLink(path + suffix)) fileSystem_.DeleteFile(path + suffix);
        }
    }
    const std::string folder = FormatFolder(s);
    if (formatFolderMade_ && !fileSystem_.IsLink(folder)) fileSystem_.RemoveFolder(folder);
    for (auto level = createdFolders_.rbegin(); level != createdFolders_.rend(); ++level) {
        if (fileSystem_.IsLink(*level) || !fileSystem_.RemoveFolder(*level)) break;
    }
    createdFolders_.clear();
}

bool ZARNConverterUtils::LockOutputFolder(std::string& problem) {
    run_.outputLock.reset();
    run_.results.outputInUse = false;
    // Lines to a sink or a receiver write no format folder.
    if (run_.settings.LinesElsewhere()) return true;
    // The output folder holds the format folder, which may not exist yet:
    // runs into one output folder take turns. A check takes the lock and
    // gives it back (Admit).
    const std::string& output = run_.settings.output;
    int error = 0;
    int64_t holder = 0;
    run_.outputLock = fileSystem_.LockFolder(output, error, holder);
    if (run_.outputLock) return true;
    if (error == EBUSY) {
        run_.results.outputInUse = true;
        problem = "Output folder " + output + " is in use by another run" +
                  (holder > 0 ? ", process " + std::to_string(holder) : std::string()) + ": nothing exported";
        return false;
    }
    // A file system that keeps no locks: the run goes on without one. A
    // missing output folder is no one's: the run fails where it would write.
    if (error == ENOLCK || error == ENOSYS || error == EOPNOTSUPP || error == ENOENT) return true;
    problem = "Output folder " + output + " cannot be locked for this run (" + ErrorNumberText(error) +
              "): nothing exported";
    return false;
}

bool ZARNConverterUtils::CheckForIncrementalState(std::string& problem) {
    const ExportSettings& s = run_.settings;
    if (s.incremental.enabled || s.clean || s.LinesElsewhere()) return true;
    const std::string folder = FormatFolder(s);
    uint64_t size = 0;
    int code = 0;
    if (!fileSystem_.RegularFileSize(JoinPath(folder, kStateFileName), size, code)) return true;
    problem = "Output folder " + folder +
              " holds the state of an incremental export: only incremental runs with its settings add to it "
              "(-clean starts afresh): nothing exported";
    return false;
}

bool ZARNConverterUtils::OpenExportState(bool take, bool afresh, std::string& problem) {
    const ExportSettings& s = run_.settings;
    const std::string folder = FormatFolder(s);
    const std::string path = StatePathOf(s);
    std::string error;
    if (!take) {
        // No state yet: the run would start one, and export everything.
        if (!fileSystem_.Exists(path) && !fileSystem_.IsLink(path)) return true;
        run_.exportState = ExportState::OpenToRead(fileSystem_, path, error);
    } else {
        if (s.incremental.statePath.empty() && !fileSystem_.IsDirectory(folder)) {
            formatFolderMade_ = !fileSystem_.Exists(folder) && fileSystem_.CreateFolder(folder);
        }
        stateFileMade_ = stateFileMade_ || (!fileSystem_.Exists(path) && !fileSystem_.IsLink(path));
        const std::string& vfs = s.incremental.stateVfs;
        run_.exportState = ExportState::Open(fileSystem_, path, vfs.empty() ? nullptr : vfs.c_str(), error);
    }
    if (!run_.exportState) {
        problem = "cannot open the export state " + path + ": " + error;
        return false;
    }
    if (afresh && !run_.exportState->Reset(error)) {
        problem = "cannot reset the export state " + path + ": " + error;
        run_.exportState.reset();
        return false;
    }
    if (!CheckExportState(path, problem)) {
        run_.exportState.reset();
        return false;
    }
    return true;
}

// The state's settings against the run's, then the output files it records
// against the format folder.
bool ZARNConverterUtils::CheckExportState(const std::string& path, std::string& problem) {
    ExportState& state = *run_.exportState;
    std::string error;
    if (!state.AdoptDatabaseKeys(error) || !state.CheckSettings(RecordedSettings(run_.settings), error)) {
        // Lines sent elsewhere leave no output folder to clean: another state starts afresh.
        const std::string afresh = run_.settings.forward
                                       ? "give another -state FILE to start afresh (every message is sent again)"
                                       : "use -clean to start afresh";
        problem = "the export state " + path + (state.Damaged() ? " is damaged (" : " belongs to other settings (") +
                  error + "); " + afresh;
        return false;
    }
    if (!state.Load(error)) {
        problem = "cannot read the export state " + path + ": " + error;
        return false;
    }
    return CheckRecordedOutputs(problem) && CheckUnrecordedOutputs(problem);
}

// Every output file the state records must hold at least its committed size.
bool ZARNConverterUtils::CheckRecordedOutputs(std::string& problem) {
    const std::string folder = FormatFolder(run_.settings);
    for (const auto& [name, committed] : run_.exportState->outputs()) {
        const std::string file = JoinPath(folder, name);
        uint64_t size = 0;
        int code = 0;
        if (!fileSystem_.RegularFileSize(file, size, code)) {
            problem = "output file " + file + " is unreadable (" + ErrorNumberText(code) +
                      "), but the export state records " + std::to_string(committed) +
                      " bytes in it; use -clean to start afresh";
            return false;
        }
        if (size < committed) {
            problem = "output file " + file + " holds " + std::to_string(size) + " bytes, fewer than the " +
                      std::to_string(committed) + " the export state records; use -clean to start afresh";
            return false;
        }
    }
    return true;
}

bool ZARNConverterUtils::HoldsNoLines(const std::string& path) {
    const ExportSettings& s = run_.settings;
    uint64_t size = 0;
    int code = 0;
    if (!fileSystem_.RegularFileSize(path, size, code)) return false;
    if (size == 0) return true;
    // A compressed file begins with a member of no lines, written before the
    // state records the file: that member, or a start of it, holds no line.
    std::vector<char> empty;
    const int32_t level = s.compressionLevel > 0 ? s.compressionLevel : CompressionDefaultLevel(s.compression);
    if (!EmptyMember(s.compression, level, empty) || size > empty.size()) return false;
    std::unique_ptr<ReadableFile> file = fileSystem_.OpenShared(path, code);
    std::vector<char> bytes(static_cast<size_t>(size));
    return file && file->Read(bytes.data(), bytes.size(), code) == static_cast<int64_t>(size) &&
           std::equal(bytes.begin(), bytes.end(), empty.begin());
}

bool ZARNConverterUtils::CheckUnrecordedOutputs(std::string& problem) {
    const std::string folder = FormatFolder(run_.settings);
    std::vector<FolderEntry> entries;
    if (!fileSystem_.ListFolder(folder, entries)) return true;
    std::vector<std::string> unrecorded;
    for (const FolderEntry& entry : entries) {
        if (!entry.isArchive || entry.isLink || run_.exportState->outputs().count(entry.name) != 0) continue;
        if (IsStateFileName(entry.name)) continue;
        // Made by a run that ended before its first line was committed.
        if (HoldsNoLines(JoinPath(folder, entry.name))) continue;
        unrecorded.push_back(entry.name);
    }
    if (unrecorded.empty()) return true;
    problem = "output folder " + folder + " holds " + std::to_string(unrecorded.size()) +
              " output file(s) that the export state " + StatePathOf(run_.settings) + " does not record (" +
              unrecorded.front() + (unrecorded.size() > 1 ? ", ..." : "") +
              "): written without -incremental or with another state, their lines would be exported twice; "
              "use -clean to start afresh, or another output folder";
    return false;
}

bool ZARNConverterUtils::CutBackOutputFiles(std::string& problem) {
    const std::string folder = FormatFolder(run_.settings);
    for (const auto& [name, committed] : run_.exportState->outputs()) {
        const std::string file = JoinPath(folder, name);
        uint64_t size = 0;
        int code = 0;
        if (!fileSystem_.RegularFileSize(file, size, code) || size <= committed) continue;
        if (!fileSystem_.TruncateFile(file, committed, code)) {
            problem = "cannot cut back output file " + file + " to its committed size (" + ErrorNumberText(code) + ")";
            return false;
        }
        Report(To::Log, "Cut back output file %s from %" PRIu64 " to %" PRIu64 " bytes: lines of an interrupted run",
               file.c_str(), size, committed);
    }
    return true;
}

}  // namespace zarn
