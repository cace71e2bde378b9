/*
 * Derives from an ExportSettings value everything a run needs beyond its fields: the normalised
 * copy it works with, where compression runs, the format folder and state path, what an
 * incremental state records, and the run log's settings block. Each function only reads its
 * argument and returns a new value, so they can be called in any order. RecordedSettings and
 * SettingsBlockLines both write booleans through TrueFalse, so the two texts agree.
 */
#include "engine/exportsettings.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "engine/databasekey.h"
#include "output/regexfilter.h"
#include "platform/civiltime.h"
#include "platform/filesystem.h"
#include "platform/process.h"

namespace zarn {

namespace {

const char* TrueFalse(bool value) { return value ? "TRUE" : "FALSE"; }

// The devices chosen, by their keys, sorted and each once; kUnsetSetting for all.
std::string DeviceKeysText(const std::vector<std::string>& devices) {
    std::vector<std::string> keys;
    // Each device becomes its key, and sorting then dropping repeats makes the text the same
    // whatever order the devices came in and however often one was named, so a recorded value
    // still matches.
    for (const std::string& device : devices) keys.push_back(DeviceKeyOf(device));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    // No devices means every device below input; as kUnsetSetting it is left out when
    // CheckSettings records a new state.
    if (keys.empty()) return kUnsetSetting;
    std::string list;
    for (const std::string& key : keys) list += (list.empty() ? "" : ",") + key;
    return list;
}

}  // namespace

ExportSettings Normalised(const ExportSettings& settings) {
    ExportSettings run = settings;
    // A negative bound becomes 0, which means no bound: a utcStart of -5 runs unbounded, just as 0
    // does.
    run.utcStart = std::max<int64_t>(settings.utcStart, 0);
    run.utcEnd = std::max<int64_t>(settings.utcEnd, 0);
    std::string ignored;
    // An expression CheckRegex rejects is dropped, so the run goes unfiltered instead of failing;
    // the error text is discarded.
    if (!settings.regexFilter.empty() && !CheckRegex(settings.regexFilter, ignored)) run.regexFilter.clear();
    // Callers pass 1..64; anything below runs one thread rather than none.
    run.threads = std::clamp(settings.threads, 1, kMaxThreads);
    return run;
}

bool CompressesBeside(const ExportSettings& settings) {
    switch (settings.compressionPlace) {
        case CompressionPlace::ProcessingThread: return false;
        case CompressionPlace::Beside: return true;
        default: break;
    }
    // Only Auto reaches here: with 4 threads and 8 usable processors the blocks go beside (true),
    // and with 8 and 8 they stay on the Processing Thread.
    return settings.threads < UsableProcessors();
}

std::string FormatFolder(const ExportSettings& settings) { return FormatFolderOf(settings.output, settings.format); }

std::string StatePathOf(const ExportSettings& settings) {
    // An empty statePath falls back to kStateFileName joined to the format folder.
    return settings.incremental.statePath.empty() ? JoinPath(FormatFolder(settings), kStateFileName)
                                                  : settings.incremental.statePath;
}

std::string ForwardDestinationText(const ExportSettings& settings) {
    if (!settings.forward) return std::string();
    return settings.forward->url + " framing=" + FramingName(settings.forward->framing) +
           (settings.messageIds ? " ids=TRUE" : " ids=FALSE");
}

std::vector<std::pair<std::string, std::string>> RecordedSettings(const ExportSettings& s) {
    const MessageWindow& window = s.window;
    // This order is the comparison order, so CheckSettings reports the first differing setting in
    // it.
    std::vector<std::pair<std::string, std::string>> recorded = {
        {"format", FormatTag(s.format)},
        {"regexFilter", s.regexFilter},
        {"exclude", TrueFalse(s.exclude)},
        {"utcStart", std::to_string(s.utcStart)},
        {"utcEnd", std::to_string(s.utcEnd)},
        {"limit", TrueFalse(s.limit)},
        // Recorded only when on, so that states from before it stay valid.
        {"compression", s.compression == Compression::None ? kUnsetSetting : CompressionName(s.compression)},
        {kKeysSetting, kDatabaseKeys},
    };
    // Lines sent elsewhere: where they went.
    if (s.forward) recorded.emplace_back("destination", ForwardDestinationText(s));
    // since, until, devices and shard are kUnsetSetting when off, and CheckSettings does not
    // record such values, so a state made before they existed still matches a run without them.
    recorded.emplace_back("since", window.HasStart() ? IsoUtcText(window.startMs) : kUnsetSetting);
    recorded.emplace_back("until", window.HasEnd() ? IsoUtcText(window.endMs) : kUnsetSetting);
    recorded.emplace_back("devices", DeviceKeysText(s.devices));
    recorded.emplace_back("shard", s.shard.enabled ? s.shard.Text() : std::string(kUnsetSetting));
    return recorded;
}

std::vector<std::string> SettingsBlockLines(const ExportSettings& s) {
    // 32 bytes hold any int64 in decimal (at most 20 characters with the sign) plus the
    // terminator.
    char number[32];
    std::vector<std::string> lines = {
        "input=" + s.input,
        "devices=" + std::to_string(static_cast<int32_t>(s.devices.size())),
        "output=" + s.output,
        std::string("format=") + FormatTag(s.format),
    };
    std::snprintf(number, sizeof number, "%" PRId64, s.utcStart);
    lines.push_back(std::string("utcStart=") + number);
    std::snprintf(number, sizeof number, "%" PRId64, s.utcEnd);
    lines.push_back(std::string("utcEnd=") + number);
    lines.push_back("regexFilter=" + s.regexFilter);
    lines.push_back(std::string("exclude=") + TrueFalse(s.exclude));
    lines.push_back("threads=" + std::to_string(s.threads));
    lines.push_back(std::string("clean=") + TrueFalse(s.clean));
    lines.push_back(std::string("limit=") + TrueFalse(s.limit));
    // From here, each line appears only when its setting is on.
    if (s.compression != Compression::None) lines.push_back(CompressionSettingLine(s.compression, s.compressionLevel));
    if (s.forward) lines.push_back("forward=" + ForwardDestinationText(s));
    if (s.window.HasStart()) lines.push_back("since=" + IsoUtcText(s.window.startMs));
    if (s.window.HasEnd()) lines.push_back("until=" + IsoUtcText(s.window.endMs));
    if (s.existingFiles == ExistingFiles::Append) lines.push_back("append=TRUE");
    if (s.lineSink != nullptr) lines.push_back("lines=STANDARD OUTPUT");
    if (s.shard.enabled) lines.push_back("shard=" + s.shard.Text());
    if (s.incremental.enabled) {
        lines.push_back("incremental=TRUE");
        // The path as StatePathOf derives it, so the default shows the file in the format folder.
        lines.push_back("state=" + StatePathOf(s));
    }
    return lines;
}

}  // namespace zarn
