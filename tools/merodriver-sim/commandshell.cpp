/*
 * Turns one line of operator text at a time into calls on a DriverSimulator. The first word picks
 * the action and the remaining words become its arguments; commands with optional parts go through
 * helpers that start from sample data and override only what was typed. Answers to the operator,
 * such as usage hints and listings, leave through the output signal, and a request to stop leaves
 * through quitRequested, so nothing here prints or exits by itself. The shell keeps no state of
 * its own between lines: shifts, holds, delays and refusals live in the simulator.
 */
#include "commandshell.h"

#include "driversimulator.h"

#include <QJsonArray>
#include <QRegularExpression>

// The simulator is borrowed: nothing here deletes it, so it has to outlive the shell.
CommandShell::CommandShell(DriverSimulator *simulator, QObject *parent)
    : QObject(parent)
    , m_simulator(simulator)
{}

QString CommandShell::helpText()
{
    // This text is kept in step by hand with the chain of comparisons in execute(); a command
    // added there stays invisible to the operator until it is listed here as well.
    return QStringLiteral(
        "commands:\n"
        "  shift-open              send OpenShift (the current register's shift becomes open)\n"
        "  shift-close             send CloseShift (the current register's shift becomes closed)\n"
        "  error [CODE] [MESSAGE]  send a register error (ErrorType)\n"
        "  check-fn                send a marking-code check in the fiscal storage\n"
        "  check-online            send an online marking-code check\n"
        "  receipt                 send a closed receipt with marking codes\n"
        "  cashier [NAME] [INN]    send a cashier change\n"
        "  notice                  send a marking-system notice\n"
        "  registers               list the registers (* marks the current one)\n"
        "  hold                    keep every answer from now on instead of sending it\n"
        "  release                 send the answers held (to a connection still there), answer "
        "again\n"
        "  delay MS                wait MS milliseconds before each answer (0: none)\n"
        "  refuse TYPE [CODE] [MESSAGE]\n"
        "                          answer every request of TYPE (a name such as GetKktInfo, or\n"
        "                          its number) with a register error (default: 2 Refused)\n"
        "  accept TYPE             answer requests of TYPE again\n"
        "  connect-error CODE [MESSAGE]\n"
        "                          answer register selections in their own type with this\n"
        "                          error and an empty serial (0: select again)\n"
        "  drop                    close the service's connection (its subscriptions end with it)\n"
        "  restart [MS]            drop the connection, stop listening\n"
        "                          for MS milliseconds (default 0), then listen again\n"
        "  raw TEXT                send TEXT as it stands, with \\n, \\r, \\t, \\\\ and \\xHH "
        "escapes\n"
        "  help                    this list\n"
        "  quit                    stop the stand-in driver");
}

