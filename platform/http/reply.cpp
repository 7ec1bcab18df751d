#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>

#include "platform/http/http.hpp"

namespace http {
namespace {

// RFC 7230 3.3: 1xx, 204 and 304 replies never carry a body.
bool statusAllowsBody(int status) { return status >= 200 && status != 204 && status != 304; }

// The Date header changes once a second; each loop thread keeps its own copy.
const std::string& currentDate() {
  thread_local std::int64_t cachedSecond = -1;
  thread_local std::string cached;
  auto now = std::chrono::system_clock::now();
  std::int64_t second =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (second != cachedSecond) {
    cached = httpDate(second);
    cachedSecond = second;
  }
  return cached;
}

// A chunked reply whose first piece is at most this long waits for the next write or
// the end of the reply before anything is sent. Copying that much costs less than the
// extra write and segment it saves; beyond it the body streams as written.
constexpr std::size_t kCoalescedChunkLimit = 32 * 1024;

}  // namespace

ResponseWriter::ResponseWriter(ReplySink& sink, const Request& request)
    : sink_(sink), request_(request) {}

void ResponseWriter::setStatus(int code) {
  if (state_ == State::Open && status_ == 0) status_ = code;
}

asio::awaitable<sys::Error> ResponseWriter::write(std::string_view data) {
  switch (state_) {
    case State::Broken:
      co_return sys::Error("write on a broken connection");
    case State::Done:
      co_return sys::Error();
    case State::Open:
      if (buffer_.size() + data.size() <= kReplyBufferSize) {
        buffer_.append(data);
        co_return sys::Error();
      }
      commit(data, false);
      if (framing_ == Framing::Chunked && buffer_.size() + data.size() <= kCoalescedChunkLimit) {
        // A body this small is mostly written in one piece: held back, it leaves with the
        // chunked ending in one write, one segment instead of two.
        buffer_.append(data);
        co_return sys::Error();
      }
      break;
    case State::Held:
    case State::Streaming:
      if (framing_ == Framing::None) co_return sys::Error();
      bodySent_ += data.size();
      if (buffer_.size() + data.size() <= kReplyBufferSize) {
        buffer_.append(data);
        co_return sys::Error();
      }
      break;
  }
  sys::Error error;
  if (ReplyParts parts = next(data, End::More); !parts.empty()) error = co_await sink_.send(parts);
  co_return sent(error);
}

asio::awaitable<sys::Error> ResponseWriter::writeLast(std::string_view data) {
  switch (state_) {
    case State::Broken:
      co_return sys::Error("write on a broken connection");
    case State::Done:
      co_return sys::Error();
    case State::Open:
      if (buffer_.size() + data.size() <= kReplyBufferSize) {
        // The whole body is in hand: it goes out with its length, as after finish().
        buffer_.append(data);
        data = {};
        commit({}, true);
      } else {
        commit(data, false);
      }
      break;
    case State::Held:
    case State::Streaming:
      if (framing_ != Framing::None) bodySent_ += data.size();
      break;
  }
  sys::Error error;
  if (ReplyParts parts = next(data, End::Last); !parts.empty()) error = co_await sink_.send(parts);
  co_return sent(error);
}

asio::awaitable<sys::Error> ResponseWriter::finish() {
  switch (state_) {
    case State::Broken:
    case State::Done:
      co_return sys::Error();
    case State::Open:
      commit({}, true);
      break;
    case State::Held:
    case State::Streaming:
      break;
  }
  sys::Error error;
  if (ReplyParts parts = next({}, End::Last); !parts.empty()) error = co_await sink_.send(parts);
  co_return sent(error);
}

asio::awaitable<sys::Error> ResponseWriter::sendFile(int fd, std::uint64_t offset,
                                                     std::uint64_t length) {
  switch (state_) {
    case State::Broken:
      co_return sys::Error("write on a broken connection");
    case State::Done:
      co_return sys::Error();
    case State::Open:
      // Without a declared length the framing needs every byte in hand.
      if (!headers_.get("Content-Length")) co_return co_await copyFile(fd, offset, length);
      commit({}, false);
      break;
    case State::Held:
    case State::Streaming:
      if (framing_ == Framing::None) co_return sys::Error();
      if (framing_ == Framing::Chunked) co_return co_await copyFile(fd, offset, length);
      break;
  }
  sys::Error error;
  if (framing_ == Framing::None) {
    // HEAD, or a status without a body: the head alone.
    if (ReplyParts parts = next({}, End::More); !parts.empty()) error = co_await sink_.send(parts);
    co_return sent(error);
  }
  // Framed by length or by the close, a file adds no bytes of its own: what precedes it
  // (the head while held, the buffered body bytes) goes with it in one piece.
  bodySent_ += length;
  std::string_view before = buffer_;
  if (state_ == State::Held) {
    head_ += buffer_;
    before = head_;
  }
  state_ = State::Streaming;
  error = co_await sink_.sendFile(before, fd, offset, length);
  co_return sent(error);
}

// The file through the buffer, for replies whose framing needs every byte in hand.
asio::awaitable<sys::Error> ResponseWriter::copyFile(int fd, std::uint64_t offset,
                                                     std::uint64_t length) {
  std::string piece(64 * 1024, '\0');
  while (length > 0) {
    sys::Error readError;
    std::size_t n = sys::preadFull(
        fd, piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(length, piece.size())),
        offset, readError);
    if (n > 0) {
      if (sys::Error e = co_await write(std::string_view(piece.data(), n))) co_return e;
    }
    if (readError) co_return readError;
    offset += n;
    length -= n;
  }
  co_return sys::Error();
}

