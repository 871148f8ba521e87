#pragma once

#include "servicebase.h"

#include <QPointer>

// A service whose application object is of class App. The framework's run paths delete the
// application object; the pointer here follows it and is null afterwards.
template<typename App>
class ApplicationService : public ServiceBase
{
public:
    ApplicationService(int argc, char **argv, const QString &name)
        : ServiceBase(argc, argv, name)
    {}

protected:
    App *application() const { return m_application.data(); }

    void makeApplication(int &argc, char **argv) override { m_application = new App(argc, argv); }

    int runApplication() override { return App::exec(); }

private:
    QPointer<App> m_application;
};
