// zynstats: the monitor of the ZYN cache. "/advanced" shows every statistic and the performance
// counter menu; "/startlog" starts a log at once.
#include <QApplication>
#include <QString>

#include "counters/proccounterquery.h"
#include "gui/statsdlg.h"
#include "gui/texts.h"
#include "source/zynifcsource.h"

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
    environment.advanced = line.contains(QStringLiteral("/advanced"));
    environment.startLog = line.contains(QStringLiteral("/startlog"));
    KzStatsDlg dialog(environment);
    dialog.show();
    return app.exec();
}
