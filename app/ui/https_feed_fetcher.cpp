/*
 * Fetches an update feed over TLS with one hand-written GET per request and hands back the body or
 * a translated error. Each fetch owns a socket and a timer in a Request kept in the map, and
 * several can run at once. Bytes gather until the server closes, and then readHttpReply parses the
 * whole reply. Every outcome goes through finish(), where the first to arrive takes the request
 * out of the map and later ones find nothing.
 */
#include "ui/https_feed_fetcher.h"

#include <QCoreApplication>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>

namespace trelk::ui {

namespace {

// A bound on one check, so that a server that never answers cannot keep the command disabled.
constexpr int kTimeoutMs = 60'000;

std::unexpected<std::string> failure(const QString& text) { return std::unexpected(text.toStdString()); }

// The chunked body from `at`, or none when it is cut short or malformed.
std::optional<QByteArray> unchunk(const QByteArray& data, qsizetype at) {
  QByteArray body;
  while (true) {
    const qsizetype lineEnd = data.indexOf("\r\n", at);
    if (lineEnd < 0) return std::nullopt;
    QByteArray sizeText = data.mid(at, lineEnd - at);
    // Chunk extensions after a semicolon carry nothing needed here.
    if (const qsizetype extension = sizeText.indexOf(';'); extension >= 0) sizeText.truncate(extension);
    bool ok = false;
    const qlonglong size = sizeText.trimmed().toLongLong(&ok, 16);
    // Checked before the size is used in sums, so a huge hexadecimal number can't overflow the
    // positions below.
    if (!ok || size < 0 || size > HttpsFeedFetcher::kMaxReply) return std::nullopt;
    at = lineEnd + 2;
    if (size == 0) return body;
    // The data and its closing line break both have to be present, or a cut-off chunk would pass
    // as a whole one.
    if (data.size() < at + size + 2 || data.mid(at + size, 2) != "\r\n") return std::nullopt;
    body += data.mid(at, size);
    at += size + 2;
  }
}

}  // namespace

// Expects the complete reply, as nothing more can be read after it. Statuses other than 200,
// redirects included, are failures, and their bodies are dropped.
updates::FeedFetcher::Result readHttpReply(const QByteArray& reply) {
  const auto malformed = [] {
    return failure(QCoreApplication::translate("HttpsFeedFetcher",
                                               "The update server's reply is not a valid HTTP reply."));
  };
  const qsizetype headEnd = reply.indexOf("\r\n\r\n");
  if (headEnd < 0) return malformed();
  // Splitting at the line feed leaves a carriage return on the lines, which the trimming below
  // removes. "HTTP/1.1 200 OK" then gives the code as its second word.
  const QList<QByteArray> lines = reply.left(headEnd).split('\n');
  const QList<QByteArray> status = lines.front().trimmed().split(' ');
  if (status.size() < 2 || !status[0].startsWith("HTTP/1.")) return malformed();
  bool ok = false;
  const int code = status[1].toInt(&ok);
  if (!ok) return malformed();
  if (code != 200)
    return failure(
        QCoreApplication::translate("HttpsFeedFetcher", "The update server answered with status %1.")
            .arg(code));

  std::optional<qlonglong> length;
  bool chunked = false;
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const qsizetype colon = lines[i].indexOf(':');
    if (colon < 0) return malformed();
    // Header names are case-insensitive, so they are compared in lower case.
    const QByteArray name = lines[i].left(colon).trimmed().toLower();
    const QByteArray value = lines[i].mid(colon + 1).trimmed();
    if (name == "transfer-encoding") {
      // Chunking is the last coding applied, so a list such as "gzip, chunked" also counts.
      chunked = value.toLower().endsWith("chunked");
    } else if (name == "content-length") {
      length = value.toLongLong(&ok);
      if (!ok || *length < 0) return malformed();
    }
  }
  const qsizetype bodyStart = headEnd + 4;
  // Chunked framing takes precedence over a Content-Length, as HTTP requires.
  if (chunked) {
    std::optional<QByteArray> body = unchunk(reply, bodyStart);
    if (!body) return malformed();
    return body->toStdString();
  }
  if (length) {
    if (reply.size() - bodyStart < *length)
      return failure(
          QCoreApplication::translate("HttpsFeedFetcher", "The update server's reply was cut short."));
    // Bytes beyond the stated length are left out.
    return reply.mid(bodyStart, *length).toStdString();
  }
  // With neither framing header, the close of the connection marks the end of the body.
  return reply.mid(bodyStart).toStdString();
}

// The socket and the time-out of one fetch; deleted once the event loop is back after its outcome,
// since the outcome is reported from one of their signals.
struct HttpsFeedFetcher::Request : QObject {
  QSslSocket socket{this};
  QTimer timeout{this};
  QByteArray reply;
  Done done;
  bool tooLarge = false;
};

HttpsFeedFetcher::HttpsFeedFetcher(QByteArray userAgent, QObject* parent)
    : QObject(parent), userAgent_(std::move(userAgent)) {}

