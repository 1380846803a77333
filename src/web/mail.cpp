/*
 * Builds a mail message and delivers it over SMTP, each message in a conversation with an event
 * loop of its own that the calling thread runs. Mailer::Send has buildMessage write the text, then
 * spawns conversation::run, which goes through connection, greeting, EHLO, optional TLS and login,
 * envelope, data and QUIT in that order. Commands go out through write and replies come in through
 * expect and readLine; both directions switch to TLS once tls_ is set. stage_ names the step in
 * progress, so a failure or cut-off can say where it happened. Mailer::Stop halts the loops
 * registered in running_.
 */
#include "web/mail.hpp"

#include <openssl/rand.h>

#include <ctime>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "net/conn.hpp"
#include "net/tls.hpp"
#include "util/base64.hpp"

namespace qyl::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Bounds on what a server may send back: one reply line, and lines in one reply.
constexpr std::size_t kMaxLine = 4096;
constexpr std::size_t kMaxReplyLines = 100;

std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> b(bytes);
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // Uniqueness is all that is asked of these values.
    auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    // Each byte takes one of the clock's eight bytes, mixed with its index so that positions eight
    // apart still differ: 0 * 131 and 8 * 131 = 1048 have the low bytes 0 and 24.
    for (std::size_t i = 0; i < bytes; ++i) b[i] = static_cast<unsigned char>(t >> ((i % 8) * 8)) ^ static_cast<unsigned char>(i * 131);
  }
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// Decides whether a password may go out without TLS. The name is not resolved: only the literal
// "localhost" or a numeric loopback address counts.
bool isLocalHost(const std::string& host) {
  if (host == "localhost") return true;
  error_code ec;
  auto a = asio::ip::make_address(host, ec);
  return !ec && a.is_loopback();
}

// The bytes of DATA: bare line feeds become CR LF, and a line beginning with "." gets another.
std::string dotStuff(std::string_view msg) {
  std::string out;
  out.reserve(msg.size() + msg.size() / 64 + 8);
  // Starts true so that a dot at the very start of the message is doubled as well; without
  // doubling, a line holding just "." would end the mail early.
  bool lineStart = true;
  for (std::size_t i = 0; i < msg.size(); ++i) {
    char c = msg[i];
    if (lineStart && c == '.') out.push_back('.');
    if (c == '\n' && (i == 0 || msg[i - 1] != '\r')) out.push_back('\r');
    out.push_back(c);
    lineStart = c == '\n';
  }
  if (!out.ends_with("\r\n")) out += "\r\n";
  out += ".\r\n";
  return out;
}

struct reply {
  int code = 0;
  std::vector<std::string> lines;  // the texts after the code
  std::string text() const {
    std::string t = std::to_string(code);
    if (!lines.empty() && !lines.back().empty()) t += " " + lines.back();
    return t;
  }
};

// One SMTP conversation on its own io_context.
class conversation {
 public:
  // s is kept by reference and must outlive the conversation; Send holds it in a local for that
  // time.
  conversation(asio::io_context& ctx, const store::SMTPSettings& s, Mailer::Options o)
      : ctx_(ctx), s_(s), opts_(o), sock_(ctx.get_executor()), resolver_(ctx), limit_(ctx), deadline_(ctx) {}

  asio::awaitable<Status> run(const std::string& to, const std::string& message);
  // Where the conversation stood: the prefix of an error that ends it there.
  const std::string& stage() const { return stage_; }
  // Ends the pending waits: with the sockets closed and the look-up and timers cancelled, the
  // io_context runs out of work and Send can return before the deadline.
  void close() {
    error_code ec;
    if (tls_) tls_->Close();
    sock_.close(ec);
    resolver_.cancel();
    limit_.cancel();
    deadline_.cancel();
  }

