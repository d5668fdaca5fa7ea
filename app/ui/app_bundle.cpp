/*
 * Reads the main bundle's version texts on each call and converts them for QML.
 */
#include "ui/app_bundle.h"

#include "bundle/info_plist.h"

namespace trelk::ui {

QString AppBundle::version() { return QString::fromStdString(bundle::mainBundle().appVersion()); }
QString AppBundle::buildNumber() { return QString::fromStdString(bundle::mainBundle().appBuildNumber()); }

}  // namespace trelk::ui