void CommandShell::execute(const QString &line)
{
    // Runs of blanks count as one separator and empty parts are skipped, so leading or doubled
    // spaces never produce an empty argument, and a blank line ends up with no words at all.
    QStringList args = line.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    if (args.isEmpty())
        return;
    // Lower-casing applies to the command word alone. The arguments keep their case because
    // messages and names are passed on as typed.
    const QString command = args.takeFirst().toLower();

    if (command == QLatin1String("shift-open")) {
        // The stored state changes before the event goes out, so a service that reacts to the
        // event by asking for GetKktInfo already reads the new shift state.
        m_simulator->setCurrentShiftOpened(true);
        m_simulator->sendEvent(OpenShift, DriverSimulator::sampleEventData(OpenShift));
    } else if (command == QLatin1String("shift-close")) {
        m_simulator->setCurrentShiftOpened(false);
        m_simulator->sendEvent(CloseShift, DriverSimulator::sampleEventData(CloseShift));
    } else if (command == QLatin1String("error")) {
        sendError(args);
    } else if (command == QLatin1String("check-fn")) {
        m_simulator->sendEvent(CheckCodeMarkInFn,
                               DriverSimulator::sampleEventData(CheckCodeMarkInFn));
    } else if (command == QLatin1String("check-online")) {
        m_simulator->sendEvent(CheckCodeMarkInOism,
                               DriverSimulator::sampleEventData(CheckCodeMarkInOism));
    } else if (command == QLatin1String("receipt")) {
        m_simulator->sendEvent(CloseReceiptWithKm,
                               DriverSimulator::sampleEventData(CloseReceiptWithKm));
    } else if (command == QLatin1String("cashier")) {
        sendCashier(args);
    } else if (command == QLatin1String("notice")) {
        m_simulator->sendEvent(IsmNoticeData, DriverSimulator::sampleEventData(IsmNoticeData));
    } else if (command == QLatin1String("registers")) {
        listRegisters();
    } else if (command == QLatin1String("hold")) {
        m_simulator->setAnswersHeld(true);
    } else if (command == QLatin1String("release")) {
        m_simulator->setAnswersHeld(false);
        // Clearing the hold only affects later answers. Those already kept stay queued until this
        // call writes them out.
        m_simulator->releaseHeldAnswers();
    } else if (command == QLatin1String("delay") || command == QLatin1String("restart")) {
        bool ok = args.size() <= 1;
        const int ms = args.isEmpty() ? 0 : args.first().toInt(&ok);
        // A bare restart means 0 ms, while delay needs its number, so a bare delay shows the usage
        // text instead of silently removing the delay. Negative values are refused for both.
        if (!ok || ms < 0 || (command == QLatin1String("delay") && args.isEmpty()))
            emit output(QStringLiteral("usage: %1 (MS is a number of milliseconds)")
                            .arg(command == QLatin1String("delay")
                                     ? QStringLiteral("delay MS")
                                     : QStringLiteral("restart [MS]")));
        else if (command == QLatin1String("delay"))
            m_simulator->setAnswerDelay(ms);
        else
            m_simulator->restart(ms);
    } else if (command == QLatin1String("refuse") || command == QLatin1String("accept")) {
        // Both commands share one parser, as they look up the type in the same way; the flag tells
        // them apart.
        setRefused(command == QLatin1String("refuse"), args);
    } else if (command == QLatin1String("connect-error")) {
        bool ok = !args.isEmpty();
        // takeFirst() removes the code, so what is left in args is the message. For example,
        // "connect-error 5 No link" gives code 5 and "No link", and "connect-error 0" passes 0,
        // which makes selections work again.
        const int code = ok ? args.takeFirst().toInt(&ok) : 0;
        if (!ok)
            emit output(QStringLiteral("usage: connect-error CODE [MESSAGE] (CODE is a number)"));
        else
            m_simulator->setConnectError(code, args.join(QLatin1Char(' ')));
    } else if (command == QLatin1String("drop")) {
        m_simulator->disconnectClient();
    } else if (command == QLatin1String("raw")) {
        // The text after the command word, spaces kept.
        const QString text = line.trimmed().mid(command.size()).trimmed();
        bool ok = false;
        const QByteArray bytes = unescape(text, &ok);
        if (!ok || bytes.isEmpty())
            emit output(QStringLiteral("usage: raw TEXT (escapes: \\n \\r \\t \\\\ \\xHH)"));
        else
            m_simulator->sendRaw(bytes);
    } else if (command == QLatin1String("help")) {
        emit output(helpText());
    } else if (command == QLatin1String("quit")) {
        emit quitRequested();
    } else {
        emit output(QStringLiteral("unknown command \"%1\"; type help for the list").arg(command));
    }
}

// Works on UTF-8 bytes, where a backslash byte cannot be part of a longer character, so other text
// passes through unchanged. On a bad escape it clears ok and returns nothing, even if earlier
// bytes were already converted; callers must test ok, since an empty text is also a valid result.
QByteArray CommandShell::unescape(const QString &text, bool *ok)
{
    const QByteArray in = text.toUtf8();
    QByteArray out;
    *ok = true;
    for (int i = 0; i < in.size(); ++i) {
        const char c = in.at(i);
        if (c != '\\') {
            out.append(c);
            continue;
        }
        // Steps to the character after the backslash; a backslash that ends the text has nothing
        // to escape and is an error.
        if (++i >= in.size()) {
            *ok = false;
            return {};
        }
        switch (in.at(i)) {
        case 'n':
            out.append('\n');
            break;
        case 'r':
            out.append('\r');
            break;
        case 't':
            out.append('\t');
            break;
        case '\\':
            out.append('\\');
            break;
        case 'x': {
            // mid() returns fewer than two bytes near the end of the text, which the size test
            // below catches. "\x41" yields the digits "41" and the byte 65, whereas a final "\x4"
            // is refused.
            const QByteArray digits = in.mid(i + 1, 2);
            bool hex = false;
            const int value = digits.toInt(&hex, 16);
            if (!hex || digits.size() != 2) {
                *ok = false;
                return {};
            }
            out.append(static_cast<char>(value));
            // Skips the two digits; the loop's own increment then moves past the last of them.
            i += 2;
            break;
        }
        default:
            *ok = false;
            return {};
        }
    }
    return out;
}

// Starts from the sample error and replaces only the fields given. "error 7 No paper" sets
// errorCode to 7 and errorMessage to "No paper", while "error 7" keeps the sample message.
void CommandShell::sendError(const QStringList &args)
{
    QJsonObject data = DriverSimulator::sampleEventData(ErrorType);
    QStringList rest = args;
    if (!rest.isEmpty()) {
        bool ok = false;
        const qlonglong code = rest.first().toLongLong(&ok);
        // A message cannot be given without a code: the first word has to be a number, or nothing
        // is sent.
        if (!ok) {
            emit output(QStringLiteral("usage: error [CODE] [MESSAGE] (CODE is a number)"));
            return;
        }
        rest.removeFirst();
        data.insert(QStringLiteral("errorCode"), code);
    }
    if (!rest.isEmpty())
        data.insert(QStringLiteral("errorMessage"), rest.join(QLatin1Char(' ')));
    m_simulator->sendEvent(ErrorType, data);
}

