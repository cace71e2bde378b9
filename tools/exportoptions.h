// zarn-export's own command line: a table of options read strictly (unknown
// options, stray words and missing values are refused with a suggestion),
// and the values it takes that the dialog's command line does not.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/databasekey.h"
#include "platform/civiltime.h"

namespace zarn::exporter {

enum class ArgKind { Flag, Value, Repeated };

struct OptionSpec {
    const char* name;     // without dashes
    ArgKind kind;
    const char* valueName;  // for the help text; null for a flag
    const char* help;
    const char* needs = nullptr;      // an option that must be given too
    const char* excludes = nullptr;   // an option that must not be given too
    const char* aliases = nullptr;    // other names, separated by blanks
};

// Every option of zarn-export, in the order of the help text.
const std::vector<OptionSpec>& OptionTable();

struct ParsedOptions {
    bool Has(const std::string& name) const { return given.count(name) != 0; }
    std::string Value(const std::string& name) const;
    std::vector<std::string> Values(const std::string& name) const;
    std::map<std::string, std::vector<std::string>> given;  // name -> values (empty for flags)
};

enum class ParseResult { Run, Help, Version, Error };

// Reads the arguments after the program name. Help wins over version, and
// both over any error. On Error, `error` is one line naming the argument.
ParseResult ParseExportCommandLine(const std::vector<std::string>& args, ParsedOptions& options, std::string& error);

// The closest option to an unknown name ("-sylog" -> "-syslog"), or empty.
std::string SuggestOption(const std::string& unknown);

// The option list of the help text, one or two lines per option.
std::string OptionHelp();

// The time texts and shards live below, beside the calendar and the database
// keys; the names stay usable here.
using zarn::IsoUtcText;
using zarn::kMaxShards;
using zarn::ParseIsoTime;
using zarn::ParseShard;
using zarn::ShardOf;

}  // namespace zarn::exporter
