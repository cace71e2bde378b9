// zarn-render-states OUTDIR: drives the real dialog headless through its
// states on a small generated data folder and saves a picture of each, once
// per screen: 1366x768, 1920x1080, 1920x1080 at 150%, and two on which the
// window shrinks its font to fit: 1024x768, and 1920x1080 at 200%. Each
// screen's folder also gets geometry.txt, the controls' rectangles as laid out.
#include <cstdio>
#include <string>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>

#include "platform/process.h"
#include "tools/samplegen.h"
#include "ui/controlgeometry.h"
#include "ui/zarnexportutilityapp.h"
#include "ui/zarnexportutilitydlg.h"

namespace {

// One offscreen screen: its name (also the name of its output subfolder), its size in pixels and
// its logical DPI.
struct ScreenSpec {
    const char* name;
    int width;
    int height;
    int dpi;  // 144: Qt scales by 150%, as under X with that resolution
};
// WriteScreenConfig places these left to right in this order, and main renders them in the same
// order.
const ScreenSpec kScreens[] = {
    {"1366x768", 1366, 768, 96},
    {"1920x1080", 1920, 1080, 96},
    {"1920x1080-150", 1920, 1080, 144},
    {"1024x768", 1024, 768, 96},
    {"1920x1080-200", 1920, 1080, 192},
};

// The current screen's picture folder, set by main before each RenderStates call.
QString gOutDir;
// The dialog being rendered, for DispatchAndRender; set only while RenderStates runs.
zarn::CZARNExportUtilityDlg* gDialog = nullptr;
// Set once the running picture is saved, so it is taken once per screen; RenderStates checks it
// after the run.
bool gRunShown = false;

bool Save(QWidget* widget, const char* name) {
    // Pending events are processed first, so layout and repaints settle before grab() renders the
    // widget.
    QCoreApplication::processEvents();
    QString path = QDir(gOutDir).filePath(QString::fromLatin1(name));
    bool saved = widget->grab().save(path);
    std::printf("%s %s\n", saved ? "wrote" : "could not write", path.toLocal8Bit().constData());
    return saved;
}

// The run's event dispatch: once the preview shows lines, take the picture.
void DispatchAndRender() {
    // Lets the dialog handle its events, as the run's own loop would.
    QCoreApplication::processEvents();
    auto* preview = gDialog->findChild<QPlainTextEdit*>(QStringLiteral("previewWindow"));
    // More than 100 blocks means over a hundred preview lines; a failed save leaves gRunShown
    // false, so the next dispatch tries again.
    if (!gRunShown && preview->document()->blockCount() > 100) {
        gRunShown = Save(gDialog, "5-running-with-preview.png");
    }
}

// The offscreen platform's screens, side by side.
bool WriteScreenConfig(const QString& path) {
    // Builds one JSON object per screen; x adds up the widths, so the second screen starts at 1366
    // and the third at 3286.
    QString screens;
    int x = 0;
    for (const ScreenSpec& spec : kScreens) {
        if (!screens.isEmpty()) screens += QLatin1Char(',');
        screens += QStringLiteral("{\"name\":\"%1\",\"x\":%2,\"y\":0,\"width\":%3,\"height\":%4,\"logicalDpi\":%5}")
                       .arg(QLatin1String(spec.name))
                       .arg(x)
                       .arg(spec.width)
                       .arg(spec.height)
                       .arg(spec.dpi);
        x += spec.width;
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    // Succeeds only when some bytes were written.
    return file.write(QStringLiteral("{\"screens\":[%1]}").arg(screens).toUtf8()) > 0;
}

// Describes the dialog as it is laid out now and writes geometry.txt into the current screen's
// folder.
bool WriteGeometry(QWidget* window) {
    QString path = QDir(gOutDir).filePath(QStringLiteral("geometry.txt"));
    QFile file(path);
    bool written = file.open(QIODevice::WriteOnly) &&
                   file.write(QByteArray::fromStdString(zarn::FormatWindow(zarn::DescribeWindow(window)))) > 0;
    std::printf("%s %s\n", written ? "wrote" : "could not write", path.toLocal8Bit().constData());
    return written;
}

// The states of the dialog on one screen, with a run that exports `data`
// into `out`.
bool RenderStates(QScreen* screen, const std::string& data, const std::string& out) {
    // The dialog lives on the stack; theApp.mainWindow points at it so the static callbacks reach
    // it, and both pointers are cleared before it is destroyed.
    zarn::CZARNExportUtilityDlg dlg;
    gDialog = &dlg;
    gRunShown = false;
    zarn::theApp.mainWindow = &dlg;
    // Every question is answered No, so no message box waits for a user.
    dlg.messageBox = [](const QString&, QMessageBox::StandardButtons) { return QMessageBox::No; };
    // As it opens there: sized for the screen and centred on it.
    dlg.setScreen(screen);
    dlg.FitToScreen(screen);
    dlg.move(screen->availableGeometry().center() - QPoint(dlg.width() / 2, dlg.height() / 2));
    dlg.OnInitDialog();
    dlg.show();
    // ok collects each step's result with &=, so one failure fails the screen while the remaining
    // pictures are still taken.
    bool ok = Save(&dlg, "1-no-data-folder.png");
    ok &= WriteGeometry(&dlg);

    dlg.findChild<QLineEdit*>(QStringLiteral("dataFolderEdit"))->setText(QString::fromStdString(data));
    ok &= Save(&dlg, "2-criteria-incomplete.png");

    auto* regex = dlg.findChild<QPlainTextEdit*>(QStringLiteral("regexEdit"));
    auto* threads = dlg.findChild<QLineEdit*>(QStringLiteral("threadsEdit"));
    regex->setPlainText(QStringLiteral("(unclosed"));
    // Setting the text in code moves no focus, so the kill-focus handlers are called directly, as
    // when the user leaves each field.
    dlg.OnEnKillfocusRegex();
    threads->setText(QStringLiteral("99"));
    dlg.OnEnKillfocusThreads();
    ok &= Save(&dlg, "3-invalid-entries.png");

    regex->setPlainText(QStringLiteral("login|logout"));
    dlg.OnEnKillfocusRegex();
    threads->setText(QStringLiteral("2"));
    dlg.OnEnKillfocusThreads();
    dlg.findChild<QLineEdit*>(QStringLiteral("outputFolderEdit"))->setText(QString::fromStdString(out));
    dlg.findChild<QCheckBox*>(QStringLiteral("previewCheck"))->setChecked(true);
    ok &= Save(&dlg, "4-ready.png");

    // Installed before the click: the run calls it from its progress loop, which is where the
    // running picture is taken.
    dlg.Engine().dispatchCallback = DispatchAndRender;
    // click() returns only when the run is over, because the export runs inside this call.
    dlg.findChild<QPushButton*>(QStringLiteral("exportButton"))->click();
    if (!gRunShown) {
        std::fprintf(stderr, "zarn-render-states: the run ended before its preview filled\n");
        ok = false;
    }
    ok &= Save(&dlg, "6-after-run.png");

    // The About box runs a modal loop, so its picture is taken from a zero-delay timer that fires
    // inside that loop; closing the box lets OnSysCommand return.
    QTimer::singleShot(0, [&ok]() {
        QWidget* about = QApplication::activeModalWidget();
        if (about == nullptr) {
            ok = false;
            return;
        }
        ok &= Save(about, "7-about.png");
        about->close();
    });
    dlg.OnSysCommand(zarn::kAboutCommand);

    zarn::theApp.mainWindow = nullptr;
    gDialog = nullptr;
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    zarn::PrepareProcess();
    if (argc != 2) {
        std::fprintf(stderr, "Usage: zarn-render-states OUTDIR\n");
        return 2;
    }
    // The temporary folder holds the screen configuration, the sample data and the export outputs,
    // and is removed when work goes out of scope.
    QTemporaryDir work;
    const QString config = QDir(work.path()).filePath(QStringLiteral("screens.json"));
    if (!work.isValid() || !WriteScreenConfig(config)) {
        std::fprintf(stderr, "zarn-render-states: cannot write the screen configuration\n");
        return 1;
    }
    // Always these screens, whatever display the caller has.
    qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + QFile::encodeName(config));
    // Qt sees only the program's name, not OUTDIR.
    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    QApplication::setApplicationName(QStringLiteral("ZARNExportUtility"));
    const QString outDir = QString::fromLocal8Bit(argv[1]);

    std::string data = QDir(work.path()).filePath(QStringLiteral("data")).toStdString();
    // A small data folder generated with fixed options, seed included.
    zarn::sample::SampleOptions options;
    options.out = data;
    options.devices = 9;
    options.archives = 3;
    options.nuggets = 4;
    options.messages = 800;
    options.start = "20240101";
    options.days = 10;
    options.seed = 3;
    zarn::sample::SampleReport report;
    std::string error;
    if (!zarn::sample::GenerateSampleDatabase(options, report, error)) {
        std::fprintf(stderr, "zarn-render-states: %s\n", error.c_str());
        return 1;
    }

    bool ok = true;
    for (const ScreenSpec& spec : kScreens) {
        QScreen* screen = nullptr;
        // The screen is matched by the name given in the configuration; if it is missing, only
        // that screen fails.
        for (QScreen* candidate : QGuiApplication::screens()) {
            if (candidate->name() == QLatin1String(spec.name)) screen = candidate;
        }
        gOutDir = QDir(outDir).filePath(QLatin1String(spec.name));
        // Each screen exports into its own folder.
        std::string out = QDir(work.path()).filePath(QStringLiteral("out-%1").arg(QLatin1String(spec.name))).toStdString();
        if (screen == nullptr || !QDir().mkpath(gOutDir) || !QDir().mkpath(QString::fromStdString(out))) {
            std::fprintf(stderr, "zarn-render-states: cannot prepare screen %s\n", spec.name);
            ok = false;
            continue;
        }
        ok &= RenderStates(screen, data, out);
    }
    return ok ? 0 : 1;
}
