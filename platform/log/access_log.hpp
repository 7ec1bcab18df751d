// The access log: one line per request in the combined log format, the one nginx and
// Apache write by default and that goaccess, fail2ban and log analysers read:
//
//   127.0.0.1 - alice [10/Oct/2000:13:55:36 +0200] "GET /a.gif HTTP/1.1" 200 2326 "-" "curl/7.88.1"
//
// client, "-", the signed-in user, the local time with its offset from UTC, the request
// line, the status, the body bytes sent (chunk framing not counted), the referer and the
// user agent. As nginx writes them, the quoted fields have '"', '\' and every byte below
// 0x20 or from 0x7F on as \xHH (upper-case hex), and an empty user, referer or agent is
// "-".
//
// Lines are buffered per event loop and written to the file by a thread of its own, so
// that no loop waits for the disk: the buffers are handed to it at least once a second,
// sooner when one grows large, and at flush(). reopen() opens the path anew after a
// rotation (SIGUSR1, as nginx does), writing what the old file is still owed first.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "platform/sys/sys.hpp"

namespace logging {

struct AccessEntry {
  std::string_view client{};  // the address, without a port
  std::string_view user{};    // "" when none signed in
  std::time_t time = 0;
  // The request line's parts; an empty method stands for a request that could not be
  // read, logged as "-".
  std::string_view method{};
  std::string_view target{};
  unsigned version = 11;  // 10 or 11
  int status = 0;
  std::uint64_t bytes = 0;
  std::string_view referer{};
  std::string_view userAgent{};
};

// Appends one line, line feed included. The time's text is kept per thread for the
// second it stands for, so most lines cost no localtime_r (which takes a lock).
void appendCombinedLine(std::string& out, const AccessEntry& entry);

// "[10/Oct/2000:13:55:36 -0700]" for `when` in local time.
std::string formatAccessTime(std::time_t when);

class AccessLog {
 public:
  // Opens (creating, mode 0640 less the umask) `path` for appending, with a buffer for
  // each of `loops` event loops, and starts the writer. The error reads
  // "open PATH: permission denied", or says the writer's thread could not start.
  static sys::Result<std::unique_ptr<AccessLog>> open(const std::string& path, std::size_t loops);
  // Writes what is buffered, then stops the writer.
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // On loop `loop`'s thread: the line goes into that loop's buffer. Takes only that
  // loop's lock, which the writer holds just to swap the buffer out. Past a buffer of
  // kMostBuffered bytes (the disk is not keeping up), lines are dropped and counted.
  void append(std::size_t loop, const AccessEntry& entry);

  // Any thread: asks the writer to open the path anew (after writing what it holds to
  // the file it had). Returns at once; a failure to open keeps the old file and is
  // logged to standard error.
  void reopen();
  // Any thread: writes every line appended before the call; returns when they are in
  // the file (or its write failed), or when `most` has passed first (a hung disk must
  // not hold up the end of the process): whether they are.
  bool flush(std::chrono::milliseconds most = std::chrono::milliseconds::max());

  // A loop's buffer is handed over when it holds this much, before the second is up.
  static constexpr std::size_t kHandOverAt = 64 * 1024;
  // What a loop may hold while the writer is stuck (a full or slow disk).
  static constexpr std::size_t kMostBuffered = 16 << 20;

  struct State;

 private:
  explicit AccessLog(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace logging
