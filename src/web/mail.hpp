// Mail delivery: one message through the SMTP server of the settings' "smtp" section, read
// afresh for every message. A small SMTP client of its own over Asio and the project's TLS: plain
// TCP, STARTTLS or implicit TLS, PLAIN authentication (never in clear to another host), and one
// deadline over the whole conversation. Send blocks its caller until the conversation ends: call
// it from a thread made for waiting on outside servers, never from a network thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "store/store.hpp"
#include "util/error.hpp"
#include "util/timefmt.hpp"

namespace boost::asio {
class io_context;
}

namespace qyl::web {

class Mailer {
 public:
  struct Options {
    std::chrono::milliseconds connectTimeout{15000};
    std::chrono::milliseconds deadline{30000};  // from the first connect to the QUIT's answer
  };
  explicit Mailer(std::shared_ptr<store::Store> s) : Mailer(std::move(s), Options()) {}
  Mailer(std::shared_ptr<store::Store> s, Options o) : store_(std::move(s)), opts_(o) {}

  Status Send(const std::string& to, const std::string& subject, const std::string& text, const std::string& html);
  // Ends the conversations under way (they fail) and refuses new ones.
  void Stop();

 private:
  std::shared_ptr<store::Store> store_;
  Options opts_;
  std::mutex mu_;
  bool stopped_ = false;
  std::set<boost::asio::io_context*> running_;
};

// host + ":" + port, an IPv6 literal in brackets.
std::string smtpAddress(const std::string& host, std::int64_t port);
// The whole message: headers, then a text and an HTML alternative; lines end in CR LF.
std::string buildMessage(const store::SMTPSettings& s, const std::string& to, const std::string& subject,
                         const std::string& text, const std::string& html, Time now = Clock::now());
// The text as an RFC 2047 Q-encoded word (several, folded) when it holds anything but printable
// ASCII; unchanged otherwise.
std::string encodeHeaderWord(std::string_view text);
// &, <, >, " and ' as character references.
std::string HTMLEscape(std::string_view text);

}  // namespace qyl::web
