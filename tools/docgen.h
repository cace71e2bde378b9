// Manual pages and shell completion, made at build time from the option
// table of zarn-export and from the help texts of the other programs, so
// that what `man` and the shell show cannot drift from what -help says.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zarn::docgen {

// What a shell offers for an option's value.
enum class ValueCompletion { None, File, Folder };

struct DocOption {
    std::vector<std::string> names;  // with their dashes, the main name first
    std::string valueName;           // empty for a switch
    std::string help;                // one paragraph, without line breaks
    ValueCompletion completion = ValueCompletion::None;
    bool repeatable = false;
};

// zarn-export's option table, each option under its single-dash names.
std::vector<DocOption> ExportOptions();

// The options of a help text: lines that start (after blanks) with a dash and
// a letter or dash, "-name", "-name VALUE" or "--name VALUE" followed by two
// blanks or a tab and the description; deeper-indented lines after one
// continue it. Everything else (headings, blank lines) ends an option.
std::vector<DocOption> ParseHelpOptions(const std::string& helpText);

// Text for roff: backslashes escaped, a dash that starts an option word made
// a minus sign, a leading dot or quote defused.
std::string RoffText(const std::string& text);

// ".TP" entries of the options, in their order.
std::string ManOptions(const std::vector<DocOption>& options);

// Replaces every @KEY@ of `values`; false with `error` set when a @WORD@ of
// capitals is left that no value fills (a misspelt placeholder).
bool FillTemplate(const std::string& text, const std::map<std::string, std::string>& values, std::string& result,
                  std::string& error);

// A bash completion script for `program`: option names (both dash forms),
// folder and file names for the options that take paths.
std::string BashCompletion(const std::string& program, const std::vector<DocOption>& options);

}  // namespace zarn::docgen