HttpsFeedFetcher::~HttpsFeedFetcher() {
  // Abandoned: the sockets close without telling anyone.
  for (auto& [key, request] : requests_) request->socket.disconnect();
}

void HttpsFeedFetcher::fetch(const std::string& address, Done done) {
  // Strict parsing rejects a malformed address, where the tolerant mode would try to repair it.
  const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
  auto owned = std::make_unique<Request>();
  Request* request = owned.get();
  request->done = std::move(done);
  // The raw pointer is both the key and what the handlers capture. It stays valid until finish()
  // takes the request out.
  requests_.emplace(request, std::move(owned));
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
    // Reported from the event loop, as every other outcome.
    QTimer::singleShot(0, this, [this, request] {
      finish(request, failure(QCoreApplication::translate(
                          "HttpsFeedFetcher", "The update feed's address is not an https address.")));
    });
    return;
  }

  QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
  if (target.isEmpty()) target = "/";
  if (url.hasQuery()) target += "?" + url.query(QUrl::FullyEncoded).toLatin1();
  QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
  // QUrl gives an IPv6 host without its brackets, and the Host header needs them to tell the
  // address from the port.
  if (host.contains(':')) host = "[" + host + "]";
  if (url.port() != -1) host += ":" + QByteArray::number(url.port());
  // "Connection: close" makes the server end the connection after its reply, which is the signal
  // that the reply is complete.
  const QByteArray head = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: " + userAgent_ +
                          "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";

  QSslSocket& socket = request->socket;
  socket.setPeerVerifyMode(QSslSocket::VerifyPeer);
  // The request waits for the finished handshake, so nothing is written to a server whose
  // certificate failed verification.
  connect(&socket, &QSslSocket::encrypted, this, [request, head] { request->socket.write(head); });
  connect(&socket, &QSslSocket::readyRead, this, [this, request] {
    request->reply += request->socket.readAll();
    if (request->reply.size() > kMaxReply) {
      // Set before abort(), which can emit disconnected at once: that handler would otherwise
      // parse the oversized reply and report it first.
      request->tooLarge = true;
      request->socket.abort();
      finish(request, failure(QCoreApplication::translate("HttpsFeedFetcher",
                                                          "The update server's reply is too large.")));
    }
  });
  connect(&socket, &QSslSocket::disconnected, this, [this, request] {
    if (request->tooLarge) return;
    // Bytes may still be buffered when the connection closes.
    request->reply += request->socket.readAll();
    finish(request, readHttpReply(request->reply));
  });
  connect(&socket, &QSslSocket::errorOccurred, this, [this, request](QAbstractSocket::SocketError error) {
    // A server that closes after its reply, with or without the closing alert, ends the reply; a
    // reply cut short shows in its length.
    if (request->socket.isEncrypted() || !request->reply.isEmpty()) {
      if (error == QAbstractSocket::RemoteHostClosedError) return;  // disconnected follows
      request->reply += request->socket.readAll();
      if (!request->reply.isEmpty()) {
        finish(request, readHttpReply(request->reply));
        return;
      }
    }
    // Read before finish(), whose abort() resets the socket.
    QString why = request->socket.errorString();
    const QList<QSslError> sslErrors = request->socket.sslHandshakeErrors();
    if (!sslErrors.isEmpty()) {
      why = QCoreApplication::translate("HttpsFeedFetcher",
                                        "The update server's certificate is not trusted: %1")
                .arg(sslErrors.front().errorString());
    } else {
      why =
          QCoreApplication::translate("HttpsFeedFetcher", "The update server can't be reached: %1").arg(why);
    }
    finish(request, failure(why));
  });
  request->timeout.setSingleShot(true);
  connect(&request->timeout, &QTimer::timeout, this, [this, request] {
    finish(request, failure(QCoreApplication::translate("HttpsFeedFetcher",
                                                        "The update server didn't answer in time.")));
  });
  // Started before connecting and not restarted by incoming data, so the limit covers the whole
  // fetch, name lookup and handshake included.
  request->timeout.start(kTimeoutMs);
  socket.connectToHostEncrypted(url.host(), static_cast<quint16>(url.port(443)));
}

void HttpsFeedFetcher::finish(Request* request, Result result) {
  auto found = requests_.find(request);
  // Already finished: a second signal for the same request ends here, so `done` runs at most once.
  if (found == requests_.end()) return;
  Request* owned = found->second.release();
  requests_.erase(found);
  // Handlers are cut off before abort(), or its disconnected signal would call back into this
  // function.
  owned->socket.disconnect();
  owned->timeout.disconnect();
  owned->timeout.stop();
  owned->socket.abort();
  Done done = std::move(owned->done);
  // Deleted later because one of the socket's or timer's own signals may still be on the stack.
  owned->deleteLater();
  // Called last, when the map no longer holds this request, so the callback may start another
  // fetch.
  done(std::move(result));
}

}  // namespace trelk::ui
