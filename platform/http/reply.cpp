#include <unistd.h>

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

std::string chunkHead(std::size_t size) {
  char digits[20];
  auto end = std::to_chars(digits, digits + sizeof digits, size, 16).ptr;
  std::string head(digits, end);
  head += "\r\n";
  return head;
}

}  // namespace

ResponseWriter::ResponseWriter(ReplySink& sink, const Request& request)
    : sink_(sink), request_(request) {}

void ResponseWriter::setStatus(int code) {
  if (!committed_ && status_ == 0) status_ = code;
}

asio::awaitable<sys::Error> ResponseWriter::write(std::string_view data) {
  if (failed_) co_return sys::Error("write on a broken connection");
  if (!committed_) {
    if (buffer_.size() + data.size() <= kReplyBufferSize) {
      buffer_.append(data);
      co_return sys::Error();
    }
    co_return co_await commit(data, false);
  }
  if (!bodyAllowed_ || framing_ == Framing::None) co_return sys::Error();
  bodySent_ += data.size();
  if (buffer_.size() + data.size() <= kReplyBufferSize) {
    buffer_.append(data);
    co_return sys::Error();
  }
  sys::Error error = co_await sendBody(buffer_, data, false);
  buffer_.clear();
  co_return error;
}

asio::awaitable<sys::Error> ResponseWriter::writeLast(std::string_view data) {
  if (failed_ || committed_ || buffer_.size() + data.size() <= kReplyBufferSize) {
    sys::Error error = co_await write(data);
    if (!error) error = co_await finish();
    finished_ = true;
    co_return error;
  }
  std::string head = prepareCommit(data, false);
  finished_ = true;
  if (!bodyAllowed_ || framing_ == Framing::None) {
    std::array<std::string_view, 1> parts{head};
    co_return co_await send(parts);
  }
  if (framing_ == Framing::Chunked) {
    head += chunkHead(buffer_.size() + data.size());
    std::array<std::string_view, 4> parts{head, buffer_, data, "\r\n0\r\n\r\n"};
    co_return co_await send(parts);
  }
  if (framing_ == Framing::Length && bodySent_ != declaredLength_) close_ = true;
  std::array<std::string_view, 3> parts{head, buffer_, data};
  co_return co_await send(parts);
}

asio::awaitable<sys::Error> ResponseWriter::finish() {
  if (finished_) co_return sys::Error();
  if (!committed_) co_return co_await commit({}, true);
  if (failed_) co_return sys::Error();
  // A body shorter than its declared length leaves the client waiting for the rest.
  if (bodyAllowed_ && framing_ == Framing::Length && bodySent_ != declaredLength_) close_ = true;
  // A body framed by its length that has gone out whole (a file) leaves nothing to send.
  bool nothingLeft = buffer_.empty() && framing_ != Framing::Chunked;
  sys::Error error;
  if (bodyAllowed_ && framing_ != Framing::None && !nothingLeft) {
    error = co_await sendBody(buffer_, {}, true);
  }
  buffer_.clear();
  co_return error;
}

ResponseWriter::Framing ResponseWriter::chooseFraming(std::size_t length, bool final) {
  if (!statusAllowsBody(status_)) return Framing::None;
  if (headers_.get("Content-Length")) return Framing::Length;  // the handler knows best
  bool head = request_.method == "HEAD";
  if (final) return head && length == 0 ? Framing::None : Framing::Length;
  if (head) return Framing::None;
  return request_.version >= 11 ? Framing::Chunked : Framing::UntilClose;
}