 private:
  asio::awaitable<error_code> connect();
  asio::awaitable<error_code> startTLS();
  asio::awaitable<error_code> write(std::string_view data);
  asio::awaitable<std::optional<std::string>> readLine(error_code& ec);
  // The next reply; a failure when it could not be read or its code is not `want` (or `alt`).
  asio::awaitable<Result<reply>> expect(int want, int alt = 0);
  // line is held by reference and an awaitable starts only when awaited, so await the call in the
  // same expression that builds the text.
  asio::awaitable<Result<reply>> command(const std::string& line, int want, int alt = 0) {
    if (auto ec = co_await write(line + "\r\n")) co_return Fail(errText(ec));
    co_return co_await expect(want, alt);
  }
  asio::awaitable<Status> hello();
  // Closing the socket at the deadline makes the wait in progress fail with some other code;
  // timedOut_ puts the real cause in its place.
  std::string errText(const error_code& ec) const {
    if (timedOut_) return "i/o timeout";
    if (ec == asio::error::eof) return "EOF";
    return ec.message();
  }
  Error stageError(const std::string& cause) const { return Error(stage_ + cause); }

  asio::io_context& ctx_;
  const store::SMTPSettings& s_;
  Mailer::Options opts_;
  net::TcpConn::Socket sock_;
  // Set by startTLS just before the handshake; from then on write and readLine use it and sock_ is
  // idle.
  std::unique_ptr<net::TlsConn> tls_;
  std::shared_ptr<net::TlsContext> tlsCtx_;
  tcp::resolver resolver_;
  asio::steady_timer limit_;  // the connect timeout
  bool limited_ = false;
  asio::steady_timer deadline_;
  bool timedOut_ = false;
  std::string in_;
  std::string stage_;
  std::vector<std::string> ext_;  // EHLO keywords, upper case
  bool has(std::string_view kw) const { return std::find(ext_.begin(), ext_.end(), kw) != ext_.end(); }
};

asio::awaitable<error_code> conversation::write(std::string_view data) {
  if (tls_) co_return co_await net::WriteAll(*tls_, asio::buffer(data.data(), data.size()));
  auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(data.data(), data.size()), kAwait);
  (void)n;
  co_return ec;
}

asio::awaitable<std::optional<std::string>> conversation::readLine(error_code& ec) {
  for (;;) {
    if (auto nl = in_.find('\n'); nl != std::string::npos) {
      std::string line = in_.substr(0, nl);
      in_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return line;
    }
    // Checked only while no line end is in sight, so a server cannot grow the buffer without end:
    // at most 4096 + 4096 = 8192 bytes collect before the reply is given up.
    if (in_.size() > kMaxLine) {
      ec = asio::error::message_size;
      co_return std::nullopt;
    }
    char chunk[4096];
    std::size_t n = 0;
    if (tls_) {
      if (auto wec = co_await net::WaitReadable(*tls_)) {
        ec = wec;
        co_return std::nullopt;
      }
      n = tls_->ReadSome(std::span(reinterpret_cast<std::uint8_t*>(chunk), sizeof chunk), ec);
      // TLS records may arrive that carry no application data, so a readable connection is no
      // promise of text; wait again.
      if (ec == asio::error::would_block) {
        ec = {};
        continue;
      }
    } else {
      auto [rec, got] = co_await sock_.async_read_some(asio::buffer(chunk), kAwait);
      ec = rec;
      n = got;
    }
    if (!ec && n == 0) ec = asio::error::eof;
    if (ec) co_return std::nullopt;
    in_.append(chunk, n);
  }
}

// Collects lines until one has a blank, or nothing, after its code: "250-SIZE 1000" goes on, "250
// OK" ends the reply. The lines must share one code, and a reply the caller did not want becomes
// an error with its text.
asio::awaitable<Result<reply>> conversation::expect(int want, int alt) {
  reply r;
  for (;;) {
    error_code ec;
    auto line = co_await readLine(ec);
    if (!line) co_return Fail(errText(ec));
    if (line->size() < 3 || !std::isdigit(static_cast<unsigned char>((*line)[0])) ||
        !std::isdigit(static_cast<unsigned char>((*line)[1])) || !std::isdigit(static_cast<unsigned char>((*line)[2])) ||
        (line->size() > 3 && (*line)[3] != ' ' && (*line)[3] != '-'))
      co_return Fail("short response: " + *line);
    const int code = std::stoi(line->substr(0, 3));
    if (r.code && code != r.code) co_return Fail("unexpected multi-line response: " + *line);
    r.code = code;
    r.lines.push_back(line->size() > 4 ? line->substr(4) : std::string());
    if (line->size() <= 3 || (*line)[3] == ' ') break;
    if (r.lines.size() >= kMaxReplyLines) co_return Fail("response too long");
  }
  if (r.code != want && (alt == 0 || r.code != alt)) co_return Fail(r.text());
  co_return r;
}

