// The command line shared by the dialog and the headless exporter: options
// with their values, and the conversion of a picked day into run bounds.
#pragma once

#include <cstdint>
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

// Reads a decimal integer as the C library's atoi does: leading white space,
// one sign, digits up to the first non-digit; no digits give 0.
int32_t ReadDecimal(const std::string& text);

// Converts "YYYYMMDD" (exactly 8 characters, year >= 1970, month 1..12, day
// 1..31) into the local midnight of that day in seconds since 1970; a day
// past the month's end rolls into the next month. False when not accepted.
bool ParseDay(const std::string& text, int64_t& localMidnight);

// The run bounds of a picked instant: the UTC midnight that starts its UTC
// day, and the UTC midnight after it.
int64_t StartBoundOf(int64_t instant);
int64_t EndBoundOf(int64_t instant);

}  // namespace zarn
