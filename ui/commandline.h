// The dialog's command line: options with their values, read as the dialog
// always has (no table, no refusals). Its day and number texts are in
// platform/civiltime.h.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zarn {

class CommandLineOptions {
public:
    // Builds the map from the process's arguments (the first, the program, is
    // skipped); returns the number of distinct options.
    int ParseCommandLine(int argc, const char* const* argv);
    bool HasOption(const std::string& name) const;
    // The first value of the option; empty when absent or without value.
    std::string GetOptionValue(const std::string& name) const;
    // Every value of the option, in order.
    std::vector<std::string> GetOptionValues(const std::string& name) const;
    // The values of every occurrence of a repeatable option, in order.
    std::vector<std::string> GetRepeatedValues(const std::string& name) const;

    // An option token: at least 2 characters, a leading '-', and a second
    // character that is not a decimal digit ("-5" is a value).
    static bool IsOptionToken(const char* argument);

private:
    std::map<std::string, std::vector<std::string>> options_;
    std::map<std::string, std::vector<std::string>> repeated_;
};

}  // namespace zarn