asio::awaitable<sys::Error> ResponseWriter::refuse(int status, std::string_view message) {
  refusal_ = true;
  headers_.set("Content-Type", "text/plain; charset=utf-8");
  headers_.set("Connection", "close");
  headers_.set("Content-Length", std::to_string(message.size()));
  setStatus(status);
  co_return co_await writeLast(message);
}

// Fixes the status, the framing and the head from what the handler has set and the
// body so far: `more` follows the buffered bytes, and `final` says nothing else will.
void ResponseWriter::commit(std::string_view more, bool final) {
  if (status_ == 0) status_ = 200;
  std::size_t length = buffer_.size() + more.size();
  bool bodyAllowed = statusAllowsBody(status_);
  bool head = request_.method == "HEAD";
  Framing announced;
  // NOLINTNEXTLINE(bugprone-branch-clone): no body and an open-ended HEAD reply, both none
  if (!bodyAllowed) {
    announced = Framing::None;
  } else if (headers_.get("Content-Length")) {
    announced = Framing::Length;  // the handler knows best
  } else if (final) {
    announced = head && length == 0 ? Framing::None : Framing::Length;
  } else if (head) {
    announced = Framing::None;
  } else {
    announced = request_.version >= 11 ? Framing::Chunked : Framing::UntilClose;
  }
  completeHeaders(announced, length, more);
  framing_ = bodyAllowed && !head ? announced : Framing::None;
  // A streamed body's pieces must leave as they come; a reply of fixed length is sent
  // whole before the connection ends.
  if (close_ && framing_ != Framing::Chunked && framing_ != Framing::UntilClose) {
    sink_.replyEndsConnection();
  }
  if (framing_ == Framing::Length) {
    const std::string* declared = headers_.get("Content-Length");
    std::from_chars(declared->data(), declared->data() + declared->size(), declaredLength_);
  }
  bodySent_ = length;
  head_ = headerBlock();
  state_ = State::Held;
}

