// A service for the tests of the run under Windows' service manager. It takes the framework's
// command line as the program does (-i, -u, -v, -t, -p, -r, -c, -e, none). Under the manager it
// keeps a journal, winservice_probe.journal beside the executable: one line for each operation
// the manager has it do, in order. The journal is how the tests see inside the service, which
// has no console.
#include "applicationservice.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

namespace {

class ProbeService : public ApplicationService<QCoreApplication>
{
public:
    ProbeService(int argc, char **argv)
        : ApplicationService<QCoreApplication>(argc, argv, QStringLiteral("MeroEsmWineProbe"))
    {
        setServiceDescription(QStringLiteral("MeroEsm service framework probe"));
        setServiceFlags(Suspendable | StopOnShutdown);
    }

protected:
    void start() override
    {
        QStringList words{QStringLiteral("start")};
        words += QCoreApplication::arguments().mid(1);
        record(words.join(QLatin1Char(' ')));
    }
    void stop() override { record(QStringLiteral("stop")); }
    void pause() override { record(QStringLiteral("pause")); }
    void resume() override { record(QStringLiteral("resume")); }
    void processCommand(int code) override
    {
        record(QStringLiteral("command %1").arg(code));
        // Takes pausing away, while the manager waits for the command to be handled.
        if (code == 5)
            setServiceFlags(StopOnShutdown);
        // Ends the run from inside with an exit code of its own.
        if (code == 99)
            QCoreApplication::exit(3);
    }

private:
    static void record(const QString &line)
    {
        QFile journal(QCoreApplication::applicationDirPath() +
                      QStringLiteral("/winservice_probe.journal"));
        if (journal.open(QIODevice::Append | QIODevice::Text))
            journal.write(line.toUtf8() + '\n');
    }
};

} // namespace

int main(int argc, char **argv)
{
    ProbeService service(argc, argv);
    return service.exec();
}
