// zynstats: the monitor of the ZYN cache. "/advanced" shows every statistic and the performance
// counter menu; "/startlog" starts a log at once.
#include <QApplication>
#include <QSocketNotifier>
#include <QString>

#include <csignal>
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

extern "C" void OnTerminateSignal(int)
{
    const char c = 1;
    (void)!write(g_signalPair[1], &c, 1);
}

}  // namespace

int main(int argc, char** argv)
{
    SelectTextsBySystemLanguage();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("zynstats"));
    QString line;
    for (int i = 1; i < argc; ++i) line += QString::fromLocal8Bit(argv[i]).toLower() + QLatin1Char(' ');

    tZynIfcSource source;
    tMachineParameterEnvironment parameters;
    tProcCounterQuery counters;
    StatsEnvironment environment;
    environment.source = &source;
    environment.parameters = &parameters;
    environment.counters = &counters;
    environment.browser = &counters;
    environment.advanced = line.contains(QStringLiteral("/advanced"));
    environment.startLog = line.contains(QStringLiteral("/startlog"));
    KzStatsDlg dialog(environment);
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPair) == 0) {
        auto* notifier = new QSocketNotifier(g_signalPair[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &dialog, [&dialog] { dialog.close(); });
        struct sigaction action = {};
        action.sa_handler = OnTerminateSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
    }
    dialog.show();
    return app.exec();
}
