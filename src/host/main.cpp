/*
 * Sets the locale and identity before building the service, then returns its exit code.
 */
#include "coreService.h"

#include <QLocale>

int main(int argc, char **argv)
{
    QLocale::setDefault(QLocale(QString::fromLatin1(Identity::kLocale)));
    Identity::apply();

    auto *service = new CoreService(argc, argv);
    const int result = service->exec();
    delete service;
    return result;
}
