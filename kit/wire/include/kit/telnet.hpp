// The telnet layer of a socket channel. Bytes in, events out: it never
// touches a socket. libtelnet does the protocol; this wraps it so that the
// rest of the kit sees only the caller's data bytes.
#pragma once

#include <memory>
#include <span>
#include <string>

namespace vq::kit {

class TelnetFilter {
 public:
  TelnetFilter();
  ~TelnetFilter();
  TelnetFilter(const TelnetFilter&) = delete;
  TelnetFilter& operator=(const TelnetFilter&) = delete;

  // Takes bytes as they came off the wire (a command may be split across
  // calls). Appends the caller's data to `data` (IAC IAC becomes one 0xFF,
  // commands and subnegotiations are dropped) and any answer the protocol
  // needs (refusing options we do not support) to `reply`.
  void receive(std::span<const unsigned char> wire, std::string& data, std::string& reply);

  // Appends `data` to `wire` ready to send: every 0xFF doubled.
  void send(std::span<const unsigned char> data, std::string& wire);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vq::kit
