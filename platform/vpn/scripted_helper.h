// A stand-in for the helper in tests: a socket in a fresh folder and scripted answers.
#ifndef TRELK_VPN_SCRIPTED_HELPER_H
#define TRELK_VPN_SCRIPTED_HELPER_H

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vpn/helper_client.h"

namespace trelk::vpn {

// A stand-in for the helper on a socket in a fresh folder: it answers each request line with the
// lines `answer` gives, for one connection after another, until it is destroyed.
class ScriptedHelper {
 public:
  using Answer = std::function<std::vector<std::string>(const helper::Message& request)>;

  explicit ScriptedHelper(Answer answer, std::vector<std::string> greeting = {})
      : answer_(std::move(answer)), greeting_(std::move(greeting)) {
    char pattern[] = "/tmp/trelk-helper-test-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    path_ = folder_ + "/tunneld.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.data(), path_.size());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    thread_ = std::thread([this] { serve(); });
  }

  ~ScriptedHelper() {
    ::shutdown(listener_, SHUT_RDWR);
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    std::filesystem::remove_all(folder_);
  }

  HelperConnection::Options options() const {
    return {.socketPath = path_,
            .application = "net.example.trelk",
            .appGroup = "group.net.example.trelk",
            .replyTimeout = std::chrono::seconds(30)};
  }

  // While set, every new connection is refused the way the helper refuses a peer outside its group.
  void refuse(bool refusing) { refusing_ = refusing; }

  // Requests received, in order.
  std::vector<helper::Message> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // The hand-off with the application's side: waits until `count` requests have come, with a bound
  // against a hang (never a measure). The requests received by then.
  std::vector<helper::Message> waitForRequests(std::size_t count) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return requests_.size() >= count; }))
        << "waited for request " << count;
    return requests_;
  }

  // Waits in the same way until `count` connections have been closed by either side; whatever the
  // helper wrote on them is by then waiting to be read.
  void waitForClosedConnections(std::size_t count) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return closed_ >= count; }))
        << "waited for connection " << count << " to close";
  }

 private:
  void closed(int client) {
    client_ = -1;
    ::close(client);
    {
      std::lock_guard lock(mutex_);
      ++closed_;
    }
    arrived_.notify_all();
  }

  void serve() {
    while (true) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      client_ = client;
      if (refusing_) {
        write(client,
              helper::encodeLine(helper::errorReply(0, {std::string(helper::kHelperErrorDomain),
                                                        helper::helperErrorNotPermitted, "not allowed"})));
        closed(client);
        continue;
      }
      bool open = true;
      for (const auto& line : greeting_) {
        if (line.empty()) open = false;  // an empty line closes the connection
        if (open) write(client, line);
      }
      helper::LineReader reader;
      char buffer[4096];
      while (open) {
        const auto n = ::recv(client, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        reader.append(std::string_view(buffer, static_cast<std::size_t>(n)));
        while (auto line = reader.next()) {
          if (!*line) {
            open = false;
            break;
          }
          auto message = helper::parseLine(**line);
          if (!message) continue;
          {
            std::lock_guard lock(mutex_);
            requests_.push_back(*message);
          }
          arrived_.notify_all();
          for (const auto& answer : answer_(*message)) {
            if (answer.empty()) {
              open = false;  // an empty answer closes the connection
              break;
            }
            write(client, answer);
          }
        }
      }
      closed(client);
    }
  }

  static void write(int fd, const std::string& line) {
    std::size_t sent = 0;
    while (sent < line.size()) {
      const auto n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  Answer answer_;
  std::vector<std::string> greeting_;
  std::string folder_;
  std::string path_;
  int listener_ = -1;
  std::atomic<int> client_{-1};
  std::atomic<bool> refusing_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<helper::Message> requests_;
  std::size_t closed_ = 0;
};

}  // namespace trelk::vpn

#endif
