// ZARNExportUtility: the export dialog. Command-line options fill it, may
// start the export and close the program afterwards.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QApplication>

#include "platform/process.h"
#include "ui/windowsystem.h"
#include "ui/zarnexportutilityapp.h"

namespace {

// Qt's messages while its platform plugin starts: held back, so that a
// plugin that cannot start ends the program with one line of ours.
std::vector<std::string> gStartupMessages;

void StartupMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    std::string line = text.toUtf8().toStdString();
    if (context.category != nullptr && std::string(context.category) != "default")
        line = std::string(context.category) + ": " + line;
    if (type != QtFatalMsg) {
        gStartupMessages.push_back(line);
        return;
    }
    // Qt's own fatal text only says that no plugin could be started; the
    // message before it says which and why.
    std::string why = gStartupMessages.empty() ? line.substr(0, line.find('\n')) : gStartupMessages.back();
    std::fprintf(stderr, "%s\n", zarn::NoDisplayMessage("the window system did not start: " + why).c_str());
    std::fflush(stderr);
    // Qt would abort next, with a core dump.
    std::_Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    zarn::PrepareProcess();
    std::vector<std::string> arguments(argv, argv + argc);
    if (zarn::PrintConsoleText(arguments)) return 0;
    std::string platform;
    std::string problem;
    if (!zarn::ChooseWindowSystem(platform, problem)) {
        std::fprintf(stderr, "%s\n", zarn::NoDisplayMessage(problem).c_str());
        return 2;
    }
    // Qt sees only the program's name and the platform chosen above: its
    // own options (-style, -platform, -reverse ...) given on the command
    // line are unrecognised options of this program, and ignored.
    std::string platformOption = "-platform";
    std::vector<char*> qtArgv{argc > 0 ? argv[0] : nullptr};
    if (!platform.empty()) {
        qtArgv.push_back(platformOption.data());
        qtArgv.push_back(platform.data());
    }
    qtArgv.push_back(nullptr);
    int qtArgc = static_cast<int>(qtArgv.size()) - 1;
    QtMessageHandler previous = qInstallMessageHandler(StartupMessageHandler);
    QApplication application(qtArgc, qtArgv.data());
    qInstallMessageHandler(previous);
    for (const std::string& line : gStartupMessages) std::fprintf(stderr, "%s\n", line.c_str());
    gStartupMessages.clear();
    zarn::theApp.InitInstance(arguments);
    return zarn::theApp.exitStatus;
}
