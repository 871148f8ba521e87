// merodriver-sim: a stand-in for the register's driver, for demos, end-to-end tests and
// integrators without a register at hand.
#include "commandshell.h"
#include "driversimulator.h"
#include "quitsignals.h"
#include "stdinreader.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>

#include <cstdio>

namespace {

// Stamps the text once and splits it at line breaks, so all lines of one call share the same time;
// empty text still prints one stamped line.
void print(const QString &text)
{
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss.zzz"));
    for (const QString &line : text.split(QLatin1Char('\n')))
        std::fprintf(stdout, "%s %s\n", qPrintable(stamp), line.toUtf8().constData());
    // Output to a pipe or file is block-buffered; without the flush a program reading it would see
    // the lines late.
    std::fflush(stdout);
}

void fail(const QString &text)
{
    std::fprintf(stderr, "merodriver-sim: %s\n", text.toUtf8().constData());
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("merodriver-sim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Stand-in for the cash register's driver: answers the service on "
                       "127.0.0.1 and sends events on commands typed on standard input.\n\n") +
        CommandShell::helpText());
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("TCP port to listen on (default 5919)."),
                                        QStringLiteral("N"), QStringLiteral("5919"));
    const QCommandLineOption registersOption(
        QStringLiteral("registers"),
        QStringLiteral("JSON file with an array of register descriptions (default: two built-in "
                       "registers)."),
        QStringLiteral("FILE"));
    parser.addOption(portOption);
    parser.addOption(registersOption);
    parser.process(app);

    bool portOk = false;
    // toUInt() clears the flag for empty, negative or non-numeric text. The range check has to
    // come before the cast below, which would wrap 65536 to 0 and so pick an ephemeral port.
    const uint port = parser.value(portOption).toUInt(&portOk);
    if (!portOk || port > 65535) {
        fail(QStringLiteral("--port needs a number from 0 to 65535, not \"%1\"")
                 .arg(parser.value(portOption)));
        return 2;
    }

    DriverSimulator simulator;
    // Connected before listen(), so lines logged from there on are printed too.
    QObject::connect(&simulator, &DriverSimulator::logLine, &simulator, &print);
    if (parser.isSet(registersOption)) {
        QJsonArray registers;
        QString error;
        if (!DriverSimulator::loadRegisters(parser.value(registersOption), &registers, &error)) {
            fail(error);
            return 2;
        }
        simulator.setRegisters(registers);
    }
    // Status 1 stands for a port that cannot be listened on; 2, above, for bad options or an
    // unusable register file.
    if (!simulator.listen(static_cast<quint16>(port)))
        return 1;

    CommandShell shell(&simulator);
    QObject::connect(&shell, &CommandShell::output, &shell, &print);
    QObject::connect(&shell, &CommandShell::quitRequested, &app, &QCoreApplication::quit);

    StdinReader reader;
    QObject::connect(&reader, &StdinReader::lineRead, &shell, &CommandShell::execute);
    // Started after lineRead is connected, or early lines would be lost. Lines read before exec()
    // wait as queued calls until the event loop runs.
    reader.start();

    QuitSignals quitSignals;
    QObject::connect(&quitSignals, &QuitSignals::triggered, &app, &QCoreApplication::quit);

    print(QStringLiteral("%1 registers; type help for the commands")
              .arg(simulator.registers().size()));
    const int code = QCoreApplication::exec();
    // From here on the reading thread, which may still be blocked in its read, posts nothing more
    // to objects about to be destroyed.
    reader.stop();
    print(QStringLiteral("stopped"));
    return code;
}