asio::awaitable<error_code> conversation::connect() {
  // The handler may run after this returns: it touches members only.
  limit_.expires_after(opts_.connectTimeout);
  // The timer covers the name look-up and the connection attempts alike; limited_ records that it
  // fired, since the cancelled wait itself reports only an abort.
  limit_.async_wait([this](error_code ec) {
    if (ec) return;
    limited_ = true;
    resolver_.cancel();
    error_code cec;
    sock_.close(cec);
  });
  auto [rec, results] = co_await resolver_.async_resolve(s_.Host, std::to_string(s_.Port), kAwait);
  if (rec) {
    limit_.cancel();
    co_return limited_ ? error_code(asio::error::timed_out) : rec;
  }
  auto [cec, ep] = co_await asio::async_connect(sock_, results, kAwait);
  (void)ep;
  limit_.cancel();
  // A timer may have fired after the connection was made but before this resumes; the socket is
  // closed by then, so success must not be reported.
  if (limited_ || timedOut_) co_return error_code(asio::error::timed_out);
  co_return cec;
}

asio::awaitable<error_code> conversation::startTLS() {
  auto ctx = net::TlsContext::Client(!s_.SkipVerify);
  if (!ctx) co_return error_code(asio::error::no_protocol_option);
  tlsCtx_ = std::move(*ctx);
  auto t = net::TlsConn::Connect(*tlsCtx_, std::move(sock_), s_.Host);
  // sock_ was moved into the TLS connection; a fresh one keeps the later close calls valid.
  sock_ = net::TcpConn::Socket(ctx_.get_executor());
  if (!t) co_return error_code(asio::error::no_protocol_option);
  tls_ = std::move(*t);
  net::TlsConn* raw = tls_.get();
  co_return co_await net::AwaitDone([raw](net::Done d) { raw->AsyncHandshake(std::move(d)); });
}

// Fills ext_ anew each time it runs: after STARTTLS the server may offer other extensions, and the
// earlier list was received in clear.
asio::awaitable<Status> conversation::hello() {
  auto r = co_await command("EHLO localhost", 250);
  if (!r) {
    // A server from before ESMTP: no extensions.
    auto h = co_await command("HELO localhost", 250);
    if (!h) co_return Fail(h.error());
    ext_.clear();
    co_return Status{};
  }
  ext_.clear();
  for (std::size_t i = 1; i < r->lines.size(); ++i) {
    std::string kw = r->lines[i].substr(0, r->lines[i].find(' '));
    for (char& c : kw) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ext_.push_back(std::move(kw));
  }
  co_return Status{};
}

