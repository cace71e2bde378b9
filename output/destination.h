// Where the kept lines of one Processing Thread go. The archive export writes
// every line through this one interface and knows nothing of files, pipes or
// what else takes them; the incremental mode talks only to its commit and
// cut-back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace zarn {

// Output files by their name in the format folder -> a size of theirs.
using OutputSizes = std::map<std::string, uint64_t>;

// A destination that has no places to open and nothing to commit or cut back
// (standard output) implements only WriteLine and Close: the rest is always
// open, commits at once and takes nothing back.
class LineDestination {
public:
    virtual ~LineDestination() = default;

    // The lines of the archive at `archivePath` follow; `stem` (its file
    // name before the last underscore) names where they go.
    virtual void BeginArchive(const std::string& /*archivePath*/, const std::string& /*stem*/) {}
    // Whether the archive's lines have a place yet. Until they do, the first
    // line kept opens one with Open.
    virtual bool IsOpen() const { return true; }
    // Opens the place for the archive's lines, named after the message
    // source of the first line kept. `opened` gets the name and size of an
    // output file the lines now go into. False when it cannot be opened (the
    // reason is reported already).
    virtual bool Open(const char* /*host*/, const char* /*appName*/, OutputSizes& /*opened*/) { return true; }
    // Appends one line (a line feed follows it). False when lines written
    // since the last commit were lost on the way (reported already): what
    // was written since then can no longer be committed.
    virtual bool WriteLine(const char* line, size_t length) = 0;

    // The lines that follow belong to a new Nugget File.
    virtual void BeginNuggetFile() {}
    // Takes the lines of the current Nugget File out again.
    virtual void CutBackNuggetFile() {}
    // Makes every line written so far durable; `sizes` gets the size to
    // record for each output file written since the last commit. False when
    // lines were lost (reported already).
    virtual bool Commit(OutputSizes& /*sizes*/) { return true; }
    // The oldest commit that Commit began and that is not recorded yet was
    // recorded: cut-backs go back to here.
    virtual void Committed() {}
    // How long the lines of a commit must have stood acknowledged, on a
    // connection that has not broken since, before the Nugget Files they
    // hold are recorded; until then they stay to be sent again. Zero (output
    // files): recorded at once, each commit followed by its Committed.
    virtual std::chrono::milliseconds RecordDelay() const { return std::chrono::milliseconds(0); }
    // How many lines the destination refused so far because it cannot carry
    // them (each reported already): a Nugget File with one of them is not
    // whole where it went.
    virtual uint64_t RefusedLines() const { return 0; }
    // Changes whenever lines acknowledged before had to be sent again.
    virtual uint64_t Generation() const { return 0; }
    // Takes out every line written since the last commit.
    virtual void CutBack() {}

    // The archive's lines end.
    virtual void EndArchive() {}
    // The thread's lines end.
    virtual void Close() = 0;
};

// What a destination reports to the thread it works for.
class DestinationEvents {
public:
    virtual ~DestinationEvents() = default;
    // An error line of the run log (the text without the thread's prefix).
    virtual void DestinationError(const char* text) = 0;
    // A plain line of the run log.
    virtual void DestinationNote(const char* text) = 0;
    // The destination can take no more lines: the run stops.
    virtual void DestinationStopsRun() = 0;
    // Whether the run is stopping, so that waits and retries end early.
    virtual bool RunStopping() const = 0;
};

// Takes the kept lines instead of the output files. Called by several
// Processing Threads at once, each time with whole lines or with one whole
// compressed member of whole lines, so that what the threads hand over never
// mixes.
class LineSink {
public:
    virtual ~LineSink() = default;
    // False once the lines can go nowhere; the caller then drops the rest.
    virtual bool Write(const char* data, size_t length) = 0;
    // One compressed member that holds `lines` lines, taken as Write takes
    // lines. (Its bytes are no lines to count.)
    virtual bool WriteMember(const char* data, size_t length, uint64_t /*lines*/) { return Write(data, length); }
};

}  // namespace zarn