void ResponseWriter::completeHeaders(Framing framing, std::size_t length,
                                     std::string_view firstBytes) {
  if (statusAllowsBody(status_) && !firstBytes.empty() && !headers_.get("Content-Type")) {
    headers_.set("Content-Type", sniffContentType(firstBytes.substr(0, kSniffLength)));
  }
  if (!headers_.get("Date")) headers_.add("Date", currentDate());
  if (framing == Framing::Length && !headers_.get("Content-Length")) {
    headers_.add("Content-Length", std::to_string(length));
  } else if (framing == Framing::Chunked) {
    headers_.set("Transfer-Encoding", "chunked");
  }
  if (!statusAllowsBody(status_)) {
    headers_.remove("Transfer-Encoding");
    if (status_ != 304) headers_.remove("Content-Length");
  }
  const std::string* connection = headers_.get("Connection");
  bool handlerCloses = connection && *connection == "close";
  close_ = sink_.closeAfterReply() || framing == Framing::UntilClose || handlerCloses;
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

std::string ResponseWriter::prepareCommit(std::string_view more, bool final) {
  committed_ = true;
  if (status_ == 0) status_ = 200;
  bodyAllowed_ = statusAllowsBody(status_) && request_.method != "HEAD";
  std::size_t length = buffer_.size() + more.size();
  framing_ = chooseFraming(length, final);

  // The sniffer needs the first bytes in one piece; they are at most 512.
  std::string first = buffer_.substr(0, kSniffLength);
  if (first.size() < kSniffLength) first.append(more.substr(0, kSniffLength - first.size()));
  completeHeaders(framing_, length, first);
  if (framing_ == Framing::Length) {
    const std::string* declared = headers_.get("Content-Length");
    std::from_chars(declared->data(), declared->data() + declared->size(), declaredLength_);
  }
  bodySent_ = length;
  return headerBlock();
}

asio::awaitable<sys::Error> ResponseWriter::commit(std::string_view more, bool final) {
  std::string head = prepareCommit(more, final);
  if (!bodyAllowed_ || framing_ == Framing::None) {
    std::array<std::string_view, 1> parts{head};
    co_return co_await send(parts);
  }
  if (framing_ == Framing::Chunked) {
    if (!final && buffer_.size() + more.size() <= kCoalescedChunkLimit) {
      // A body this small is mostly written in one piece: held back, it leaves with the
      // chunked ending in one write, one segment instead of two.
      pendingHead_ = std::move(head);
      buffer_.append(more);
      co_return sys::Error();
    }
    head += chunkHead(buffer_.size() + more.size());
    std::array<std::string_view, 4> parts{head, buffer_, more, "\r\n"};
    sys::Error error = co_await send(parts);
    buffer_.clear();
    if (!error && final) error = co_await sendBody({}, {}, true);
    co_return error;
  }
  std::array<std::string_view, 3> parts{head, buffer_, more};
  sys::Error error = co_await send(parts);
  buffer_.clear();
  co_return error;
}

asio::awaitable<sys::Error> ResponseWriter::sendFile(int fd, std::uint64_t offset,
                                                     std::uint64_t length) {
  if (failed_) co_return sys::Error("write on a broken connection");
  bool lengthKnown = committed_ ? framing_ == Framing::Length || framing_ == Framing::UntilClose
                                : headers_.get("Content-Length") != nullptr;
  if (!lengthKnown) co_return co_await copyFile(fd, offset, length);
  std::string head;
  if (!committed_) head = prepareCommit({}, false);
  if (!bodyAllowed_ || framing_ == Framing::None) {
    buffer_.clear();
    std::array<std::string_view, 1> parts{head};
    co_return co_await send(parts);
  }
  head += buffer_;
  buffer_.clear();
  bodySent_ += length;
  sys::Error error = co_await sink_.sendFile(head, fd, offset, length);
  if (error) {
    failed_ = true;
    close_ = true;
  }
  co_return error;
}

// The file through the buffer, for replies whose framing needs every byte in hand.
asio::awaitable<sys::Error> ResponseWriter::copyFile(int fd, std::uint64_t offset,
                                                     std::uint64_t length) {
  std::string piece(64 * 1024, '\0');
  while (length > 0) {
    ssize_t n = ::pread(fd, piece.data(), std::min<std::uint64_t>(length, piece.size()),
                        static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) co_return sys::Error(n < 0 ? sys::errnoText(errno) : "file ended early");
    if (sys::Error e =
            co_await write(std::string_view(piece.data(), static_cast<std::size_t>(n)))) {
      co_return e;
    }
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  co_return sys::Error();
}

asio::awaitable<sys::Error> ResponseWriter::sendBody(std::string_view a, std::string_view b,
                                                     bool last) {
  if (framing_ != Framing::Chunked) {
    std::array<std::string_view, 2> parts{a, b};
    co_return co_await send(parts);
  }
  std::size_t size = a.size() + b.size();
  // The headers held back by commit() go first.
  std::string head = std::move(pendingHead_);
  pendingHead_.clear();
  if (size == 0) {
    std::array<std::string_view, 2> parts{head, last ? "0\r\n\r\n" : ""};
    co_return co_await send(parts);
  }
  head += chunkHead(size);
  std::array<std::string_view, 4> parts{head, a, b, last ? "\r\n0\r\n\r\n" : "\r\n"};
  co_return co_await send(parts);
}

asio::awaitable<sys::Error> ResponseWriter::send(std::span<const std::string_view> parts) {
  sys::Error error = co_await sink_.send(parts);
  if (error) {
    failed_ = true;
    close_ = true;
  }
  co_return error;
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
