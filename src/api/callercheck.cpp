#include "callercheck.h"

#include "logcategories.h"
#include "logger.h"
#include "quotedtext.h"

#include <grpc/grpc_security.h>
#include <grpcpp/server_context.h>

#include <cstring>
#include <memory>
#include <utility>

namespace {

// The mark a connection's auth context carries once its owner has been judged.
constexpr char kMarkName[] = "meroesm.caller";
constexpr char kAllowed[] = "allowed";
constexpr char kRefused[] = "refused";

// The mark's value, or null while the connection has none.
const char *findMark(const grpc_auth_context *authContext)
{
    grpc_auth_property_iterator it =
        grpc_auth_context_find_properties_by_name(authContext, kMarkName);
    const grpc_auth_property *property = grpc_auth_property_iterator_next(&it);
    return property ? property->value : nullptr;
}

QString describeOwner(const CallerIdentity &identity)
{
    if (!identity.known)
        return QStringLiteral("an unknown account (%1)").arg(identity.reason);
    if (identity.account.isEmpty())
        return identity.id;
    return QStringLiteral("%1 (%2)").arg(identity.account, identity.id);
}

} // namespace

CallerCheck::CallerCheck(QVector<AllowedCaller> allowed, CallerLookup lookup)
    : allowedCallers(std::move(allowed))
    , lookup(std::move(lookup))
{}

void CallerCheck::setServerPort(quint16 port)
{
    serverPort.store(port);
}

bool CallerCheck::parsePeer(const std::string &peer, QHostAddress *address, quint16 *port)
{
    QString text = QString::fromStdString(peer);
    const int scheme = text.indexOf(QLatin1Char(':'));
    const int lastColon = text.lastIndexOf(QLatin1Char(':'));
    if (scheme < 0 || lastColon <= scheme)
        return false;
    const QString kind = text.left(scheme);
    if (kind != QLatin1String("ipv4") && kind != QLatin1String("ipv6"))
        return false;
    bool ok = false;
    const uint value = text.mid(lastColon + 1).toUInt(&ok);
    if (!ok || value == 0 || value > 0xFFFF)
        return false;
    QString host = text.mid(scheme + 1, lastColon - scheme - 1);
    host.replace(QLatin1String("%5B"), QLatin1String("["), Qt::CaseInsensitive);
    host.replace(QLatin1String("%5D"), QLatin1String("]"), Qt::CaseInsensitive);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    // A zone ("fe80::1%eth0") does not name another address on loopback.
    host = host.section(QLatin1Char('%'), 0, 0);
    if (!address->setAddress(host))
        return false;
    *port = quint16(value);
    return true;
}

bool CallerCheck::admit(grpc::CallbackServerContext *context, const char *function)
{
    grpc_auth_context *authContext = grpc_call_auth_context(context->c_call());
    const std::unique_ptr<grpc_auth_context, void (*)(grpc_auth_context *)> release(
        authContext, &grpc_auth_context_release);
    if (authContext) {
        std::lock_guard<std::mutex> lock(markMutex);
        if (const char *mark = findMark(authContext))
            return std::strcmp(mark, kAllowed) == 0;
    }

    // The connection's first call. Lookups take their turns (concurrent first calls of one
    // connection find the mark the first one set), and a slow one (reading the table may take
    // milliseconds) holds up only other connections' first calls, never a judged connection.
    CallerIdentity identity;
    bool allowed = false;
    {
        std::lock_guard<std::mutex> turn(lookupMutex);
        if (authContext) {
            std::lock_guard<std::mutex> lock(markMutex);
            if (const char *mark = findMark(authContext))
                return std::strcmp(mark, kAllowed) == 0;
        }
        identity = identify(context->peer());
        allowed = isAllowed(identity);
        if (authContext) {
            std::lock_guard<std::mutex> lock(markMutex);
            grpc_auth_context_add_cstring_property(authContext, kMarkName,
                                                   allowed ? kAllowed : kRefused);
        }
    }
    if (allowed)
        return true;
    // Outside the turn: naming the process may walk every process of the system.
    if (lookup.process)
        lookup.process(&identity);
    // The account, its program and the peer are the system's texts: quoted, as every outside
    // text in the log.
    const QString pid =
        identity.pid >= 0 ? QString::number(identity.pid) : QStringLiteral("unknown");
    const QByteArray program = identity.program.isEmpty()
                                   ? QByteArrayLiteral("unknown")
                                   : QuotedText::quote(identity.program).toUtf8();
    MERO_LOG_FOR(Warning, Log::kServer, function)
        << "Caller refused, not among the allowed callers: account" << describeOwner(identity)
        << "process" << pid.toLatin1().constData() << "program" << program.constData() << "peer"
        << QString::fromStdString(context->peer());
    return false;
}

CallerIdentity CallerCheck::identify(const std::string &peer) const
{
    QHostAddress address;
    quint16 port = 0;
    CallerIdentity identity;
    if (!parsePeer(peer, &address, &port))
        identity.reason = QStringLiteral("the peer is not a TCP address");
    else if (lookup.owner)
        identity = lookup.owner(address, port, serverPort.load());
    else
        identity.reason = QStringLiteral("no way to look the owner up");
    return identity;
}

bool CallerCheck::isAllowed(const CallerIdentity &identity) const
{
    if (!identity.known)
        return false;
    for (const AllowedCaller &caller : allowedCallers) {
        if (caller.id.compare(identity.id, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}
