#include "adminauthorization.h"

#include <QtGlobal>

#include <atomic>

#ifndef Q_OS_WIN
#include "log.h"
#include "logger.h"

#include <unistd.h>
#endif

namespace {
std::atomic<const AdminAuthorization::Overrides *> testOverrides{nullptr};
} // namespace

void AdminAuthorization::setOverridesForTesting(const Overrides *overrides)
{
    testOverrides.store(overrides);
}

const AdminAuthorization::Overrides *AdminAuthorization::overrides()
{
    return testOverrides.load();
}

QString AdminAuthorization::buildCommandLine(const QString &program, const QStringList &arguments)
{
    const QChar quote = QLatin1Char('"');
    const QChar backslash = QLatin1Char('\\');

    QString text;
    if (!program.isEmpty()) {
        QString file = program;
        if (file.contains(QLatin1Char(' ')) && !file.startsWith(quote) && !file.endsWith(quote))
            file = quote + file + quote;
        file.replace(QLatin1Char('/'), backslash);
        text = file + QLatin1Char(' ');
    }

    for (const QString &argument : arguments) {
        // The parser of the copy's command line reads n backslashes before a quote as n/2
        // backslashes and, for odd n, a literal quote: a quote of the argument's own becomes
        // 2n+1 backslashes and the quote; backslashes elsewhere stand for themselves.
        QString escaped;
        int backslashes = 0;
        for (const QChar ch : argument) {
            if (ch == backslash) {
                ++backslashes;
                continue;
            }
            if (ch == quote)
                escaped += QString(2 * backslashes + 1, backslash) + quote;
            else
                escaped += QString(backslashes, backslash) + ch;
            backslashes = 0;
        }
        escaped += QString(backslashes, backslash);

        if (!escaped.isEmpty() && !escaped.contains(QLatin1Char(' ')) &&
            !escaped.contains(QLatin1Char('\t'))) {
            text += QLatin1Char(' ') + escaped;
            continue;
        }

        // The trailing backslashes go after the closing quote, where the shell's parser
        // cannot read them as escaping it.
        int trailing = 0;
        while (trailing < escaped.size() && escaped.at(escaped.size() - 1 - trailing) == backslash)
            ++trailing;
        escaped.chop(trailing);
        text += QLatin1Char(' ') + quote + escaped + quote + QString(trailing, backslash);
    }
    return text;
}

#ifndef Q_OS_WIN

bool AdminAuthorization::isAdministrator()
{
    if (const Overrides *test = overrides(); test && test->isAdministrator)
        return test->isAdministrator();
    return ::geteuid() == 0;
}

bool AdminAuthorization::canRelaunchElevated()
{
    if (const Overrides *test = overrides(); test && test->canRelaunchElevated)
        return test->canRelaunchElevated();
    return false;
}

bool AdminAuthorization::getAdminRights(const QString &program, const QStringList &arguments)
{
    if (const Overrides *test = overrides(); test && test->getAdminRights)
        return test->getAdminRights(program, arguments);
    // A background service has nobody to ask for a password, so there is no relaunch here:
    // rights come from the account the service is started under.
    LOG_WARNING(Log::kCore) << "Cannot start elevated process" << program << "with arguments"
                            << buildCommandLine(QString(), arguments)
                            << ": no elevation on this system, start it as root";
    return false;
}

#endif
