// Runs the zarn-export of this build as a separate process through the
// shell, its standard output and error into files of a test's folder.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace zarn::test {

struct ToolOutcome {
    int status = -1;
    std::string out;
    std::string err;
};

inline ToolOutcome RunTool(const TempDir& dir, const std::vector<std::string>& args) {
    auto quoted = [](const std::string& word) { return std::string(1, '\'').append(word).append(1, '\''); };
    std::string command = quoted(std::string(ZARN_BINARY_DIR) + "/zarn-export");
    for (const std::string& a : args) command.append(1, ' ').append(quoted(a));
    command.append(" >").append(quoted(dir.Path("tool.out"))).append(" 2>").append(quoted(dir.Path("tool.err")));
    command.append(" </dev/null");
    const int raw = std::system(command.c_str());
    ToolOutcome o;
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    o.out = ReadFile(dir.Path("tool.out"));
    o.err = ReadFile(dir.Path("tool.err"));
    return o;
}

inline std::string Describe(const ToolOutcome& o) {
    return "exit " + std::to_string(o.status) + "\n" + o.out + "\n" + o.err;
}

}  // namespace zarn::test
