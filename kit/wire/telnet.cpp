#include "kit/telnet.hpp"

#include <new>

// libtelnet.h uses size_t without declaring it.
// clang-format off
#include <cstddef>
#include <libtelnet.h>
// clang-format on

namespace vq::kit {

namespace {

// Two options are ours to agree to, because the door does them anyway: it
// echoes what the caller types (ECHO on our side) and never sends go-ahead
// (SGA both ways). Refusing them would tell a client that the host put in
// character mode to go back to echoing locally, and every key would show
// twice. libtelnet answers every other WILL with DONT and every other DO
// with WONT; it keeps the state of each option (RFC 1143), so neither an
// answer nor a refusal can start a loop.
constexpr telnet_telopt_t kOptions[] = {{TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
                                        {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
                                        {-1, 0, 0}};

}  // namespace

struct TelnetFilter::Impl {
  telnet_t* telnet = nullptr;
  // Where the current call wants the events to go.
  std::string* data = nullptr;
  std::string* reply = nullptr;
  // A subnegotiation too long for libtelnet's buffer: libtelnet gives up on
  // it and carries on in data mode, so the rest of the payload would come
  // through as data until the IAC that ends it.
  bool skipping_sb = false;
  // What the byte being parsed gave rise to. libtelnet reports that overflow
  // only as a warning, without an error code; it is the one warning that
  // comes alone, where the others come with a subnegotiation event.
  bool warned = false;
  bool other_event = false;
  // The peer sent IAC SB COMPRESS2 and libtelnet began inflating our input.
  // Nothing agreed to that, and a caller's keystrokes are not a zlib stream.
  bool inflating = false;

  Impl() { open(); }
  ~Impl() { telnet_free(telnet); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void open() {
    telnet = telnet_init(kOptions, &Impl::on_event, 0, this);
    if (telnet == nullptr) throw std::bad_alloc();
  }

  // A fresh parser, in data mode. It forgets what ECHO and SGA were agreed
  // to; a client that asks again gets the same answer.
  void reopen() {
    telnet_free(telnet);
    telnet = nullptr;
    skipping_sb = false;
    inflating = false;
    open();
  }

  void on(const telnet_event_t& ev) {
    switch (ev.type) {
      case TELNET_EV_DATA:
        if (data != nullptr && !skipping_sb) data->append(ev.data.buffer, ev.data.size);
        break;
      case TELNET_EV_SEND:
        if (reply != nullptr) reply->append(ev.data.buffer, ev.data.size);
        break;
      case TELNET_EV_COMPRESS:
        if (ev.compress.state != 0) inflating = true;
        break;
      case TELNET_EV_WARNING:
      case TELNET_EV_ERROR:
        warned = true;
        return;
      default:
        // Any command ends an overlong subnegotiation, just as libtelnet
        // itself ends one that is interrupted by a command.
        skipping_sb = false;
        break;
    }
    other_event = true;
  }

  // Hands libtelnet one byte per call: when something goes wrong we know
  // exactly which byte did it, and libtelnet has swallowed no later one.
  void parse(unsigned char b) {
    const char c = static_cast<char>(b);
    warned = false;
    other_event = false;
    telnet_recv(telnet, &c, 1);
    if (warned && !other_event) skipping_sb = true;
    if (inflating) {
      reopen();
      // The usual end of a subnegotiation is IAC SE. Any other command after
      // IAC also ends it, and is then still a command of its own, which the
      // new parser must see.
      if (b != TELNET_SE) {
        const char command[2] = {static_cast<char>(TELNET_IAC), c};
        telnet_recv(telnet, command, sizeof command);
      }
    }
  }

  static void on_event(telnet_t* /*telnet*/, telnet_event_t* ev, void* self) {
    static_cast<Impl*>(self)->on(*ev);
  }
};

TelnetFilter::TelnetFilter() : impl_(std::make_unique<Impl>()) {}

TelnetFilter::~TelnetFilter() = default;

void TelnetFilter::receive(std::span<const unsigned char> wire, std::string& data,
                           std::string& reply) {
  Impl& im = *impl_;
  im.data = &data;
  im.reply = &reply;
  for (const unsigned char b : wire) im.parse(b);
  im.data = nullptr;
  im.reply = nullptr;
}

void TelnetFilter::send(std::span<const unsigned char> data, std::string& wire) {
  Impl& im = *impl_;
  im.reply = &wire;
  telnet_send(im.telnet, reinterpret_cast<const char*>(data.data()), data.size());
  im.reply = nullptr;
}

}  // namespace vq::kit
