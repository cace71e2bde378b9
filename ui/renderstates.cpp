// zarn-render-states OUTDIR: drives the real dialog headless through its
// states on a small generated data folder and saves a picture of each.
#include <cstdio>
#include <string>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include "platform/process.h"
#include "tools/samplegen.h"
#include "ui/zarnexportutilityapp.h"
#include "ui/zarnexportutilitydlg.h"

namespace {

QString gOutDir;
zarn::CZARNExportUtilityDlg* gDialog = nullptr;
bool gRunShown = false;

bool Save(QWidget* widget, const char* name) {
    QCoreApplication::processEvents();
    QString path = QDir(gOutDir).filePath(QString::fromLatin1(name));
    bool saved = widget->grab().save(path);
    std::printf("%s %s\n", saved ? "wrote" : "could not write", path.toLocal8Bit().constData());
    return saved;
}

// The run's event dispatch: once the preview shows lines, take the picture.
void DispatchAndRender() {
    QCoreApplication::processEvents();
    auto* preview = gDialog->findChild<QPlainTextEdit*>(QStringLiteral("previewWindow"));
    if (!gRunShown && preview->document()->blockCount() > 100) {
        gRunShown = Save(gDialog, "5-running-with-preview.png");
    }
}

}  // namespace

int main(int argc, char** argv) {
    zarn::PrepareProcess();
    if (argc != 2) {
        std::fprintf(stderr, "Usage: zarn-render-states OUTDIR\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ZARNExportUtility"));
    gOutDir = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(gOutDir)) {
        std::fprintf(stderr, "zarn-render-states: cannot create %s\n", argv[1]);
        return 1;
    }

    QTemporaryDir work;
    std::string data = QDir(work.path()).filePath(QStringLiteral("data")).toStdString();
    std::string out = QDir(work.path()).filePath(QStringLiteral("out")).toStdString();
    QDir().mkpath(QString::fromStdString(out));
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

    zarn::CZARNExportUtilityDlg dlg;
    gDialog = &dlg;
    zarn::theApp.mainWindow = &dlg;
    dlg.messageBox = [](const QString&, QMessageBox::StandardButtons) { return QMessageBox::No; };
    dlg.OnInitDialog();
    dlg.show();
    bool ok = Save(&dlg, "1-no-data-folder.png");

    dlg.findChild<QLineEdit*>(QStringLiteral("dataFolderEdit"))->setText(QString::fromStdString(data));
    ok &= Save(&dlg, "2-criteria-incomplete.png");

    auto* regex = dlg.findChild<QPlainTextEdit*>(QStringLiteral("regexEdit"));
    auto* threads = dlg.findChild<QLineEdit*>(QStringLiteral("threadsEdit"));
    regex->setPlainText(QStringLiteral("(unclosed"));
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

    dlg.Engine().dispatchCallback = DispatchAndRender;
    dlg.findChild<QPushButton*>(QStringLiteral("exportButton"))->click();
    if (!gRunShown) {
        std::fprintf(stderr, "zarn-render-states: the run ended before its preview filled\n");
        ok = false;
    }
    ok &= Save(&dlg, "6-after-run.png");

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
    return ok ? 0 : 1;
}
