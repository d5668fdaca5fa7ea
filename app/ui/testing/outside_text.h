// For tests of pages that show outside text (names, hosts, the address services' answers, error texts):
// texts that would be markup if a page took them for it, a check that a text item draws its text as
// plain text, and a network access manager for the page's engine that records every address the page
// asks for and fetches none, so that a text drawn as rich text gives itself away by its image.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlNetworkAccessManagerFactory>
#include <QQuickItem>
#include <QStringList>
#include <QTest>
#include <QUrl>

#include "DesignSystem/testing/screen.h"

namespace trelk::ui::testing {

// An image that markup would fetch from an address of the text's choosing (first: after a bare "&" the
// markup reader takes everything up to the next ";" for an entity), bold markup, an "&" and a tab.
inline QString markup(const QString& tag) {
  return QStringLiteral("<img src=\"http://192.0.2.7/%1.png\"><b>R&D</b>\t&amp;").arg(tag);
}

class RecordingNetworkAccess final : public QQmlNetworkAccessManagerFactory {
 public:
  // The engine makes its managers on its loader threads too.
  QNetworkAccessManager* create(QObject* parent) override { return new Manager(*this, parent); }

  QStringList requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
  }

  // Takes what the engine's texts have asked for so far, once all of it has reached the manager: a
  // text drawn as rich text, made now, asks for an image of its own after them. The engine's loader
  // takes the newest request first and the older ones right after it, so the wait goes on until no
  // request has come for a while.
  QStringList requestsUntilNow(QQmlEngine& engine) {
    QQmlComponent component(&engine);
    component.setData(
        "import QtQuick\nText { textFormat: Text.RichText; text: '<img src=\"http://192.0.2.7/last.png\">' }",
        QUrl());
    std::unique_ptr<QObject> last(component.create());
    EXPECT_NE(last, nullptr) << component.errorString().toStdString();
    const QString lastImage = QStringLiteral("http://192.0.2.7/last.png");
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!requested().contains(lastImage) && std::chrono::steady_clock::now() < bound) QTest::qWait(5);
    for (qsizetype seen = -1; seen != requested().size() && std::chrono::steady_clock::now() < bound;) {
      seen = requested().size();
      QTest::qWait(200);
    }
    QStringList made;
    {
      std::lock_guard lock(mutex_);
      made.swap(requested_);
    }
    EXPECT_TRUE(made.removeOne(lastImage)) << "the engine asked for no image at all";
    return made;
  }

 private:
  class Manager final : public QNetworkAccessManager {
   public:
    Manager(RecordingNetworkAccess& record, QObject* parent)
        : QNetworkAccessManager(parent), record_(record) {}

   protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* data) override {
      {
        std::lock_guard lock(record_.mutex_);
        record_.requested_.append(request.url().toString());
      }
      // Nothing leaves the process: every answer is an empty one.
      return QNetworkAccessManager::createRequest(op, QNetworkRequest(QUrl(QStringLiteral("data:,"))), data);
    }

   private:
    RecordingNetworkAccess& record_;
  };

  mutable std::mutex mutex_;
  QStringList requested_;
};

// `text`, a Text item, draws its text as it is: the same text in the same font, laid out as plain text
// (wrapped at the same width where the item wraps), takes the same room.
inline void expectDrawnAsIs(design::testing::Screen& screen, const QQuickItem* text) {
  ASSERT_NE(text, nullptr);
  SCOPED_TRACE(text->objectName().toStdString());
  QQmlComponent component(&screen.engine());
  component.setData("import QtQuick\nText { textFormat: Text.PlainText }", QUrl());
  std::unique_ptr<QObject> plain(component.create());
  ASSERT_NE(plain, nullptr) << component.errorString().toStdString();
  const bool wraps = text->property("wrapMode").toInt() != 0;
  for (const char* property : {"font", "wrapMode", "text"})
    plain->setProperty(property, text->property(property));
  if (wraps) plain->setProperty("width", text->width());
  const auto* item = qobject_cast<const QQuickItem*>(plain.get());
  EXPECT_DOUBLE_EQ(text->implicitWidth(), item->implicitWidth())
      << text->property("text").toString().toStdString();
  EXPECT_DOUBLE_EQ(text->property("contentHeight").toDouble(), item->property("contentHeight").toDouble());
}

}  // namespace trelk::ui::testing
