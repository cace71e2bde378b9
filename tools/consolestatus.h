// What zarn-export shows of a run on standard error: the status texts, or on
// a terminal one line with the share of archive bytes done, messages per
// second and the time left; and how the run is ended early (Ctrl-C or
// SIGTERM, a reader that closed standard output).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "engine/zarnconverterutils.h"
#include "output/standardoutput.h"

namespace zarn::exporter {

enum class Verbosity { Quiet, Normal, Verbose };

// `text` cut to `columns` terminal columns; control characters become '?'.
std::string FitColumns(const std::string& text, size_t columns);

class ConsoleStatus final : public RunObserver {
public:
    // `sink`: the lines' standard output sink, or null.
    ConsoleStatus(ZARNConverterUtils& engine, Verbosity verbosity, StandardOutputSink* sink);

    void OnStatus(const char* text) override;
    void OnProgress(int32_t percent) override;
    void OnDispatch() override;
    // zarn-export says why a run did not start itself.
    void OnRefused(const Admission&) override {}

    // Whether the terminal's progress line is drawn (the archives are then
    // measured first, for progress by bytes).
    bool DrawsProgress() const { return terminal_ && verbosity_ != Verbosity::Quiet; }
    // The run starts: its clock starts.
    void Started();
    // The run has ended: the progress line is drawn a last time and ended.
    void Finished();

    bool abortRequested() const { return abortRequested_; }
    bool pipeClosed() const { return pipeClosed_; }

private:
    int RunningPercent() const;
    void DrawProgressLine(bool final, int percent);
    void MaybeRedraw();

    ZARNConverterUtils& engine_;
    Verbosity verbosity_;
    StandardOutputSink* sink_;
    bool terminal_ = false;
    std::string status_;
    bool abortRequested_ = false;
    bool pipeClosed_ = false;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point lastDraw_;
    bool drawn_ = false;
    int lastPercent_ = 0;
};

}  // namespace zarn::exporter
