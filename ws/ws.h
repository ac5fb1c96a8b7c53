// The server side of the WebSocket protocol (RFC 6455) for the bridge's sessions, on Beast's
// websocket::stream: upgrade one HTTP request that the front door hands over, read whole client
// messages, write each reply as one unfragmented text frame. No subprotocols, no extensions.
//
// Threads: a Conn lives on the executor of the socket it was given (the connection's strand).
// Every member but the constructor must be called there; completion handlers run there too.
// Accept runs on the front door's handler, which is on that strand as well.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/error.h"
#include "net/http.h"

namespace ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

inline constexpr size_t kMaxMessage = 1 << 20;                 // largest frame payload and whole message
inline constexpr auto kWriteLimit = std::chrono::seconds(10);  // for each frame written
// How long the closing handshake may take (our close answered, waiting for the client's end)
// before the socket is closed anyway; it also bounds the writing of the 101 answer.
inline constexpr auto kHandshakeLimit = std::chrono::seconds(5);
// Replies waiting to be written beyond which the session stops reading until they are out.
inline constexpr size_t kMaxQueued = 64;

// Upgrade header equal to "websocket" (any case) and Connection header containing "upgrade".
bool IsUpgrade(const net::http::Request& r);

// The Sec-WebSocket-Accept value for a key.
std::string AcceptKey(std::string_view key);

// A TCP socket that first gives out the bytes the HTTP server had read behind the upgrade
// request, so that nothing a client sent right after its handshake is lost. While the 101 answer
// goes out it sends our own answer instead of Beast's (which always adds a Server header).
class PrefixedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;

  PrefixedSocket(tcp::socket s, std::string prefix) : s_(std::move(s)), prefix_(std::move(prefix)) {}

  executor_type get_executor() { return s_.get_executor(); }
  tcp::socket& next_layer() { return s_; }
  const tcp::socket& next_layer() const { return s_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& buffers) {
          if (pos_ >= prefix_.size()) return s_.async_read_some(buffers, std::move(handler));
          const size_t n = asio::buffer_copy(buffers, asio::buffer(prefix_) + pos_);
          pos_ += n;
          if (pos_ == prefix_.size()) {
            std::string().swap(prefix_);
            pos_ = 0;
          }
          auto ex = asio::get_associated_executor(handler, s_.get_executor());
          asio::post(ex, [h = std::move(handler), n]() mutable { std::move(h)(error_code{}, n); });
        },
        token, b);
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          if (!answer_.empty() && !answered_) {
            // Only a 101 is replaced: a refusal of Beast's goes out as it is.
            char start[12] = {};
            const size_t got = asio::buffer_copy(asio::buffer(start), buffers);
            if (std::string_view(start, got) != "HTTP/1.1 101") std::string().swap(answer_);
          }
          if (answer_.empty()) return s_.async_write_some(buffers, std::move(handler));
          const size_t n = asio::buffer_size(buffers);
          auto done = [h = std::move(handler), n](error_code ec, size_t) mutable { std::move(h)(ec, ec ? 0 : n); };
          if (answered_) {
            // The rest of Beast's answer: already replaced by ours.
            auto ex = asio::get_associated_executor(done, s_.get_executor());
            return asio::post(ex, [d = std::move(done)]() mutable { d(error_code{}, 0); });
          }
          answered_ = true;
          asio::async_write(s_, asio::buffer(answer_), std::move(done));
        },
        token, b);
  }

  // Until EndHandshake, what Beast writes is taken as its 101 answer and `answer` goes out instead.
  void ReplaceAnswer(std::string answer) { answer_ = std::move(answer); }
  void EndHandshake() { std::string().swap(answer_); }

 private:
  tcp::socket s_;
  std::string prefix_;  // bytes [pos_, end) not yet given out
  size_t pos_ = 0;
  std::string answer_;  // while the handshake runs: our 101 answer
  bool answered_ = false;
};

// The closing handshake's end on the socket underneath (found by Beast through the argument).
void teardown(beast::role_type role, PrefixedSocket& s, error_code& ec);
template <class Handler>
void async_teardown(beast::role_type role, PrefixedSocket& s, Handler&& h) {
  beast::websocket::async_teardown(role, s.next_layer(), std::forward<Handler>(h));
}

