/*
 * Builds Nugget File and archive bytes through the sample writers, puts them on disk, and reads
 * folders back into maps keyed by relative name. RunExportInto drives one engine export into an
 * output folder, then gathers the newest run log, the files under the chosen format folder and the
 * engine's error flag and message counts.
 */
#include "support/datafolder.h"

#include <filesystem>

#include "support/tempdir.h"
#include "tools/archivewriter.h"

namespace zarn::test {

namespace fs = std::filesystem;

std::string MakeNugget(const NuggetSpec& spec) {
    sample::NuggetHeaderValues values;
    values.version = spec.version;
    values.fileTime = spec.fileTime;
    values.appName = spec.appName;
    if (spec.invalidHeader) values.seventhValue = 0;
    std::vector<std::string> records;
    for (size_t i = 0; i < spec.messages.size(); ++i) {
        // Messages are spaced one second apart: with the default firstTimeMs, message 2 gets
        // 1588769755123.
        records.push_back(sample::MakeRecord(spec.version, spec.firstTimeMs + i * 1000, spec.pri, spec.messages[i]));
    }
    return sample::BuildNuggetFile(values, sample::TextHeaderWithHost(spec.host), records);
}

std::string MakeArchive(const std::vector<std::string>& nuggets, bool deflate) {
    sample::ArchiveWriter writer;
    int i = 0;
    for (const std::string& nugget : nuggets) {
        // Members are named nugget0.nug, nugget1.nug and so on, in the order given, all with the
        // same compression.
        writer.AddMember("nugget" + std::to_string(i++) + ".nug", nugget,
                         deflate ? sample::Compression::Deflated : sample::Compression::Stored);
    }
    return writer.Build();
}

void PutFile(const std::string& path, const std::string& bytes) {
    // The throwing overload is used, so a folder that cannot be created ends the test with an
    // exception.
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, bytes);
}

std::vector<std::string> Messages(const std::string& prefix, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(prefix + " " + std::to_string(i));
    return out;
}

std::map<std::string, std::string> ReadTree(const std::string& folder) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    // With the error_code overloads a missing folder gives an end iterator at once, so the result
    // is an empty map rather than an exception.
    for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // Keys are relative to `folder`, e.g. "sub/a.txt"; folders themselves get no entry.
        if (it->is_regular_file()) files[fs::relative(it->path(), folder).string()] = ReadFile(it->path().string());
    }
    return files;
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // "a\nb\n" gives "a" and "b", "a\n\nb" keeps the empty middle line, and empty text gives no
    // lines.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> LogTexts(const std::string& log) {
    std::vector<std::string> texts;
    // Each line is "YYYYMMDDTHH:MM:SS.000Z " and the text.
    for (const std::string& line : SplitLines(log)) texts.push_back(line.size() >= 23 ? line.substr(23) : line);
    return texts;
}

ExportResult RunExportInto(ZARNConverterUtils& engine, const std::string& input, const std::string& output,
                           const ExportSettings& s) {
    ExportResult result;
    std::map<std::string, std::string> before;
    for (const auto& entry : fs::directory_iterator(output)) before[entry.path().string()] = "";
    result.ran = engine.RunExport(input, s.devices, output, s.format, s.utcStart, s.utcEnd, s.regexFilter, s.exclude,
                                  s.threads, s.clean, s.limit);
    for (const auto& entry : fs::directory_iterator(output)) {
        std::string name = entry.path().filename().string();
        // An rfind at position 0 is a prefix test: only files whose names start with the run-log
        // prefix are considered.
        if (entry.is_regular_file() && name.rfind("ZARNExportUtility-", 0) == 0) {
            // The newest run log is the one with the highest stamp.
            if (entry.path().string() > result.logPath) result.logPath = entry.path().string();
        }
    }
    if (!result.logPath.empty()) result.log = ReadFile(result.logPath);
    // A format outside 0..2 falls back to the folder name at index 0.
    std::string formatFolder = JoinPath(output, kFormatFolderNames[s.format >= 0 && s.format <= 2 ? s.format : 0]);
    if (fs::is_directory(formatFolder)) result.files = ReadTree(formatFolder);
    // These are read after RunExport, so they hold the counts of this run.
    result.errors = engine.errorsOccurred;
    result.totalMessages = engine.results().totalMessages;
    result.matchingMessages = engine.results().matchingMessages;
    return result;
}

}  // namespace zarn::test
