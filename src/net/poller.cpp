#include "net/poller.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

namespace qyl::net {

asio::execution_context::id Poller::id;

namespace {

error_code lastError() { return error_code(errno, boost::system::system_category()); }

// After a call that failed: would_block, and the readiness it ended, when it would have waited.
error_code failure(bool& ready) {
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    ready = false;
    return asio::error::would_block;
  }
  return lastError();
}

}  // namespace

Poller::Poller(asio::execution_context& ctx)
    : asio::execution_context::service(ctx), ctx_(static_cast<asio::io_context&>(ctx)), watch_(ctx_) {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) throw boost::system::system_error(lastError(), "epoll_create1");
  watch_.assign(epfd_);
  arm();
}

Poller::~Poller() {
  error_code ec;
  watch_.close(ec);  // closes epfd_
}

Poller& Poller::Of(asio::io_context& ctx) { return asio::use_service<Poller>(ctx); }

void Poller::shutdown() {
  // Pending callbacks may own the sockets that hold them: take them all out first, drop them
  // without the lock (dropping one may destroy a socket, which unlinks itself).
  std::vector<Wake> wakes;
  std::vector<PolledSocket::Pending> rest;
  {
    std::lock_guard lk(listMutex_);
    stopped_.store(true);
    for (PolledSocket* s = head_; s != nullptr; s = s->next_) {
      Wake w;
      PolledSocket::Pending p;
      s->takeAll(w, p);
      if (w.fn != nullptr) wakes.push_back(std::move(w));
      if (p.read || p.write || p.writeAll) rest.push_back(std::move(p));
    }
  }
  wakes.clear();
  rest.clear();
  error_code ec;
  watch_.cancel(ec);
}

bool Poller::add(PolledSocket* s, error_code& ec) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = s;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, s->fd_, &ev) != 0) {
    ec = lastError();
    return false;
  }
  std::lock_guard lk(listMutex_);
  s->next_ = head_;
  if (head_ != nullptr) head_->prev_ = s;
  head_ = s;
  return true;
}

void Poller::forget(PolledSocket* s) {
  // Closing the descriptor is not enough: a copy of it in a child process that inherited it
  // would keep it in the set, with its readiness pointing at freed memory.
  (void)::epoll_ctl(epfd_, EPOLL_CTL_DEL, s->fd_, nullptr);
  {
    std::lock_guard lk(listMutex_);
    if (s->prev_ != nullptr) s->prev_->next_ = s->next_;
    else if (head_ == s) head_ = s->next_;
    if (s->next_ != nullptr) s->next_->prev_ = s->prev_;
    s->prev_ = s->next_ = nullptr;
  }
  if (current_ == s) currentGone_ = true;
  for (int i = batchPos_ + 1; i < batchLen_; ++i) {
    if (batch_[i].data.ptr == s) batch_[i].data.ptr = nullptr;
  }
}

// Waits for the set to have readiness. Armed before each drain, so that readiness arriving while
// the drain runs completes the wait and is not missed.
void Poller::arm() {
  watch_.async_wait(asio::posix::descriptor_base::wait_read, [this](error_code ec) {
    if (ec) return;  // shutting down
    arm();
    drain();
  });
}

