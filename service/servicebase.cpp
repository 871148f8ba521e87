/*
 * Turns the process's command line into one action on the service. exec() compares the first
 * argument with the known switches, carries out the match through the controller or the private
 * object, and returns the exit code; with no match it runs the service, for systemd or under the
 * service manager. The constructor copies the arguments and the checked name that all of this
 * reads. Settings are kept in the private object, where -i, -u and the run find them, so they
 * belong between construction and exec(). Progress, status and log messages go out from here too,
 * and are dropped where there is nobody to receive them.
 */
#include "servicebase.h"

#include "advapi.h"
#include "commandlinearguments.h"
#include "executablepath.h"
#include "servicebase_p.h"
#include "servicerunstate.h"
#include "systemdbackend.h"

#include <QtDebug>

#include <cstdio>

// Not an owner: the constructor sets it and the destructor clears it, so instance() is null
// outside the object's life.
ServiceBase *ServiceBase::s_instance = nullptr;

namespace {
constexpr int maxNameLength = 255;

// An overlong name is shortened with a warning, not refused: of 300 characters the first 255
// remain.
QString checkedName(const QString &name)
{
    QString checked = name;
    if (checked.size() > maxNameLength) {
        qWarning("ServiceBase: 'name' is longer than %d characters.", maxNameLength);
        checked.truncate(maxNameLength);
    }
    if (checked.contains(QLatin1Char('\\'))) {
        qWarning("ServiceBase: 'name' contains backslashes '\\'.");
        checked.replace(QLatin1Char('\\'), QChar(0));
    }
    return checked;
}

// This is a printf format whose one %s takes the program path, so a literal percent sign added to
// the text must be doubled.
const char usage[] =
    "\n%s -[i|u|e|t|p|r|c|v|h]\n"
    "\t-i(nstall) [account] [password]\t: Install the service, optionally using given account "
    "and password\n"
    "\t-u(ninstall)\t: Uninstall the service.\n"
    "\t-e(xec)\t\t: Run as a regular application. Useful for debugging.\n"
    "\t-t(erminate)\t: Stop the service.\n"
    "\t-p(ause)\t: Pause the service.\n"
    "\t-r(esume)\t: Resume a paused service.\n"
    "\t-c(ommand) num\t: Send command code num to the service.\n"
    "\t-v(ersion)\t: Print version and status information.\n"
    "\t-h(elp)   \t: Show this help\n"
    "\tNo arguments\t: Start the service.\n";

// A status line as systemd takes it: one line.
QByteArray statusLine(const QString &status)
{
    // A newline would end the STATUS assignment and begin another one, so simplified() turns each
    // run of white space into one space: "a\nb" is sent as "STATUS=a b".
    return QByteArrayLiteral("STATUS=") + status.simplified().toUtf8();
}

// For console messages only: characters outside Latin-1 do not survive. Callers that use the
// result in several statements keep it in a variable, because constData() points into it.
QByteArray latin1(const QString &text)
{
    return text.toLatin1();
}

// Reads the error as it stands at the call, so call it straight after the failure, before other
// system calls replace it.
QString lastErrorText()
{
    return advapi::errorText(advapi::lastError());
}
} // namespace

ServiceBase::ServiceBase(int argc, char **argv, const QString &name)
{
    s_instance = this;
    d_ptr = new ServiceBasePrivate(this, checkedName(name));
    // A copy that exec() may edit (-e takes its switch out); argv keeps its contents.
    d_ptr->args = commandLineArguments(argc, argv);
}

ServiceBase::~ServiceBase()
{
    delete d_ptr;
    s_instance = nullptr;
}

ServiceBase *ServiceBase::instance()
{
    return s_instance;
}

void ServiceBase::announceStop()
{
    // systemd is told first, so a slow prepareStop() does not delay the message. A second
    // announcement in the same run sends nothing more to systemd, but calls prepareStop() again.
    d_ptr->notifyStopping();
    prepareStop();
}

void ServiceBase::reportReady(const QString &status)
{
    // Both assignments travel in one notification, separated by the newline, so the ready state
    // arrives with its status text.
    d_ptr->notifySystemd(QByteArrayLiteral("READY=1\n") + statusLine(status));
}

