// Pieces of the probe client shared by its source files and reachable by its tests.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace probe::detail {

// A text between double quotes, with quotes, backslashes and control bytes escaped.
std::string quote(std::string_view text);

// What the header callback has learnt about the reply of one request.
struct ReplyHead {
  std::string statusLine;  // without its line end
  int code = 0;
  bool complete = false;  // the final (non-1xx) header block has ended
  std::string location;   // the first non-empty Location, trimmed
  std::int64_t contentLength = -1;
  bool chunked = false;
};

// Takes one header line as curl hands it over (line end included). Returns false when
// the transfer should end here: the final header block is complete and a body follows,
// which the probe never reads.
bool takeHeaderLine(ReplyHead& head, std::string_view line);

// The status text of a complete reply head (see probe::Reply::statusText).
std::string statusTextOf(const ReplyHead& head);

// The cause of a failed transfer, one line.
struct FailureFacts {
  CURLcode code = CURLE_OK;
  long osErrno = 0;
  std::string_view errorBuffer;
  std::string_view codeText;  // curl's description of `code`, used when errorBuffer is empty
  bool viaProxy = false;
  std::string_view host;
};
std::string describeFailure(const FailureFacts& facts);

}  // namespace probe::detail
