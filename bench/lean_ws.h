// A WebSocket client as lean as the direct Modbus client it is compared with: blocking
// system calls on an already upgraded socket, one send per request and as few receives as the
// answer needs, so the round-trip figures measure the bridge and not the client.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace bench {

class LeanWs {
 public:
  explicit LeanWs(int fd) : fd_(fd) {
    int flags = fcntl(fd_, F_GETFL, 0);
    fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  }

  bool SendText(std::string_view text) {
    std::string f;
    f.reserve(text.size() + 14);
    f.push_back(static_cast<char>(0x81));
    if (text.size() < 126) {
      f.push_back(static_cast<char>(0x80 | text.size()));
    } else {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(text.size() >> 8));
      f.push_back(static_cast<char>(text.size() & 0xff));
    }
    const uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < text.size(); ++i) f.push_back(static_cast<char>(text[i] ^ key[i % 4]));
    return ::send(fd_, f.data(), f.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(f.size());
  }

  // The payload of the next frame (the bridge sends only unfragmented text frames).
  bool ReadText(std::string* out) {
    if (!fill(2)) return false;
    size_t len = static_cast<uint8_t>(buf_[pos_ + 1]) & 0x7f;
    size_t head = 2;
    if (len == 126) {
      if (!fill(4)) return false;
      len = static_cast<size_t>(static_cast<uint8_t>(buf_[pos_ + 2]) << 8 | static_cast<uint8_t>(buf_[pos_ + 3]));
      head = 4;
    } else if (len == 127) {
      return false;  // replies here are small
    }
    if (!fill(head + len)) return false;
    out->assign(buf_, pos_ + head, len);
    pos_ += head + len;
    return true;
  }

 private:
  // Makes at least n unread bytes available.
  bool fill(size_t n) {
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    while (buf_.size() - pos_ < n) {
      char tmp[16384];
      ssize_t r = ::recv(fd_, tmp, sizeof tmp, 0);
      if (r <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(r));
    }
    return true;
  }

  int fd_;
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace bench
