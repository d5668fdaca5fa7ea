// The library's profiles as the rows of a list view, each row keyed by its profile's identifier: a
// profile that is renamed, moved or joined by others keeps its row (and the view its delegate), and
// only the rows that really changed notify.
#pragma once

#include <vector>

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QString>
#include <QVariantMap>

namespace trelk::ui {

class ProfileRows : public QAbstractListModel {
  Q_OBJECT
  QML_ANONYMOUS

 public:
  // The roles are the keys of a row: "profileID", "name", "hasProxy", "headline", "description".
  enum Role { profileID = Qt::UserRole + 1, name, hasProxy, headline, description };

  explicit ProfileRows(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Moves, inserts, removes and updates rows until they are `rows`, in that order; each row a map
  // with the role names as keys and a unique "profileID".
  void update(const std::vector<QVariantMap>& rows);

 private:
  qsizetype find(const QString& id, qsizetype from) const;

  std::vector<QVariantMap> rows_;
};

}  // namespace trelk::ui
