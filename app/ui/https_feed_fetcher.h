// The update feed over HTTPS: one GET on a connection of its own, its certificate verified against
// the system's trust store. The request says nothing about the machine: besides the host it names
// only the app and its version (User-Agent), the type it wants and that the connection closes.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <QByteArray>
#include <QObject>

#include "updates/feed_fetcher.h"

namespace trelk::ui {

class HttpsFeedFetcher final : public QObject, public updates::FeedFetcher {
  Q_OBJECT

 public:
  // `userAgent`: the app's name and version, "TrelkProxy/1.4.2".
  explicit HttpsFeedFetcher(QByteArray userAgent, QObject* parent = nullptr);
  ~HttpsFeedFetcher() override;

  // Main thread; `done` is called on it, from the event loop.
  void fetch(const std::string& url, Done done) override;

  // Replies above this size are refused: a feed is a few hundred bytes.
  static constexpr qsizetype kMaxReply = 256 * 1024;

 private:
  struct Request;
  void finish(Request* request, Result result);

  const QByteArray userAgent_;
  std::map<Request*, std::unique_ptr<Request>> requests_;
};

// The body of an HTTP/1.1 reply read up to the closed connection: the status must be 200, the body
// is given by Content-Length, chunked transfer coding or the close. An error text otherwise.
updates::FeedFetcher::Result readHttpReply(const QByteArray& reply);

}  // namespace trelk::ui