// Edge-triggered readiness taken from the set is not reported again: a callback that throws must
// not cost the rest of the batch theirs, so the first exception waits until the batch is done.
void Poller::drain() {
  std::lock_guard lk(draining_);
  std::exception_ptr thrown;
  for (;;) {
    const int n = ::epoll_wait(epfd_, batch_.data(), static_cast<int>(batch_.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    batchLen_ = n;
    for (batchPos_ = 0; batchPos_ < n; ++batchPos_) {
      auto* s = static_cast<PolledSocket*>(batch_[batchPos_].data.ptr);
      if (s == nullptr) continue;
      try {
        s->onEvents(batch_[batchPos_].events);
      } catch (...) {
        if (!thrown) thrown = std::current_exception();
      }
    }
    batchLen_ = batchPos_ = 0;
    current_ = nullptr;
    if (n < static_cast<int>(batch_.size())) break;
  }
  if (thrown) std::rethrow_exception(thrown);
}

PolledSocket::PolledSocket(asio::io_context& ctx, int fd) : poller_(&Poller::Of(ctx)), fd_(fd) {
  error_code ec;
  if (fd_ >= 0 && !poller_->add(this, ec)) {
    ::close(fd_);
    fd_ = -1;
  }
}

PolledSocket::~PolledSocket() {
  if (fd_ < 0) return;
  if (poller_->Context().get_executor().running_in_this_thread()) {
    poller_->forget(this);
    ::close(fd_);
  } else {
    // The owning thread may be handing out this socket's readiness right now.
    std::lock_guard lk(poller_->draining_);
    poller_->forget(this);
    ::close(fd_);
  }
  Cancel();
}

void PolledSocket::takeAll(Wake& wake, Pending& out) {
  if (wake_.fn != nullptr) {
    wake = std::move(wake_);
    wake_.fn = nullptr;
  }
  if (pending_) out = std::move(*pending_);
  pending_.reset();
}

// The block goes once nothing waits in it: every connection's handshake waits through it, and an
// idle connection should not keep it.
void PolledSocket::trimPending() {
  if (pending_ && !pending_->read && !pending_->write && !pending_->writeAll) pending_.reset();
}

PolledSocket::Pending& PolledSocket::pending() {
  if (!pending_) pending_ = std::make_unique<Pending>();
  return *pending_;
}

// After the context shut down, completions are dropped as Asio drops its pending operations.
void PolledSocket::post(Done done, error_code ec) {
  if (poller_->stopped_.load(std::memory_order_relaxed)) return;
  asio::post(poller_->Context(), [d = std::move(done), ec]() mutable { d(ec); });
}

void PolledSocket::postWake(Wake wake, error_code ec) {
  if (poller_->stopped_.load(std::memory_order_relaxed)) return;
  asio::post(poller_->Context(), [w = std::move(wake), ec]() mutable { w(ec); });
}

void PolledSocket::WaitReadable(Wake wake) {
  if (fd_ < 0) return postWake(std::move(wake), asio::error::bad_descriptor);
  if (readable_) return postWake(std::move(wake), {});
  wake_ = std::move(wake);
}

void PolledSocket::WaitReadable(Done done) {
  if (fd_ < 0) return post(std::move(done), asio::error::bad_descriptor);
  if (readable_) return post(std::move(done), {});
  pending().read = std::move(done);
}

void PolledSocket::WaitWritable(Done done) {
  if (fd_ < 0) return post(std::move(done), asio::error::bad_descriptor);
  if (writable_) return post(std::move(done), {});
  pending().write = std::move(done);
}

std::size_t PolledSocket::ReadSome(void* p, std::size_t n, error_code& ec) {
  ec.clear();
  if (fd_ < 0) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  // Emptied by a short read or a refusal and no edge since: the kernel would only say so again.
  // An edge already queued in epoll sets readable_ before the caller's wait could miss it.
  if (!readable_) {
    ec = asio::error::would_block;
    return 0;
  }
  ssize_t r;
  do r = ::recv(fd_, p, n, 0);
  while (r < 0 && errno == EINTR);
  if (r > 0) {
    // A short read emptied the socket and new bytes bring a new edge; but once the peer has
    // closed, its end of stream came with the edge already taken and brings no other.
    if (static_cast<std::size_t>(r) < n && !hungUp_) readable_ = false;
    return static_cast<std::size_t>(r);
  }
  if (r == 0) {
    if (n != 0) ec = asio::error::eof;
    return 0;
  }
  ec = failure(readable_);
  return 0;
}

std::size_t PolledSocket::WriteSome(const void* p, std::size_t n, error_code& ec) {
  ec.clear();
  if (fd_ < 0) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  ssize_t r;
  do r = ::send(fd_, p, n, MSG_NOSIGNAL);
  while (r < 0 && errno == EINTR);
  if (r >= 0) return static_cast<std::size_t>(r);
  ec = failure(writable_);
  return 0;
}

void PolledSocket::WriteAll(asio::const_buffer buf, Done done) {
  if (fd_ < 0) return post(std::move(done), asio::error::bad_descriptor);
  const auto* p = static_cast<const std::uint8_t*>(buf.data());
  std::size_t left = buf.size();
  while (left > 0) {
    error_code ec;
    const std::size_t w = WriteSome(p, left, ec);
    if (ec == asio::error::would_block) {
      Pending& pd = pending();
      pd.rest = asio::const_buffer(p, left);
      pd.writeAll = std::move(done);
      return;
    }
    if (ec) return post(std::move(done), ec);
    p += w;
    left -= w;
  }
  post(std::move(done), {});
}

// On writable: goes on with a write that could not finish. Completes it from here, inside the
// drain, which already runs on the socket's thread.
void PolledSocket::continueWrite() {
  Pending& pd = *pending_;
  const auto* p = static_cast<const std::uint8_t*>(pd.rest.data());
  std::size_t left = pd.rest.size();
  error_code ec;
  while (left > 0) {
    const std::size_t w = WriteSome(p, left, ec);
    if (ec == asio::error::would_block) {
      pd.rest = asio::const_buffer(p, left);
      return;
    }
    if (ec) break;
    p += w;
    left -= w;
  }
  pd.rest = asio::const_buffer();
  takePending(&Pending::writeAll)(ec);
}

Done PolledSocket::takePending(Done Pending::*slot) {
  Done d = std::move((*pending_).*slot);
  (*pending_).*slot = nullptr;
  trimPending();
  return d;
}

void PolledSocket::onEvents(std::uint32_t events) {
  Poller& pl = *poller_;
  pl.current_ = this;
  pl.currentGone_ = false;
  if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) {
    writable_ = true;
    if (pending_ && pending_->writeAll) {
      continueWrite();
      if (pl.currentGone_) return;
    }
    if (pending_ && pending_->write) {
      takePending(&Pending::write)(error_code());
      if (pl.currentGone_) return;
    }
  }
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) != 0) {
    readable_ = true;
    if ((events & (EPOLLRDHUP | EPOLLERR | EPOLLHUP)) != 0) hungUp_ = true;
    if (pending_ && pending_->read) {
      takePending(&Pending::read)(error_code());
      if (pl.currentGone_) return;
    }
    if (wake_.fn != nullptr) {
      Wake w = std::move(wake_);
      wake_.fn = nullptr;
      w(error_code());
    }
  }
}

void PolledSocket::Cancel() {
  Wake w;
  Pending p;
  takeAll(w, p);
  if (w.fn != nullptr) postWake(std::move(w), asio::error::operation_aborted);
  for (Done* d : {&p.read, &p.write, &p.writeAll}) {
    if (*d) post(std::move(*d), asio::error::operation_aborted);
  }
}

void PolledSocket::Shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void PolledSocket::ShutdownSend() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void PolledSocket::Close() {
  if (fd_ < 0) return;
  poller_->forget(this);
  ::close(fd_);
  fd_ = -1;
  Cancel();
}

}  // namespace qyl::net
