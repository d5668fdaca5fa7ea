// Symbols by the names the screens use, each an icon of the freedesktop naming scheme from the Adwaita
// theme, drawn in its symbolic form and tinted with a role colour.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QIcon>
#include <QQuickPaintedItem>

namespace trelk::design {

struct SymbolEntry {
  std::string_view symbol;    // the name a screen asks for
  std::string_view iconName;  // the freedesktop icon that stands for it
};

std::span<const SymbolEntry> symbolTable();
std::optional<std::string_view> iconNameFor(std::string_view symbol);
// The Adwaita icon of a symbol; a null icon for a name outside the table.
QIcon symbolIcon(std::string_view symbol);

// A symbol drawn in one colour at its item's size.
class SymbolImage : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

 public:
  explicit SymbolImage(QQuickItem* parent = nullptr);

  QString name() const { return name_; }
  void setName(const QString& name);
  QColor color() const { return color_; }
  void setColor(const QColor& color);

  void paint(QPainter* painter) override;

 signals:
  void nameChanged();
  void colorChanged();

 private:
  QString name_;
  QColor color_;
};

}  // namespace trelk::design
