// The application object: start-up, the modal dialog, and the end of the
// program. Help and version go to standard output before any window shows.
#pragma once

#include <string>
#include <vector>

namespace zarn {

class CommandLineOptions;
class CZARNExportUtilityDlg;

class CZARNExportUtilityApp {
public:
    // Runs the whole program with the process's arguments (the program
    // first); always false, as the program then ends.
    bool InitInstance(const std::vector<std::string>& arguments);

    // The window that the dialog's plain-function callbacks reach.
    CZARNExportUtilityDlg* mainWindow = nullptr;
    // The program's exit status: 2 when an automatic export was refused.
    int exitStatus = 0;
};

extern CZARNExportUtilityApp theApp;

// The console of the starting process: standard output is already there on
// this platform, so only the streams' error state is cleared.
void AttachParentConsole();
void PrintUsage();
void PrintVersion();
// Help (which wins) or the version: prints it and returns true, as the
// program then ends without its window.
bool PrintConsoleText(const CommandLineOptions& options);
// The same for the process's arguments, before any window system exists,
// so that help and version work where no display is.
bool PrintConsoleText(const std::vector<std::string>& arguments);

}  // namespace zarn
