// zynstats: the monitor of the ZYN cache. "/advanced" shows every statistic and the performance
// counter menu; "/startlog" starts a log at once.
#include <QApplication>
#include <QPixmap>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "counters/proccounterquery.h"
#include "gui/statsdlg.h"
#include "gui/texts.h"
#include "source/zynifcsource.h"

namespace {

// SIGTERM and SIGINT close the window through this pair, so the settings are saved and the
// sampler is stopped as on a normal exit.
int g_signalPair[2] = {-1, -1};

// Writes one byte to the write end of the pair and does nothing else, because write() is
// async-signal-safe and closing a Qt window from a signal handler is not. The notifier on the read
// end then closes the dialog inside the event loop. The (void)! discards the result without an
// unused-result warning.
extern "C" void OnTerminateSignal(int)
{
    const char c = 1;
    (void)!write(g_signalPair[1], &c, 1);
}

void PrintUsage()
{
    std::printf("Usage: zynstats [/advanced] [/startlog] [--grab FILE [SECONDS]]\n"
                "The monitor of the ZYN cache of the machine root ZYN_ROOT names (default /var/lib/zyn\n"
                "for root, ~/.local/state/zyn otherwise): its statistics as a table, graphs, logs and\n"
                "the driver's parameters.\n"
                "  /advanced        every statistic, and the performance counter menu\n"
                "  /startlog        start a log at once\n"
                "  --grab FILE [S]  after S seconds (default 3) save the main window to FILE (PNG)\n"
                "                   and close it, for documentation and checks\n"
                "  --help           this text\n"
                "Texts are English, or Japanese when the default language (LANG) is Japanese.\n"
                "Without a display, QT_QPA_PLATFORM=offscreen runs it unseen.\n");
}

}  // namespace

int main(int argc, char** argv)
{
    QString grabFile;
    int grabSeconds = 3;
    // Options are checked before QApplication is built. Only arguments that start with '-' are
    // parsed here. "/advanced" and "/startlog" start with '/', so they pass through untouched and
    // are matched later on the joined line. Any other '-' option ends the program with code 2.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            PrintUsage();
            return 0;
        }
        if (std::strcmp(argv[i], "--grab") == 0) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "zynstats: --grab needs a file name\n");
                return 2;
            }
            grabFile = QString::fromLocal8Bit(argv[++i]);
            // The seconds are optional and are taken only when the next argument begins with a
            // digit. So "--grab out.png /advanced" keeps the default of 3 s, while "--grab out.png
            // 12x" is taken and then rejected because strtol stops at 'x'.
            if (i + 1 < argc && argv[i + 1][0] >= '0' && argv[i + 1][0] <= '9') {
                char* end = nullptr;
                const long seconds = std::strtol(argv[++i], &end, 10);
                if (*end != '\0' || seconds < 0 || seconds > 3600) {
                    std::fprintf(stderr, "zynstats: --grab %s: '%s' is not a number of seconds from 0 to 3600\n",
                                 argv[i - 1], argv[i]);
                    return 2;
                }
                grabSeconds = static_cast<int>(seconds);
            }
        } else if (argv[i][0] == '-') {
            std::fprintf(stderr, "zynstats: unknown option %s (zynstats --help lists them)\n", argv[i]);
            return 2;
        }
    }
    SelectTextsBySystemLanguage();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("zynstats"));
    QString line;
    // All arguments are lowercased and joined with spaces, so "/ADVANCED" also matches and the
    // options may stand anywhere on the line.
    for (int i = 1; i < argc; ++i) line += QString::fromLocal8Bit(argv[i]).toLower() + QLatin1Char(' ');

    tZynIfcSource source;
    tMachineParameterEnvironment parameters;
    tProcCounterQuery counters;
    StatsEnvironment environment;
    environment.source = &source;
    environment.parameters = &parameters;
    environment.counters = &counters;
    // The same process counter query serves as both the counter source and the browser.
    environment.browser = &counters;
    environment.advanced = line.contains(QStringLiteral("/advanced"));
    environment.startLog = line.contains(QStringLiteral("/startlog"));
    KzStatsDlg dialog(environment);
    // If the pair cannot be made, no handlers are installed, and SIGTERM and SIGINT keep their
    // default action of ending the process without closing the dialog.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPair) == 0) {
        auto* notifier = new QSocketNotifier(g_signalPair[0], QSocketNotifier::Read, &app);
        // The lambda holds dialog by reference, which stays valid because dialog is a local of
        // main that outlives app.exec().
        QObject::connect(notifier, &QSocketNotifier::activated, &dialog, [&dialog] { dialog.close(); });
        struct sigaction action = {};
        action.sa_handler = OnTerminateSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
    }
    dialog.show();
    if (!grabFile.isEmpty()) {
        // The longest delay, 3600 s, is 3 600 000 ms, well inside int. grabFile is captured by
        // value. The window is closed even when saving fails, which only prints a message.
        QTimer::singleShot(grabSeconds * 1000, &dialog, [&dialog, grabFile] {
            if (!dialog.grab().save(grabFile, "PNG")) {
                std::fprintf(stderr, "zynstats: cannot save the window to %s\n", grabFile.toLocal8Bit().constData());
            }
            dialog.close();
        });
    }
    return app.exec();
}
