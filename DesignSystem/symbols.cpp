/*
 * Turns a symbol name into a tinted drawing in three steps: a fixed table maps the name to an icon
 * name, the Adwaita theme supplies the icon, and SymbolImage recolours its shape. The theme is set
 * up on the first icon request and applies to the whole process. An unknown name passes through as
 * an empty optional, then a null icon, and finally paints nothing.
 */
#include "DesignSystem/symbols.h"

#include <array>
#include <mutex>

#include <QPainter>
#include <QStandardPaths>

namespace trelk::design {

namespace {

// Names as the screens use them; each icon chosen for its shape, the nearest Adwaita has.
constexpr std::array<SymbolEntry, 20> table{{
    {"globe", "web-browser-symbolic"},
    {"list.bullet", "view-list-bullet-symbolic"},
    {"gearshape", "emblem-system-symbolic"},
    {"person.crop.circle", "avatar-default-symbolic"},
    {"arrow.clockwise", "view-refresh-symbolic"},
    {"checkmark.circle.fill", "emblem-default-symbolic"},
    {"xmark.circle.fill", "process-stop-symbolic"},
    {"minus.circle", "list-remove-symbolic"},
    {"key", "dialog-password-symbolic"},
    {"eye.slash", "view-conceal-symbolic"},
    {"arrow.down.circle", "folder-download-symbolic"},
    {"arrow.left.arrow.right", "network-transmit-receive-symbolic"},
    {"lock.shield", "security-high-symbolic"},
    {"hand.raised", "preferences-system-privacy-symbolic"},
    {"doc.text", "text-x-generic-symbolic"},
    {"envelope", "mail-unread-symbolic"},
    {"paperplane", "mail-send-symbolic"},
    {"trash", "user-trash-symbolic"},
    {"checkmark", "object-select-symbolic"},
    {"chevron.backward", "go-previous-symbolic"},
}};

}  // namespace

// The span views a constant with static storage, so it stays valid for the life of the program.
std::span<const SymbolEntry> symbolTable() { return table; }

// Matches the whole name, case included, by a linear search. The returned view points into a
// string literal and never dangles.
std::optional<std::string_view> iconNameFor(std::string_view symbol) {
  for (const SymbolEntry& entry : table) {
    if (entry.symbol == symbol) return entry.iconName;
  }
  return std::nullopt;
}

QIcon symbolIcon(std::string_view symbol) {
  // The symbols are Adwaita's whatever the desktop's own icon theme is.
  static std::once_flag themeChosen;
  std::call_once(themeChosen, [] {
    // A platform without a desktop theme (offscreen, minimal) searches no icon folders of its own.
    QStringList paths = QIcon::themeSearchPaths();
    // Folders are appended after the existing ones, so those keep their precedence, and a folder
    // already listed is not added twice.
    for (const QString& folder : QStandardPaths::locateAll(
             QStandardPaths::GenericDataLocation, QStringLiteral("icons"), QStandardPaths::LocateDirectory)) {
      if (!paths.contains(folder)) paths.append(folder);
    }
    // This call replaces the whole list, which is why it was gathered from the current paths
    // first.
    QIcon::setThemeSearchPaths(paths);
    QIcon::setThemeName(QStringLiteral("Adwaita"));
  });
  const std::optional<std::string_view> iconName = iconNameFor(symbol);
  if (!iconName) return {};
  return QIcon::fromTheme(QString::fromLatin1(iconName->data(), static_cast<qsizetype>(iconName->size())));
}

// The implicit size applies where the page gives no width or height.
SymbolImage::SymbolImage(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setImplicitSize(16, 16);
  setAntialiasing(true);
}

// An equal name returns early, without a signal or a repaint. The field is assigned before the
// signal so that handlers read the new value.
void SymbolImage::setName(const QString& name) {
  if (name == name_) return;
  name_ = name;
  emit nameChanged();
  update();
}

void SymbolImage::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  emit colorChanged();
  update();
}

void SymbolImage::paint(QPainter* painter) {
  const QIcon icon = symbolIcon(name_.toStdString());
  // The icon is square and fits the shorter side, with fractions cut off: an item of 20.7 by 32
  // asks for 20.
  const int side = static_cast<int>(std::min(width(), height()));
  if (icon.isNull() || side <= 0) return;
  // The symbolic icon's own shape, filled with one colour.
  QImage tinted = icon.pixmap(side, side).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QPainter tint(&tinted);
  // SourceIn keeps the fill colour but scales it by the alpha already in the image, so transparent
  // pixels stay empty and soft edges stay soft.
  tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
  tint.fillRect(tinted.rect(), color_);
  // Painting on the image has to end before the image is drawn elsewhere.
  tint.end();
  // Centres the icon: a 20 by 20 image in a 40 by 20 item starts at x 10, y 0.
  const QPointF origin((width() - tinted.width()) / 2, (height() - tinted.height()) / 2);
  painter->drawImage(origin, tinted);
}

}  // namespace trelk::design
