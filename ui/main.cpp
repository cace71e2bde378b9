// ZARNExportUtility: the export dialog. Command-line options fill it, may
// start the export and close the program afterwards.
#include <cstdio>
#include <string>
#include <vector>

#include <QApplication>

#include "platform/process.h"
#include "ui/zarnexportutilityapp.h"

int main(int argc, char** argv) {
    zarn::PrepareProcess();
    std::vector<std::string> arguments(argv, argv + argc);
    if (zarn::PrintConsoleText(arguments)) return 0;
    if (!zarn::HasUsableDisplay()) {
        std::fprintf(stderr, "%s\n", zarn::kNoDisplayMessage);
        return 2;
    }
    // Qt sees only the program's name: its own options (-style, -platform,
    // -reverse ...) are unrecognised options of this program, and ignored.
    int qtArgc = argc > 0 ? 1 : 0;
    char* qtArgv[] = {argc > 0 ? argv[0] : nullptr, nullptr};
    QApplication application(qtArgc, qtArgv);
    zarn::theApp.InitInstance(arguments);
    return 0;
}