void ServiceBase::reportStatus(const QString &status)
{
    d_ptr->notifySystemd(statusLine(status));
}

void ServiceBase::reportProgress(int stepMs)
{
    // With no run state there is no manager waiting, and the call does nothing.
    if (ServiceRunState *state = ServiceRunState::current())
        state->reportProgress(stepMs);
}

int ServiceBase::exec()
{
    const QStringList &args = d_ptr->args;
    // value() gives an empty string when there is no such argument, so a bare start matches none
    // of the switches below.
    const QString option = args.value(1);
    const QByteArray name = latin1(serviceName());
    const QByteArray program = latin1(args.value(0));
    ServiceController &controller = d_ptr->controller;

    if (option == QLatin1String("-i") || option == QLatin1String("-install")) {
        // Repeating -i counts as success but leaves the registration as it is: changed settings
        // reach the manager only after -u and a new -i.
        if (controller.isInstalled()) {
            std::fprintf(stderr, "The service %s is already installed\n", name.constData());
            return 0;
        }
        if (!d_ptr->install(args.value(2), args.value(3))) {
            std::fprintf(stderr, "The service %s could not be installed\n", name.constData());
            return -1;
        }
        std::printf("The service %s has been installed under: %s\n", name.constData(),
                    latin1(executablePath(args.value(0))).constData());
        std::fflush(stdout);
        return 0;
    }
    if (option == QLatin1String("-u") || option == QLatin1String("-uninstall")) {
        if (!controller.isInstalled()) {
            std::fprintf(stderr, "The service %s is not installed\n", name.constData());
            return 0;
        }
        if (!controller.uninstall()) {
            std::fprintf(stderr, "The service %s could not be uninstalled\n", name.constData());
            return -1;
        }
        // These entries are in the Windows registry, so systemd has none. They go only after the
        // service itself was removed; a failed -u leaves them in place.
        if (!SystemdBackend::forService(serviceName())) {
            d_ptr->removeEventSource();
            d_ptr->removeCrashDumpSettings();
        }
        std::printf("The service %s has been uninstalled.\n", name.constData());
        std::fflush(stdout);
        return 0;
    }
    if (option == QLatin1String("-v") || option == QLatin1String("-version")) {
        std::printf("The service\n\t%s\n\t%s\n\n", name.constData(), program.constData());
        std::printf("is %s", controller.isInstalled() ? "installed" : "not installed");
        std::printf(" and %s\n\n", controller.isRunning() ? "running" : "not running");
        std::fflush(stdout);
        return 0;
    }
    if (option == QLatin1String("-e") || option == QLatin1String("-exec")) {
        // The application must not see the switch: "prog -e -x" reaches it as "prog -x".
        d_ptr->args.removeAt(1);
        const int result = d_ptr->runAsApplication();
        // -1 is what comes back when no application object could be made; otherwise the result is
        // the event loop's own.
        if (result == -1)
            qWarning("The service could not be executed. %s", qPrintable(lastErrorText()));
        return result;
    }
    if (option == QLatin1String("-t") || option == QLatin1String("-terminate")) {
        if (!controller.stop()) {
            qWarning("The service could not be stopped. %s", qPrintable(lastErrorText()));
            return -1;
        }
        return 0;
    }
    // systemd has neither pause nor resume nor user commands.
    const auto noSystemdControl = [&](const char *what) {
        // True means the refusal has been printed and the caller only has to return its error
        // code.
        if (!SystemdBackend::forService(serviceName()))
            return false;
        std::fprintf(stderr, "The service %s cannot be %s: systemd has no such control\n",
                     name.constData(), what);
        return true;
    };
    if (option == QLatin1String("-p") || option == QLatin1String("-pause")) {
        if (noSystemdControl("paused"))
            return -1;
        controller.pause();
        return 0;
    }
    if (option == QLatin1String("-r") || option == QLatin1String("-resume")) {
        if (noSystemdControl("resumed"))
            return -1;
        controller.resume();
        return 0;
    }
    if (option == QLatin1String("-c") || option == QLatin1String("-command")) {
        if (noSystemdControl("sent commands"))
            return -1;
        bool ok = false;
        const int code = args.value(2).toInt(&ok, 10);
        // A missing, non-decimal or overflowing number is sent as 0: "-c 200" sends 200, "-c abc"
        // sends 0.
        controller.sendCommand(ok ? code : 0);
        return 0;
    }
    if (option == QLatin1String("-h") || option == QLatin1String("-help")) {
        std::printf(usage, program.constData());
        std::fflush(stdout);
        return 0;
    }
    // A first argument that matches no switch also gets here, and stays among the service's
    // arguments.
    if (d_ptr->startedBySystemd()) {
        const int result = d_ptr->runForSystemd();
        if (result == -1)
            qWarning("The service could not be executed. %s", qPrintable(lastErrorText()));
        return result;
    }
    if (!d_ptr->runUnderServiceManager()) {
        std::fprintf(stderr, "The service %s could not start\n", name.constData());
        return -4;
    }
    return 0;
}