// Out of line: g++ 12 misreads the coroutine frame's allocator when the ramp is inlined.
[[gnu::noinline]] asio::awaitable<Status> conversation::run(const std::string& to, const std::string& message) {
  // Runs across all steps, unlike the timer in connect. It only closes the connection; the step
  // waiting on it then fails and run returns its error.
  deadline_.expires_after(opts_.deadline);
  deadline_.async_wait([this](error_code ec) {
    if (ec) return;
    timedOut_ = true;
    error_code cec;
    if (tls_) tls_->Close();
    sock_.close(cec);
  });
  std::string mode = s_.TLSMode;
  for (char& c : mode) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool implicitTLS = mode == "tls", starttls = mode == "starttls";
  const std::string addr = smtpAddress(s_.Host, s_.Port);

  stage_ = (implicitTLS ? "web: SMTP TLS connection to " : "web: SMTP connection to ") + addr + ": ";
  if (auto ec = co_await connect()) co_return Fail(stageError(errText(ec)));
  // With implicit TLS the handshake precedes the server's greeting; with STARTTLS it follows the
  // first EHLO. A mode that is neither stays in clear.
  if (implicitTLS) {
    if (auto ec = co_await startTLS()) co_return Fail(stageError(errText(ec)));
  }
  stage_ = "web: SMTP handshake: ";
  if (auto g = co_await expect(220); !g) co_return Fail(stageError(g.error().Text()));
  if (auto h = co_await hello(); !h) co_return Fail(stageError(h.error().Text()));
  if (starttls) {
    // No falling back to clear text: a server without the extension ends the delivery.
    if (!has("STARTTLS")) co_return Fail(Error("web: server does not offer STARTTLS"));
    stage_ = "web: STARTTLS: ";
    if (auto r = co_await command("STARTTLS", 220); !r) co_return Fail(stageError(r.error().Text()));
    in_.clear();  // nothing sent before the upgrade may be read as if it came encrypted
    if (auto ec = co_await startTLS()) co_return Fail(stageError(errText(ec)));
    if (auto h = co_await hello(); !h) co_return Fail(stageError(h.error().Text()));
  }
  if (!s_.Username.empty() && has("AUTH")) {
    stage_ = "web: SMTP authentication: ";
    // The password would cross the network readable by anyone on the way.
    if (!tls_ && !isLocalHost(s_.Host)) co_return Fail(stageError("unencrypted connection"));
    // PLAIN wants three fields parted by NUL bytes, the first left empty. std::string(1, '\0') is
    // needed because the literal "\0" would convert to an empty string.
    const std::string token = EncodeBase64(std::string(1, '\0') + s_.Username + std::string(1, '\0') + s_.Password);
    if (auto r = co_await command("AUTH PLAIN " + token, 235); !r) co_return Fail(stageError(r.error().Text()));
  }
  stage_ = "web: SMTP MAIL FROM: ";
  // buildMessage declares its parts as 8bit, so a server that knows the extension is told of it.
  const std::string body8 = has("8BITMIME") ? " BODY=8BITMIME" : "";
  if (auto r = co_await command("MAIL FROM:<" + s_.From + ">" + body8, 250); !r) co_return Fail(stageError(r.error().Text()));
  stage_ = "web: SMTP RCPT TO: ";
  // 251 also accepts the recipient: the server will forward the mail.
  if (auto r = co_await command("RCPT TO:<" + to + ">", 250, 251); !r) co_return Fail(stageError(r.error().Text()));
  stage_ = "web: SMTP DATA: ";
  if (auto r = co_await command("DATA", 354); !r) co_return Fail(stageError(r.error().Text()));
  stage_ = "web: writing message body: ";
  if (auto ec = co_await write(dotStuff(message))) co_return Fail(stageError(errText(ec)));
  stage_ = "web: closing message body: ";
  if (auto r = co_await expect(250); !r) co_return Fail(stageError(r.error().Text()));
  stage_ = "";
  if (auto r = co_await command("QUIT", 221); !r) co_return Fail(r.error());
  co_return Status{};
}

// Line breaks count as well, so encodeHeaderWord writes them as =0D and =0A and they cannot begin
// a new header line.
bool needsEncoding(std::string_view s) {
  for (unsigned char c : s)
    if ((c < ' ' || c > '~') && c != '\t') return true;
  return false;
}

}  // namespace

std::string HTMLEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string encodeHeaderWord(std::string_view text) {
  if (!needsEncoding(text)) return std::string(text);
  constexpr std::string_view open = "=?utf-8?q?", close = "?=";
  // An encoded word may be 75 characters long; the 10 of the opening and the 2 of the closing
  // leave 63.
  constexpr std::size_t maxWord = 75 - open.size() - close.size();
  std::string out, word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += "\r\n ";
    out += std::string(open) + word + std::string(close);
    word.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    // One character (all bytes of a UTF-8 sequence) stays within one word.
    std::size_t len = 1;
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0xF0) len = 4;
    else if (lead >= 0xE0) len = 3;
    else if (lead >= 0xC0) len = 2;
    len = std::min(len, text.size() - i);
    std::string enc;
    for (std::size_t k = 0; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      // A blank turns into "_", so a real "_" has to be escaped as =5F, like "=" and "?". "é"
      // becomes =C3=A9.
      if (b == ' ') enc += '_';
      else if (b > ' ' && b <= '~' && b != '=' && b != '?' && b != '_') enc += static_cast<char>(b);
      else enc += fmt::format("={:02X}", b);
    }
    if (word.size() + enc.size() > maxWord) flush();
    word += enc;
    i += len;
  }
  flush();
  return out;
}

