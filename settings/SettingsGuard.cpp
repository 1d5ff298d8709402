/*
 * Turns a settings store exception into an error box and a false result; other exception types
 * pass through to the caller.
 */
#include "settings/SettingsGuard.h"

#include "platform/TApplication.h"
#include "settings/ERegistryError.h"

bool GuardSettingsStore(const std::function<void()> &step)
{
    try {
        step();
        return true;
    } catch (const ERegistryError &e) {
        ShowHandlerFailure(QString::fromStdString(e.what()));
        return false;
    }
}
