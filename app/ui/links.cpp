/*
 * Turns build settings into fixed addresses, builds the helper guide's and the software centre's
 * from the bundle, and passes an address to the opener attached to the object's engine.
 */
#include "ui/links.h"

#include <string>

#include "bundle/info_plist.h"
#include "ui/url_opener.h"

namespace trelk::ui {

// Each address is made once, on first use, and kept.
QUrl Links::privacyPolicy() {
  static const QUrl url(QStringLiteral(TRELK_PRIVACY_POLICY_URL));
  return url;
}
QUrl Links::terms() {
  static const QUrl url(QStringLiteral(TRELK_TERMS_URL));
  return url;
}
QUrl Links::support() {
  static const QUrl url(QStringLiteral(TRELK_SUPPORT_URL));
  return url;
}
QUrl Links::community() {
  static const QUrl url(QStringLiteral(TRELK_COMMUNITY_URL));
  return url;
}
QUrl Links::updateFeed() {
  static const QUrl url(QStringLiteral(TRELK_UPDATE_FEED_URL));
  return url;
}
QUrl Links::helperGuide() {
  static const QUrl url = [] {
    // The closing slash marks a folder: "guide.html" against "/a/b/" gives "/a/b/guide.html", but
    // against "/a/b" it would give "/a/guide.html". An absolute setting comes through unchanged.
    const std::string folder = bundle::infoPlistPath().parent_path().string() + "/";
    return QUrl::fromLocalFile(QString::fromStdString(folder))
        .resolved(QUrl(QStringLiteral(TRELK_HELPER_GUIDE_URL)));
  }();
  return url;
}
QUrl Links::softwareCentre() {
  static const QUrl url(QStringLiteral("appstream://") +
                        QString::fromStdString(bundle::mainBundle().bundleIdentifier()));
  return url;
}

void Links::open(const QUrl& url) const { UrlOpener::of(engine_).open(url); }

}  // namespace trelk::ui
