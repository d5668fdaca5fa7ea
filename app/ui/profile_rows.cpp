/*
 * Changes a stored list of maps step by step until it equals a new list, and announces each step
 * to the attached views. Reads go through one role table whose names double as the maps' keys,
 * while the identifier key pairs an old row with its new one.
 */
#include "ui/profile_rows.h"

#include <algorithm>

namespace trelk::ui {

namespace {
const QString idKey = QStringLiteral("profileID");
}

int ProfileRows::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ProfileRows::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const auto names = roleNames();
  if (!names.contains(role)) return {};
  return rows_[static_cast<std::size_t>(index.row())].value(QString::fromLatin1(names.value(role)));
}

QHash<int, QByteArray> ProfileRows::roleNames() const {
  return {{profileID, "profileID"},
          {name, "name"},
          {hasProxy, "hasProxy"},
          {headline, "headline"},
          {description, "description"}};
}

qsizetype ProfileRows::find(const QString& id, qsizetype from) const {
  for (auto i = static_cast<std::size_t>(from); i < rows_.size(); ++i) {
    if (rows_[i].value(idKey) == id) return static_cast<qsizetype>(i);
  }
  return -1;
}

void ProfileRows::update(const std::vector<QVariantMap>& rows) {
  // Rows whose profile is gone, from the end so the indices ahead stay valid.
  for (auto i = static_cast<int>(rows_.size()) - 1; i >= 0; --i) {
    const QVariant id = rows_[static_cast<std::size_t>(i)].value(idKey);
    const bool kept =
        std::any_of(rows.begin(), rows.end(), [&](const QVariantMap& row) { return row.value(idKey) == id; });
    if (kept) continue;
    beginRemoveRows({}, i, i);
    rows_.erase(rows_.begin() + i);
    endRemoveRows();
  }
  // Then, position by position, the row that belongs there: moved up from below, or new.
  for (std::size_t target = 0; target < rows.size(); ++target) {
    const auto at = static_cast<int>(target);
    // The rows above target already match. With A, B, C stored and C, A, D wanted, B has gone, C
    // moves from 1 to 0, A is found in place at 1, and D, not found, is inserted at 2.
    const qsizetype found = find(rows[target].value(idKey).toString(), at);
    if (found < 0) {
      beginInsertRows({}, at, at);
      rows_.insert(rows_.begin() + at, rows[target]);
      endInsertRows();
      continue;
    }
    if (found != at) {
      // The search began at position at, so the row moves up here, and at is right both for the
      // view and for the insert after the erase. A move down would need a destination one higher.
      beginMoveRows({}, static_cast<int>(found), static_cast<int>(found), {}, at);
      QVariantMap moving = std::move(rows_[static_cast<std::size_t>(found)]);
      rows_.erase(rows_.begin() + found);
      rows_.insert(rows_.begin() + at, std::move(moving));
      endMoveRows();
    }
    if (rows_[target] != rows[target]) {
      rows_[target] = rows[target];
      emit dataChanged(index(at), index(at));
    }
  }
}

}  // namespace trelk::ui
