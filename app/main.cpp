#include "app/TModules.h"
#include "platform/TApplication.h"

int main(int argc, char *argv[])
{
    TApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Morvane"));
    int rc = 0;
    {
        TModules modules;
        modules.InitApplication();
        rc = app.exec();
    }
    return rc == 0 ? 0 : rc;
}
