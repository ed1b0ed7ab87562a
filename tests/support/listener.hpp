// A loopback TCP listener on 127.0.0.1 with a port of the system's choosing, served by a thread of
// its own, that records the bytes each accepted connection delivered before it closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "common/net.hpp"

namespace nuv_test {

class LoopbackListener {
 public:
  enum class Mode {
    Read,         // read every connection until the peer closes it
    CloseAtOnce,  // close every connection as soon as it is accepted, reading nothing
    Hold,         // accept, read nothing until release(), then read as Read does
  };

  explicit LoopbackListener(Mode mode = Mode::Read);
  // With a `greeting`, each accepted connection is sent that line first (as nuv's listener
  // greets, "nuv/1 <id>\n"), and a keyed frame is answered "stored <key>\n" once it is whole;
  // nothing is stored.
  LoopbackListener(Mode mode, std::string greeting);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  asio::ip::tcp::endpoint endpoint() const { return endpoint_; }

  // "127.0.0.1:<port>", as a listening agent enters itself in the registry.
  std::string address() const;

  // Connections accepted so far.
  std::size_t accepted() const;

  // In Hold mode: start reading the held connections and every later one.
  void release();

  // Waits until `count` connections have ended and returns the bytes of each, in accept order;
  // returns what there is when `timeout` passes first (fewer entries).
  std::vector<std::string> wait_for(std::size_t count,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct Connection;

  void accept_next();
  void read_next(Connection& connection);
  void finish(Connection& connection);

  Mode mode_;
  std::string greeting_;
  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_{context_};
  asio::ip::tcp::endpoint endpoint_;
  std::vector<std::unique_ptr<Connection>> connections_;  // touched only by the thread
  bool released_ = false;                                 // touched only by the thread

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> received_;  // per connection, guarded by mutex_
  std::vector<bool> ended_;            // per connection, guarded by mutex_
  std::thread thread_;
};

// A loopback listener that accepts nothing and whose accept queue is full, so that a connect
// to it is neither accepted nor refused: Linux drops the SYN and the connect runs into its
// time-out. Other systems may refuse instead; error() then tells.
class FullListener {
 public:
  FullListener();
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  // True when a connect timed out, so the queue is full.
  bool full() const { return full_; }
  // What the connect that did not succeed met (a time-out when full()).
  std::error_code error() const { return error_; }
  // "127.0.0.1:<port>", as a listening agent enters itself in the registry.
  std::string address() const;

 private:
  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_{context_};
  asio::ip::tcp::endpoint endpoint_;
  std::vector<std::unique_ptr<nuv::TcpStream>> queued_;
  bool full_ = false;
  std::error_code error_;
};

// A loopback port that nothing listens on (bound once, then released), for refused connects.
asio::ip::tcp::endpoint refused_endpoint();

}  // namespace nuv_test
