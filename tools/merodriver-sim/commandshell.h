#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

class DriverSimulator;

// The operator's commands: each line read from standard input becomes an event sent to the
// service, a listing, or the end of the program.
class CommandShell : public QObject
{
    Q_OBJECT
public:
    explicit CommandShell(DriverSimulator *simulator, QObject *parent = nullptr);

    void execute(const QString &line);
    static QString helpText();
    // The bytes of a raw command's text: \n, \r, \t, \\ and \xHH stand for one byte each.
    static QByteArray unescape(const QString &text, bool *ok);

signals:
    void output(const QString &text);
    void quitRequested();

private:
    void sendError(const QStringList &args);
    void sendCashier(const QStringList &args);
    void setRefused(bool refused, QStringList args);
    void listRegisters();

    DriverSimulator *m_simulator;
};
