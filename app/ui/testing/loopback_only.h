// For tests of anything that may reach the network through Qt (the updater's feed above all): every
// connection of the process to a host other than loopback fails the test and is sent to a loopback
// port that refuses it, so nothing leaves the machine. Install it once, before the first connection.
#pragma once

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QNetworkProxyFactory>

namespace trelk::ui::testing {

class LoopbackOnly final : public QNetworkProxyFactory {
 public:
  QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
    const QString host = query.peerHostName();
    if (host == QLatin1String("localhost") || QHostAddress(host).isLoopback()) {
      return {QNetworkProxy(QNetworkProxy::NoProxy)};
    }
    ADD_FAILURE() << "a test would contact " << host.toStdString();
    return {QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 1)};
  }

  // The process's connections go through it from now on (Qt owns the factory).
  static void install() { QNetworkProxyFactory::setApplicationProxyFactory(new LoopbackOnly); }
};

}  // namespace trelk::ui::testing