// Serves both refuse and accept. The arguments are taken by value because they are consumed from
// the front: type, then code, then message.
void CommandShell::setRefused(bool refused, QStringList args)
{
    const QString usage = refused ? QStringLiteral("usage: refuse TYPE [CODE] [MESSAGE] (TYPE is "
                                                   "a message type's name or number)")
                                  : QStringLiteral("usage: accept TYPE (a message type's name or "
                                                   "number)");
    if (args.isEmpty()) {
        emit output(usage);
        return;
    }
    const QString name = args.takeFirst();
    bool known = false;
    MessageType type = UnknownMessageType;
    bool number = false;
    // Whether the word parses as a number decides how the loop below compares: by value if it
    // does, by name without regard to case if it does not.
    const int value = name.toInt(&number);
    // The search covers the values from ErrorType to GetKktInfoList, so a type outside that range
    // is reported as a usage error until these bounds are moved.
    for (int t = ErrorType; t <= GetKktInfoList && !known; ++t) {
        const auto candidate = static_cast<MessageType>(t);
        known = number ? value == t
                       : messageTypeName(candidate).compare(name, Qt::CaseInsensitive) == 0;
        if (known)
            type = candidate;
    }
    int code = 2;
    // Starting from known lets an unknown type and an unreadable code end in the same usage
    // message, before the simulator is touched.
    bool ok = known;
    // The code is read for refuse only. For accept, the code and message passed on below have no
    // effect, since the simulator merely removes its entry for the type.
    if (ok && refused && !args.isEmpty())
        code = args.takeFirst().toInt(&ok);
    if (!ok) {
        emit output(usage);
        return;
    }
    const QString message =
        args.isEmpty() ? QStringLiteral("Refused") : args.join(QLatin1Char(' '));
    m_simulator->setRefused(type, refused, code, message);
}

void CommandShell::sendCashier(const QStringList &args)
{
    QJsonObject data = DriverSimulator::sampleEventData(CashierChange);
    QStringList rest = args;
    // A trailing number is the taxpayer number; everything before it is the name.
    static const QRegularExpression digits(QStringLiteral("^\\d+$"));
    // "cashier Senior Cashier 1234567890" sends inn "1234567890" and name "Senior Cashier". A
    // single number replaces only the inn and keeps the sample name, and a name without a number
    // keeps the sample inn.
    if (!rest.isEmpty() && digits.match(rest.last()).hasMatch())
        data.insert(QStringLiteral("inn"), rest.takeLast());
    if (!rest.isEmpty())
        data.insert(QStringLiteral("name"), rest.join(QLatin1Char(' ')));
    m_simulator->sendEvent(CashierChange, data);
}

void CommandShell::listRegisters()
{
    const QJsonArray registers = m_simulator->registers();
    if (registers.isEmpty()) {
        emit output(QStringLiteral("no registers"));
        return;
    }
    QStringList lines;
    for (const QJsonValue &value : registers) {
        const QJsonObject kkt = value.toObject();
        const QString serial = kkt.value(QStringLiteral("plant_number")).toString();
        const QJsonObject printer = kkt.value(QStringLiteral("printer_state")).toObject();
        const QJsonObject current = printer.value(QStringLiteral("current_state")).toObject();
        // Going through QVariant lets the value be a JSON number or a numeric string. A missing
        // object or field becomes 0, which the line below shows as no error.
        const qint64 error = printer.value(QStringLiteral("error_state"))
                                 .toObject()
                                 .value(QStringLiteral("value"))
                                 .toVariant()
                                 .toLongLong();
        // The over-24-hours flag is tested first because such a shift may also be flagged as open,
        // and the more specific text should win.
        const QString shift = current.value(QStringLiteral("shift_more24h")).toBool()
                                  ? QStringLiteral("shift over 24 h")
                              : current.value(QStringLiteral("shift_opened")).toBool()
                                  ? QStringLiteral("shift open")
                                  : QStringLiteral("shift closed");
        // A typical line reads "* 123  Model  shift open, error 4". With no register selected no
        // serial is starred, although GetKktInfo and the shift commands then fall back to the
        // first register.
        lines << QStringLiteral("%1 %2  %3  %4%5")
                     .arg(serial == m_simulator->currentSerial() ? QLatin1Char('*')
                                                                 : QLatin1Char(' '))
                     .arg(serial, kkt.value(QStringLiteral("model_name")).toString(), shift)
                     .arg(error != 0 ? QStringLiteral(", error %1").arg(error) : QString());
    }
    // The whole list goes out as one signal, so a receiver gets it as a single block of text.
    emit output(lines.join(QLatin1Char('\n')));
}