// One upgraded connection, shared by its session and its own pending timers. Owns the socket.
//
// Reading: one Read at a time; a message larger than kMaxMessage is refused with close status
// 1009 before its payload is read; pings are answered and a close is echoed on the way, and
// RFC 6455's framing rules are enforced (a violation fails the read with close status 1002).
// Writing: Write queues a text frame; frames go out whole, one at a time, in order, each within
// kWriteLimit. A frame that cannot go out whole (an error, or the limit passing) closes the
// connection, and later frames are dropped.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using Request = beast::http::request<beast::http::empty_body>;

  Conn(tcp::socket s, std::string buffered, Request upgrade);

  tcp::socket::executor_type executor() { return ws_.get_executor(); }

  // Answers the upgrade request with 101 (only Upgrade, Connection and Sec-WebSocket-Accept);
  // `done(true)` once it is out, `done(false)` (the connection closed) when it cannot be.
  void Handshake(std::function<void(bool)> done);

  // Reads the next whole data message (text and binary alike). With nothing complete within
  // `limit` the connection is closed and the read fails. `done(ok, message)`; the message
  // stays valid until the next Read.
  template <class Handler>
  void Read(net::Duration limit, Handler&& done) {
    rbuf_.consume(rbuf_.size());
    reading_ = true;
    readBy_ = net::Clock::now() + limit;
    armRead();
    ws_.async_read(rbuf_, [self = shared_from_this(), h = std::forward<Handler>(done)](error_code ec, size_t) mutable {
      self->reading_ = false;
      if (ec) {
        self->readFailed_ = true;
        return h(false, std::string_view());
      }
      const auto data = self->rbuf_.cdata();
      h(true, std::string_view(static_cast<const char*>(data.data()), data.size()));
    });
  }

  // Queues one text frame. Dropped once the connection is closed or broken.
  void Write(std::string text);
  // How long one frame may take to write (kWriteLimit); tests shorten it.
  void SetWriteLimit(net::Duration d) { writeLimit_ = d; }
  // Replies queued and not yet written whole.
  size_t Queued() const { return wq_.size(); }
  // Called (once per setting) when the queue has fallen to half of kMaxQueued or the connection
  // is closed; the session sets it while it waits to read on.
  void OnDrained(std::function<void()> f) { drained_ = std::move(f); }

  // Closes the connection at once, without a close frame; pending reads and writes fail.
  void Close();
  // Closes the connection once every queued frame is out (at once when none is queued). With a
  // `code`, a close frame with it and `reason` (at most 123 bytes) goes out first, and the
  // client's answer to it is waited for at most kHandshakeLimit.
  void CloseWhenWritten(uint16_t code = 0, std::string reason = {});
  bool Closed() const { return closed_; }

 private:
  // The read and write limits share the work of their timers between requests: a timer stays
  // set while the limit it watches moves later (one reply after another), and when it fires
  // early it is set again for the limit as it stands. So a steady exchange sets each timer once
  // per limit's length, not once per message.
  void armRead();
  void armWrite();
  void onReadTimer();
  void onWriteTimer();
  void writeNext();
  void fireDrained();
  // Every queued frame is out and the connection is to close: with its close frame, if any.
  void finishClose();

  beast::websocket::stream<PrefixedSocket> ws_;
  Request upgrade_;
  beast::flat_buffer rbuf_;
  asio::steady_timer rtimer_;  // fires at or before the read limit
  asio::steady_timer wtimer_;  // fires at or before the write limit of the frame being written
  net::TimePoint readBy_{};    // while reading_: when the read fails
  net::TimePoint writeBy_{};   // while writing_: when the frame fails
  net::TimePoint rtimerAt_{};  // while rtimerSet_: when rtimer_ fires
  net::TimePoint wtimerAt_{};
  bool rtimerSet_ = false;
  bool wtimerSet_ = false;
  bool reading_ = false;
  net::Duration writeLimit_ = kWriteLimit;
  std::deque<std::string> wq_;  // wq_.front() is being written while writing_
  bool writing_ = false;
  bool closed_ = false;
  bool readFailed_ = false;
  bool closeWhenWritten_ = false;
  uint16_t closeCode_ = 0;  // the close frame's status, 0 for none
  std::string closeReason_;
  bool closeSent_ = false;  // the close frame is on its way: nothing more is written
  std::function<void()> drained_;
};

// Checks the upgrade and takes the connection over from the HTTP server. A request that is not
// a proper upgrade gets 400 "WebSocket required" through net::http::Error and the error "not a
// websocket request"; a writer that cannot hand over its connection gives "cannot hijack" and
// answers nothing. The 101 answer is sent by Handshake; headers set on `w` are not sent.
base::Result<std::shared_ptr<Conn>> Accept(net::http::ResponseWriter& w, const net::http::Request& r);

}  // namespace ws