QString ServiceBase::serviceName() const
{
    // The name after checkedName(), which may differ from the one given to the constructor.
    return d_ptr->controller.serviceName();
}

QString ServiceBase::serviceDescription() const
{
    return d_ptr->description;
}

void ServiceBase::setServiceDescription(const QString &description)
{
    d_ptr->description = description;
}

ServiceBase::StartupType ServiceBase::startupType() const
{
    return d_ptr->startupType;
}

// Read by -i to choose between automatic and manual start; a later change does not alter an
// existing registration.
void ServiceBase::setStartupType(StartupType startupType)
{
    d_ptr->startupType = startupType;
}

QStringList ServiceBase::privateFolders() const
{
    return d_ptr->privateFolders;
}

void ServiceBase::setPrivateFolders(const QStringList &folders)
{
    d_ptr->privateFolders = folders;
}

QStringList ServiceBase::requiredPrivileges() const
{
    return d_ptr->requiredPrivileges;
}

void ServiceBase::setRequiredPrivileges(const QStringList &privileges)
{
    d_ptr->requiredPrivileges = privileges;
}

QString ServiceBase::crashDumpFolder() const
{
    return d_ptr->crashDumpFolder;
}

// -u reads it as well as -i: a program that sets it only when installing would leave the dump
// registration behind.
void ServiceBase::setCrashDumpFolder(const QString &folder)
{
    d_ptr->crashDumpFolder = folder;
}

ServiceBase::ServiceFlags ServiceBase::serviceFlags() const
{
    return d_ptr->flags;
}

void ServiceBase::setServiceFlags(ServiceFlags flags)
{
    if (d_ptr->flags == flags)
        return;
    d_ptr->flags = flags;
    // A run under way tells the manager at once. Suspendable alone, for example, accepts pause,
    // continue and stop, since stop is refused only with Unstoppable.
    if (d_ptr->runState && advapi::advapiReady())
        d_ptr->runState->setAcceptedControls(ServiceBasePrivate::acceptedControls(flags));
}

void ServiceBase::logMessage(const QString &message, MessageType type, int id, uint category,
                             const QByteArray &data)
{
    if (!advapi::advapiReady())
        return;
    // Success, and any value outside the enumeration, keeps this type.
    advapi::Word entryType = advapi::EventSuccess;
    switch (type) {
    case Error:
        entryType = advapi::EventError;
        break;
    case Warning:
        entryType = advapi::EventWarning;
        break;
    case Information:
        entryType = advapi::EventInformation;
        break;
    default:
        break;
    }
    const advapi::Table &functions = advapi::table();
    // The source carries the service's name, the same name under which -i registers the
    // executable's message table. It is opened and closed for each message, so no handle outlives
    // the call.
    const advapi::Handle source =
        functions.registerEventSource(nullptr, advapi::wide(serviceName()));
    if (!source)
        return;
    const advapi::WChar *strings[] = {advapi::wide(message)};
    // reportEvent takes a pointer to writable data, so it gets a copy; empty data goes as a null
    // pointer with size 0.
    QByteArray raw = data;
    functions.reportEvent(source, entryType, advapi::Word(category), advapi::Dword(id), nullptr, 1,
                          advapi::Dword(raw.size()), strings, raw.isEmpty() ? nullptr : raw.data());
    functions.deregisterEventSource(source);
}
