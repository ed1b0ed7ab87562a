#include "tests/support/listener.hpp"

#include <array>
#include <string_view>

#include <asio/post.hpp>
#include <asio/write.hpp>

namespace nuv_test {

struct LoopbackListener::Connection {
  explicit Connection(asio::io_context& context, std::size_t index)
      : socket(context), index(index) {}
  asio::ip::tcp::socket socket;
  std::size_t index;
  bool accepted = false;
  bool reading = false;
  bool answered = false;
  std::array<char, 64 * 1024> buffer{};
};

LoopbackListener::LoopbackListener(Mode mode) : LoopbackListener(mode, std::string()) {}

LoopbackListener::LoopbackListener(Mode mode, std::string greeting)
    : mode_(mode), greeting_(std::move(greeting)) {
  const asio::ip::tcp::endpoint any_port(asio::ip::address_v4::loopback(), 0);
  acceptor_.open(any_port.protocol());
  acceptor_.bind(any_port);
  acceptor_.listen();
  endpoint_ = acceptor_.local_endpoint();
  accept_next();
  thread_ = std::thread([this] { context_.run(); });
}

LoopbackListener::~LoopbackListener() {
  context_.stop();
  thread_.join();
}

std::string LoopbackListener::address() const {
  return "127.0.0.1:" + std::to_string(endpoint_.port());
}

std::size_t LoopbackListener::accepted() const {
  const std::lock_guard lock(mutex_);
  return received_.size();
}

void LoopbackListener::release() {
  asio::post(context_, [this] {
    released_ = true;
    for (auto& connection : connections_) {
      if (connection->accepted && !connection->reading) read_next(*connection);
    }
  });
}

std::vector<std::string> LoopbackListener::wait_for(std::size_t count,
                                                    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const auto enough = [&] {
    std::size_t prefix = 0;
    while (prefix < ended_.size() && ended_[prefix]) ++prefix;
    return prefix >= count;
  };
  changed_.wait_for(lock, timeout, enough);
  std::vector<std::string> result;
  for (std::size_t i = 0; i < received_.size() && i < count && ended_[i]; ++i) {
    result.push_back(received_[i]);
  }
  return result;
}

void LoopbackListener::accept_next() {
  // Only the last connection is still waiting to be accepted, so a connection's place in
  // connections_ is its place in accept order and in received_.
  auto connection = std::make_unique<Connection>(context_, connections_.size());
  Connection& pending = *connection;
  connections_.push_back(std::move(connection));
  acceptor_.async_accept(pending.socket, [this, &pending](const std::error_code& error) {
    if (error) return;  // the acceptor was closed or the context stopped
    pending.accepted = true;
    {
      const std::lock_guard lock(mutex_);
      received_.emplace_back();
      ended_.push_back(false);
    }
    if (!greeting_.empty()) {
      std::error_code ignored;  // a peer gone already leaves nothing to greet
      asio::write(pending.socket, asio::buffer(greeting_), ignored);
    }
    if (mode_ == Mode::CloseAtOnce) {
      std::error_code ignored;
      pending.socket.close(ignored);
      finish(pending);
    } else if (mode_ == Mode::Read || released_) {
      read_next(pending);
    }
    accept_next();
  });
}

void LoopbackListener::read_next(Connection& connection) {
  connection.reading = true;
  connection.socket.async_read_some(
      asio::buffer(connection.buffer),
      [this, &connection](const std::error_code& error, std::size_t length) {
        std::string answer;
        if (length > 0) {
          const std::lock_guard lock(mutex_);
          std::string& bytes = received_[connection.index];
          bytes.append(connection.buffer.data(), length);
          // A whole keyed frame, from a sender that read the greeting: say it was stored.
          constexpr std::string_view kKey = "__NUV_KEY__:";
          if (!greeting_.empty() && !connection.answered && bytes.size() >= 4) {
            const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
            const std::size_t size = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                                     (std::size_t{p[2]} << 8) | p[3];
            const std::string_view payload = std::string_view(bytes).substr(4);
            if (payload.size() >= size && payload.starts_with(kKey) &&
                payload.size() > kKey.size() + 32) {
              connection.answered = true;
              answer = "stored " + std::string(payload.substr(kKey.size(), 32)) + "\n";
            }
          }
        }
        if (!answer.empty()) {
          std::error_code ignored;  // a sender gone already stores the message itself
          asio::write(connection.socket, asio::buffer(answer), ignored);
        }
        if (error) {
          finish(connection);
          return;
        }
        read_next(connection);
      });
}

void LoopbackListener::finish(Connection& connection) {
  {
    const std::lock_guard lock(mutex_);
    ended_[connection.index] = true;
  }
  changed_.notify_all();
}

FullListener::FullListener() {
  acceptor_.open(asio::ip::tcp::v4());
  acceptor_.bind({asio::ip::address_v4::loopback(), 0});
  acceptor_.listen(0);
  endpoint_ = acceptor_.local_endpoint();
  // Nothing is accepted: connect until the queue is full and a connect times out.
  for (int i = 0; i < 16; ++i) {
    auto stream = nuv::connect_tcp(endpoint_, std::chrono::milliseconds(300));
    if (!stream) {
      full_ = stream.error() == std::errc::timed_out;
      error_ = stream.error();
      break;
    }
    queued_.push_back(std::move(*stream));
  }
}

std::string FullListener::address() const {
  return "127.0.0.1:" + std::to_string(endpoint_.port());
}

asio::ip::tcp::endpoint refused_endpoint() {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context);
  const asio::ip::tcp::endpoint any_port(asio::ip::address_v4::loopback(), 0);
  acceptor.open(any_port.protocol());
  acceptor.bind(any_port);
  return acceptor.local_endpoint();  // never listened on; closed when this returns
}

}  // namespace nuv_test
