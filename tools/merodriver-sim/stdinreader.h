#pragma once

#include <QObject>
#include <QString>

#include <memory>

// Reads standard input line by line on a thread of its own and hands each line to the
// receiver's thread. End of input just stops reading. The reading thread blocks in the read
// and is never joined, so it is left running at exit; stop() makes sure it delivers nothing
// once the receiver is gone.
class StdinReader : public QObject
{
    Q_OBJECT
public:
    explicit StdinReader(QObject *parent = nullptr);
    ~StdinReader() override;

    void start();
    void stop();

signals:
    void lineRead(const QString &line);

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};
