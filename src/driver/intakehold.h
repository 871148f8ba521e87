#pragma once

#include "meroconnector.h"

// Holds back intake delivery until the outermost operation has released its locks.
class MeroDriverConnector::IntakeHold
{
public:
    explicit IntakeHold(MeroDriverConnector *connector)
        : m_connector(connector)
    {
        ++m_connector->intakeHolds;
    }
    ~IntakeHold()
    {
        if (--m_connector->intakeHolds == 0 && !m_connector->waitAnswer)
            m_connector->deliverIntake();
    }
    IntakeHold(const IntakeHold &) = delete;
    IntakeHold &operator=(const IntakeHold &) = delete;

private:
    MeroDriverConnector *m_connector;
};
