// zarn-docgen: makes the manual pages, the shell completion and the systemd
// units at build time (not installed).
//
//   zarn-docgen man TEMPLATE OUTPUT SOURCE [KEY=VALUE...]
//   zarn-docgen fill TEMPLATE OUTPUT [KEY=VALUE...]
//   zarn-docgen bash PROGRAM OUTPUT SOURCE
//
// SOURCE is "table" (zarn-export's option table) or a file holding a
// program's help text. A template's @OPTIONS@ becomes the option list, and
// every @KEY@ the VALUE given for it.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/docgen.h"

namespace {

using namespace zarn::docgen;

bool ReadFile(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    return !in.bad();
}

bool WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

bool Options(const std::string& source, std::vector<DocOption>& options) {
    if (source == "table") {
        options = ExportOptions();
    } else {
        std::string help;
        if (!ReadFile(source, help)) return false;
        options = ParseHelpOptions(help);
    }
    return !options.empty();
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "zarn-docgen: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::string command = args.empty() ? std::string() : args[0];
    if (command == "bash" && args.size() == 4) {
        std::vector<DocOption> options;
        if (!Options(args[3], options)) return Fail("no options found in " + args[3]);
        if (!WriteFile(args[2], BashCompletion(args[1], options))) return Fail("cannot write " + args[2]);
        return 0;
    }
    if ((command == "man" && args.size() >= 4) || (command == "fill" && args.size() >= 3)) {
        std::map<std::string, std::string> values;
        size_t firstValue = 3;
        if (command == "man") {
            std::vector<DocOption> options;
            if (!Options(args[3], options)) return Fail("no options found in " + args[3]);
            values["OPTIONS"] = ManOptions(options);
            values["OPTIONS"].pop_back();  // the template's line ends it
            firstValue = 4;
        }
        for (size_t i = firstValue; i < args.size(); ++i) {
            size_t equals = args[i].find('=');
            if (equals == std::string::npos) return Fail("expected KEY=VALUE, not '" + args[i] + "'");
            values[args[i].substr(0, equals)] = args[i].substr(equals + 1);
        }
        std::string text, result, error;
        if (!ReadFile(args[1], text)) return Fail("cannot read " + args[1]);
        if (!FillTemplate(text, values, result, error)) return Fail(args[1] + ": " + error);
        if (!WriteFile(args[2], result)) return Fail("cannot write " + args[2]);
        return 0;
    }
    return Fail("usage: zarn-docgen man TEMPLATE OUTPUT SOURCE [KEY=VALUE...] | fill TEMPLATE OUTPUT "
                "[KEY=VALUE...] | bash PROGRAM OUTPUT SOURCE");
}