void ResponseWriter::completeHeaders(Framing announced, std::size_t length, std::string_view more) {
  if (statusAllowsBody(status_) && length > 0 && !headers_.get("Content-Type")) {
    // The sniffer needs the first bytes, at most 512, in one piece.
    char joined[kSniffLength];
    std::string_view first = std::string_view(buffer_).substr(0, kSniffLength);
    if (first.empty()) {
      first = more.substr(0, kSniffLength);
    } else if (first.size() < kSniffLength && !more.empty()) {
      std::size_t fromMore = std::min(kSniffLength - first.size(), more.size());
      std::copy(first.begin(), first.end(), joined);
      std::copy_n(more.begin(), fromMore, joined + first.size());
      first = std::string_view(joined, first.size() + fromMore);
    }
    headers_.set("Content-Type", sniffContentType(first));
  }
  if (!refusal_ && !headers_.get("Date")) headers_.add("Date", currentDate());
  if (announced == Framing::Length && !headers_.get("Content-Length")) {
    headers_.add("Content-Length", std::to_string(length));
  } else if (announced == Framing::Chunked) {
    headers_.set("Transfer-Encoding", "chunked");
  }
  if (!statusAllowsBody(status_)) {
    headers_.remove("Transfer-Encoding");
    if (status_ != 304) headers_.remove("Content-Length");
  }
  const std::string* connection = headers_.get("Connection");
  bool handlerCloses = connection && *connection == "close";
  close_ = sink_.closeAfterReply() || announced == Framing::UntilClose || handlerCloses;
  if (!connection) {
    if (close_ && request_.version >= 11) headers_.add("Connection", "close");
    if (!close_ && request_.version == 10) headers_.add("Connection", "keep-alive");
  }
}

std::string ResponseWriter::headerBlock() const {
  std::string block;
  block.reserve(256);
  block += "HTTP/1.1 ";
  block += std::to_string(status_);
  block += ' ';
  block += statusText(status_);
  block += "\r\n";
  for (const auto& [name, value] : headers_) {
    block += name;
    block += ": ";
    block += value;
    block += "\r\n";
  }
  block += "\r\n";
  return block;
}

// The one place a reply's bytes are framed: what the next write carries, as the state
// says. The head while it is held, then the buffered body bytes and `more` framed as fixed
// at the commit, then the ending when `end` is Last. The parts stay valid until sent().
ReplyParts ResponseWriter::next(std::string_view more, End end) {
  bool last = end == End::Last;
  // A body shorter than its declared length leaves the client waiting for the rest.
  if (last && framing_ == Framing::Length && bodySent_ != declaredLength_) close_ = true;
  std::string_view buffered, piece;
  if (framing_ != Framing::None) {
    buffered = buffer_;
    piece = more;
  }
  std::size_t size = buffered.size() + piece.size();
  std::string_view chunkSize, ending;
  if (framing_ == Framing::Chunked) {
    if (size > 0) {
      char* digitsEnd = std::to_chars(chunkSize_.data(), chunkSize_.data() + 16, size, 16).ptr;
      *digitsEnd++ = '\r';
      *digitsEnd++ = '\n';
      chunkSize = std::string_view(chunkSize_.data(),
                                   static_cast<std::size_t>(digitsEnd - chunkSize_.data()));
      ending = last ? "\r\n0\r\n\r\n" : "\r\n";
    } else if (last) {
      ending = "0\r\n\r\n";
    }
  }
  state_ = last ? State::Done : State::Streaming;
  return ReplyParts{head_, chunkSize, buffered, piece, ending};
}

// The sink is done with what next() gave it: the buffers are free again, and a failure
// breaks the reply.
sys::Error ResponseWriter::sent(sys::Error error) {
  head_.clear();
  buffer_.clear();
  if (error) {
    state_ = State::Broken;
    close_ = true;
  }
  return error;
}

asio::awaitable<void> writeError(ResponseWriter& writer, int status, std::string_view message) {
  Headers& headers = writer.header();
  headers.remove("Content-Length");
  headers.set("Content-Type", "text/plain; charset=utf-8");
  headers.set("X-Content-Type-Options", "nosniff");
  writer.setStatus(status);
  std::string body(message);
  body += '\n';
  co_await writer.write(body);
}

}  // namespace http
