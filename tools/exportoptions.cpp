/*
 * Holds zarn-export's option table and reads command lines against it. ParseExportCommandLine
 * looks each argument up in OptionTable through Find, by name or blank-separated alias, and
 * gathers values into ParsedOptions::given. It then checks each row's needs and excludes pair. An
 * unknown name gets a hint from SuggestOption, which tries letter case, a unique prefix, a unique
 * part and then edit distance. OptionHelp renders the same table as the help text's option list;
 * the table is a function-local static, so the pointers Find returns stay valid for the whole run.
 */
#include "tools/exportoptions.h"

#include <algorithm>
#include <cctype>

namespace zarn::exporter {

namespace {

// One-letter kinds keep each table row's kind short.
constexpr ArgKind F = ArgKind::Flag;
constexpr ArgKind V = ArgKind::Value;
constexpr ArgKind R = ArgKind::Repeated;

// std::tolower must get an unsigned char value; passing a negative plain char would be undefined,
// hence the cast.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Splits on single spaces only: runs of blanks give no empty words, and null gives none at all,
// e.g. "h ?" -> {"h", "?"}.
std::vector<std::string> Words(const char* text) {
    std::vector<std::string> words;
    if (text == nullptr) return words;
    std::string word;
    for (const char* p = text;; ++p) {
        if (*p == ' ' || *p == '\0') {
            if (!word.empty()) words.push_back(word);
            word.clear();
            if (*p == '\0') break;
        } else {
            word.push_back(*p);
        }
    }
    return words;
}

// Exact, case-sensitive match on the main name, then on each alias; the first matching row wins.
// The aliases are split again on every call.
const OptionSpec* Find(const std::string& name) {
    for (const OptionSpec& spec : OptionTable()) {
        if (name == spec.name) return &spec;
        for (const std::string& alias : Words(spec.aliases)) {
            if (name == alias) return &spec;
        }
    }
    return nullptr;
}

// Levenshtein distance kept in one row: `diagonal` carries the previous row's value at j-1 before
// it is overwritten. Example: "sylog" to "syslog" is 1, one inserted 's'.
size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

// Rows are positional: name, kind, valueName, help, then optional needs, excludes and aliases. For
// example, "forward" excludes "output", "key" needs "cert", and "help" has the aliases "h ?".
const std::vector<OptionSpec>& OptionTable() {
    // One row per option; a new option needs only its row (and its use).
    static const std::vector<OptionSpec> table = {
        {"input", V, "DATA", "ZARN data folder (hivedir), or a sub-folder down to a\ndevice folder"},
        {"output", V, "OUT",
         "output folder (created when missing): files go into its\n"
         "format's sub-folder, the run log into it; \"-\" writes the\n"
         "lines to standard output, the run log to the -log folder"},
        {"forward", V, "URL",
         "send the kept lines to a syslog receiver instead of files:\n"
         "tcp://HOST:PORT, or tls://HOST[:PORT] (port 6514 by\n"
         "default); the run log goes to the -log folder", nullptr, "output"},
        {"framing", V, "octet|lf", "-forward framing: octet counting (default) or line feeds", "forward"},
        {"ca", V, "FILE", "CA certificates (PEM) that the receiver's certificate must\n"
                          "chain to, or a folder of them named by their hashes\n"
                          "(default: the system's store)", "forward"},
        {"cert", V, "FILE", "client certificate (PEM) for receivers that ask for one", "forward"},
        {"key", V, "FILE", "the client certificate's key (PEM; default: in -cert)", "cert"},
        {"forward-id", F, nullptr, "add a message id (archive, offset, record) to each\n"
                                   "RFC 5424 line sent, so that a receiver can drop repeats", "forward"},
        {"forward-timeout", V, "SECONDS", "longest wait for the receiver to connect, shake hands or\n"
                                          "take lines (default 30)", "forward"},
        {"simple", F, nullptr, "simple syslog-like lines, for reading"},
        {"tidebridge", F, nullptr, "tidebridge lines, for importing (default)"},
        {"syslog", F, nullptr, "RFC 5424 syslog lines (wins over -tidebridge, which wins\nover -simple)"},
        {"threads", V, "N", "processing threads, 1 to 64 (default 8)"},
        {"starttime", V, "DAY", "first day to export, YYYYMMDD, local calendar day (whole\nNugget Files by their file time)"},
        {"endtime", V, "DAY", "last day to export, YYYYMMDD, local calendar day"},
        {"since", V, "TIME", "keep messages from this ISO 8601 time on: 2024-01-06,\n"
                             "2024-01-06T09:00, 2024-01-06T09:00:00.250Z, ...+01:00;\n"
                             "without a zone, local time"},
        {"until", V, "TIME", "keep messages before this ISO 8601 time (exclusive)"},
        {"regex", V, "EXPR", "keep only messages in which EXPR finds a match (PCRE2,\ncase-insensitive)"},
        {"exclude", F, nullptr, "drop the messages that -regex finds instead", "regex"},
        {"clean", F, nullptr, "empty the format's output folder before starting", nullptr, "append"},
        {"append", F, nullptr, "add to the files already in the format's output folder"},
        {"incremental", F, nullptr, "export only the Nugget Files no earlier incremental run\n"
                                    "exported; an interrupted run is finished by the same\n"
                                    "command", nullptr, "append"},
        {"state", V, "FILE", "keep the incremental state in FILE (default: in the\nformat folder)", "incremental"},
        {"limit", F, nullptr, "split output files before they reach 4 GB (compressed:\nbytes on the disk)"},
        {"compress", V, "METHOD", "compress output files: gzip (.log.gz) or zstd (.log.zst),\n"
                                  "or with -output - standard output; decompressed, they\n"
                                  "hold the same lines"},
        {"compress-level", V, "N", "compression level: gzip 1 to 12 (default 6), zstd 1 to\n19 (default 3)", "compress"},
        {"device", R, "PATH", "export this device folder (repeatable); default: every\ndevice found"},
        {"shard", V, "K/N", "export only the devices of shard K (0 to N-1) of N, by a\nhash of their key (device type/device folder)"},
        {"log", V, "DIR", "folder of the run log (default: the output folder; with\n-output -, the current folder)"},
        {"summary-json", V, "FILE", "write a summary of the run as JSON into FILE (\"-\":\nstandard output)"},
        {"plan", F, nullptr, "print what the run would take and write (devices,\n"
                             "archives, Nugget Files, bytes, times, estimates) instead\n"
                             "of exporting; with -summary-json also as JSON"},
        {"audit", F, nullptr, "-audit SUMMARY.json...: as the first option, check that\n"
                              "the runs of these summaries exported every device,\n"
                              "archive and Nugget File exactly once (exit 0) or not (1)"},
        {"quiet", F, nullptr, "no status texts and no progress; errors only", nullptr, "verbose"},
        {"verbose", F, nullptr, "every status text, also on a terminal"},
        {"export", F, nullptr, "accepted and ignored, so that one command line serves\n"
                               "both programs", nullptr, nullptr, "exit preview"},
        {"version", F, nullptr, "print the version and exit"},
        {"help", F, nullptr, "print this text and exit", nullptr, nullptr, "h ?"},
    };
    return table;
}

// Flags store an empty vector, so this returns "" for a flag, for an absent option and for an
// empty value alike; Has tells them apart.
std::string ParsedOptions::Value(const std::string& name) const {
    auto it = given.find(name);
    return it == given.end() || it->second.empty() ? std::string() : it->second.front();
}

std::vector<std::string> ParsedOptions::Values(const std::string& name) const {
    auto it = given.find(name);
    return it == given.end() ? std::vector<std::string>() : it->second;
}

// Strips every leading dash, lowercases and cuts at '=', so "--Sylog=x" becomes "sylog". A word
// made only of dashes becomes empty and gets no hint.
std::string SuggestOption(const std::string& unknown) {
    std::string name = unknown;
    size_t dashes = name.find_first_not_of('-');
    name = Lower(dashes == std::string::npos ? std::string() : name.substr(dashes));
    size_t equals = name.find('=');
    if (equals != std::string::npos) name.resize(equals);
    if (name.empty()) return "";
    std::vector<std::string> names;
    for (const OptionSpec& spec : OptionTable()) {
        names.push_back(spec.name);
        for (const std::string& alias : Words(spec.aliases)) {
            // One-letter aliases such as "h" and "?" are left out, since they would be a part of
            // nearly any name.
            if (alias.size() > 1) names.push_back(alias);
        }
    }
    // A different letter case, then a unique beginning, then a unique part,
    // then the nearest name within two edits.
    for (const std::string& n : names) {
        // The table names are lowercase, so a match here means only the case or the number of
        // dashes differed: "-SYSLOG" and "---syslog" both give "-syslog".
        if (n == name) return "-" + n;
    }
    // A unique beginning is taken at any length; a unique part is taken only from three letters
    // on. "thr" gives "-threads" and "json" gives "-summary-json". "comp" begins two names, so it
    // falls through to the edit distance.
    for (bool prefix : {true, false}) {
        std::string found;
        int count = 0;
        for (const std::string& n : names) {
            size_t at = n.find(name);
            if (at != std::string::npos && (!prefix || at == 0)) {
                found = n;
                ++count;
            }
        }
        if (count == 1 && (prefix || name.size() >= 3)) return "-" + found;
    }
    std::string best;
    // A start of 3 allows at most two edits. The strict < keeps the first name at a tied distance,
    // and d < n.size() stops a short name from being suggested when every letter would change,
    // e.g. "xy" for "ca".
    size_t bestDistance = 3;
    for (const std::string& n : names) {
        size_t d = EditDistance(name, n);
        if (d < bestDistance && d < n.size()) {
            bestDistance = d;
            best = n;
        }
    }
    return best.empty() ? "" : "-" + best;
}

ParseResult ParseExportCommandLine(const std::vector<std::string>& args, ParsedOptions& options,
                                   std::string& error) {
    options.given.clear();
    error.clear();
    // Only the first failure is kept, but the loop goes on, so a later -help or -version still
    // takes effect.
    auto fail = [&](const std::string& text) {
        if (error.empty()) error = text;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-", a bare "--" or a word without a dash is refused.
        if (arg.size() < 2 || arg[0] != '-' || arg == "--") {
            fail("unexpected argument '" + arg + "' (every value follows its option; see -help)");
            continue;
        }
        // One or two dashes are the same; with three, the name keeps a dash and Find does not know
        // it.
        std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
        std::string inlineValue;
        bool hasInlineValue = false;
        // Only the first '=' splits, so "-regex=a=b" gives the value "a=b".
        size_t equals = name.find('=');
        if (equals != std::string::npos) {
            inlineValue = name.substr(equals + 1);
            name.resize(equals);
            hasInlineValue = true;
        }
        const OptionSpec* spec = Find(name);
        if (spec == nullptr) {
            std::string suggestion = SuggestOption(arg);
            fail("unknown option '" + arg + "'" + (suggestion.empty() ? "" : "; did you mean " + suggestion + "?"));
            continue;
        }
        // Messages show the main name even when an alias was typed: "-h" is reported as "-help".
        const std::string shown = std::string("-") + spec->name;
        // Read before the next line, because operator[] creates the entry and Has is true from
        // then on.
        const bool givenBefore = options.Has(spec->name);
        // For a flag, creating this empty entry is what records it as given.
        std::vector<std::string>& values = options.given[spec->name];
        if (spec->kind == ArgKind::Flag) {
            if (hasInlineValue) {
                fail("option " + shown + " takes no value ('" + arg + "')");
            } else if (givenBefore && std::string(spec->name) != "export") {
                // -export's names are the dialog's own switches, given together
                // in one command line that serves both programs.
                fail("option " + shown + " is given more than once");
            }
            continue;
        }
        std::string value;
        if (hasInlineValue) {
            value = inlineValue;
        } else if (i + 1 < args.size()) {
            // The word after the option is its value, whatever it looks like.
            value = args[++i];
        } else {
            fail("option " + shown + " needs a value (" + spec->valueName + ")");
            continue;
        }
        // Value refuses a second occurrence; Repeated appends each one, so "-device A -device B"
        // keeps both in order.
        if (spec->kind == ArgKind::Value && !values.empty()) {
            fail("option " + shown + " is given more than once");
            continue;
        }
        values.push_back(value);
    }
    if (options.Has("help")) return ParseResult::Help;
    if (options.Has("version")) return ParseResult::Version;
    // Checked in table order after all arguments are read. "-key k" without -cert gives "option
    // -key needs -cert", and "-clean -append" gives an exclusion error.
    for (const OptionSpec& spec : OptionTable()) {
        if (!options.Has(spec.name)) continue;
        if (spec.needs != nullptr && !options.Has(spec.needs))
            fail("option -" + std::string(spec.name) + " needs -" + spec.needs);
        if (spec.excludes != nullptr && options.Has(spec.excludes))
            fail("options -" + std::string(spec.name) + " and -" + spec.excludes + " exclude each other");
    }
    return error.empty() ? ParseResult::Run : ParseResult::Error;
}

// The left column holds the option, its value name and its aliases, e.g. "  -help, -h, -?". The
// help starts at column 22, and each '\n' inside the help continues at that indent.
std::string OptionHelp() {
    std::string text;
    for (const OptionSpec& spec : OptionTable()) {
        std::string left = std::string("  -") + spec.name;
        if (spec.valueName != nullptr) left.append(" ").append(spec.valueName);
        for (const std::string& alias : Words(spec.aliases)) left.append(", -").append(alias);
        std::string help = spec.help;
        std::string indent(22, ' ');
        // A left column of 21 or more characters puts the help on the next line. At 20 the padding
        // is still two blanks, which the help-text reader in docgen needs to separate an option
        // from its description. "  -forward-timeout SECONDS" (26 characters) wraps; "
        // -compress-level N" (19) is padded with 3 blanks.
        if (left.size() >= indent.size() - 1) {
            text += left + "\n" + indent;
        } else {
            text += left + std::string(indent.size() - left.size(), ' ');
        }
        for (char c : help) {
            text.push_back(c);
            if (c == '\n') text += indent;
        }
        text += "\n";
    }
    return text;
}

}  // namespace zarn::exporter
