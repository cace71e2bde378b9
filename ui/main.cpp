// ZARNExportUtility: the export dialog. Command-line options fill it, may
// start the export and close the program afterwards.
#include <string>
#include <vector>

#include <QApplication>

#include "platform/process.h"
#include "ui/zarnexportutilityapp.h"

int main(int argc, char** argv) {
    zarn::PrepareProcess();
    // Copied first: QApplication takes the options it knows out of argv.
    std::vector<std::string> arguments(argv, argv + argc);
    if (zarn::PrintConsoleText(arguments)) return 0;
    QApplication application(argc, argv);
    zarn::theApp.InitInstance(arguments);
    return 0;
}