std::string smtpAddress(const std::string& host, std::int64_t port) {
  // The colons of an IPv6 literal would run into the one before the port: "::1" and 587 give
  // "[::1]:587".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string buildMessage(const store::SMTPSettings& s, const std::string& to, const std::string& subject,
                         const std::string& text, const std::string& html, Time now) {
  // A boundary that occurs in neither body, so no line of theirs can end a part early.
  std::string boundary;
  do boundary = "qyl-" + randomHex(12);
  while (text.find(boundary) != std::string::npos || html.find(boundary) != std::string::npos);
  const std::time_t t = Clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %z", &tm);
  const auto at = s.From.rfind('@');
  const std::string domain = at == std::string::npos ? "localhost" : s.From.substr(at + 1);
  std::string m;
  m += "From: " + (s.FromName.empty() ? s.From : encodeHeaderWord(s.FromName) + " <" + s.From + ">") + "\r\n";
  m += "To: " + to + "\r\n";
  m += "Subject: " + encodeHeaderWord(subject) + "\r\n";
  m += std::string("Date: ") + date + "\r\n";
  m += "Message-ID: <" + randomHex(16) + "@" + domain + ">\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n";
  m += "\r\n";
  // Plain text goes first because readers of multipart/alternative take the last part they can
  // show. Bare line feeds in the bodies stay until dotStuff.
  for (const auto& [type, body] : {std::pair<const char*, const std::string*>{"text/plain", &text}, {"text/html", &html}}) {
    m += "--" + boundary + "\r\n";
    m += std::string("Content-Type: ") + type + "; charset=utf-8\r\n";
    m += "Content-Transfer-Encoding: 8bit\r\n\r\n";
    m += *body + "\r\n";
  }
  m += "--" + boundary + "--\r\n";
  return m;
}

Status Mailer::Send(const std::string& to, const std::string& subject, const std::string& text, const std::string& html) {
  const store::SMTPSettings s = store_->SMTP();
  if (!s.Enabled || s.Host.empty()) return Fail("web: SMTP is not configured");
  const std::string message = buildMessage(s, to, subject, text, html);
  asio::io_context ctx(1);
  {
    // Registered under the lock that Stop takes, so a conversation is either refused here or seen
    // by Stop. A context stopped before it runs stays stopped, and run_for returns at once.
    std::lock_guard lk(mu_);
    if (stopped_) return Fail("web: the mailer has stopped");
    running_.insert(&ctx);
  }
  conversation conv(ctx, s, opts_);
  std::optional<Status> result;
  asio::co_spawn(ctx, conv.run(to, message), [&](std::exception_ptr e, Status st) {
    result = e ? Status(Fail("web: SMTP: internal error")) : std::move(st);
    conv.close();
  });
  // The deadline closes the connection, which ends every wait; a name look-up that never
  // returns is left behind a second later.
  ctx.run_for(opts_.deadline + std::chrono::seconds(1));
  {
    // Taken out before ctx is destroyed; otherwise Stop could reach a dead context.
    std::lock_guard lk(mu_);
    running_.erase(&ctx);
  }
  // No result means the loop ended before run did, by Stop or by the time limit; stage tells how
  // far it got.
  if (!result) {
    conv.close();
    return Fail(conv.stage() + (stopped_ ? "the mailer has stopped" : "i/o timeout"));
  }
  return *result;
}

void Mailer::Stop() {
  std::lock_guard lk(mu_);
  stopped_ = true;
  for (auto* c : running_) c->stop();
}

}  // namespace qyl::web
