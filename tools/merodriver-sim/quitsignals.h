#pragma once

#include <QObject>

// Turns SIGINT and SIGTERM (Ctrl+C and console close on Windows) into the signal triggered(),
// delivered on the thread that created the object, where quitting is safe.
class QuitSignals : public QObject
{
    Q_OBJECT
public:
    explicit QuitSignals(QObject *parent = nullptr);
    ~QuitSignals() override;

signals:
    void triggered();
};
