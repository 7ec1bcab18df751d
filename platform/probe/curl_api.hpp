// libcurl, opened at run time. Linking it would make the dynamic loader map it and the
// ~36 libraries it needs before main runs, which is most of the server's start-up; the
// first probe of the process opens it instead. The headers give types and constants.
#pragma once

#include <curl/curl.h>

#include <string>

#include "platform/sys/sys.hpp"

namespace probe::detail {

// Every curl function the probe calls.
struct CurlApi {
  decltype(&curl_global_init) globalInit = nullptr;
  decltype(&curl_easy_init) easyInit = nullptr;
  decltype(&curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&curl_easy_setopt) easySetopt = nullptr;  // variadic, called as such
  decltype(&curl_easy_getinfo) easyGetinfo = nullptr;
  decltype(&curl_easy_strerror) easyStrerror = nullptr;
  decltype(&curl_slist_append) slistAppend = nullptr;
  decltype(&curl_slist_free_all) slistFreeAll = nullptr;
  decltype(&curl_multi_init) multiInit = nullptr;
  decltype(&curl_multi_setopt) multiSetopt = nullptr;
  decltype(&curl_multi_add_handle) multiAddHandle = nullptr;
  decltype(&curl_multi_remove_handle) multiRemoveHandle = nullptr;
  decltype(&curl_multi_socket_action) multiSocketAction = nullptr;
  decltype(&curl_multi_info_read) multiInfoRead = nullptr;
  decltype(&curl_multi_cleanup) multiCleanup = nullptr;
  decltype(&curl_share_init) shareInit = nullptr;
  decltype(&curl_share_setopt) shareSetopt = nullptr;
  decltype(&curl_share_cleanup) shareCleanup = nullptr;
  decltype(&curl_url) urlInit = nullptr;
  decltype(&curl_url_cleanup) urlCleanup = nullptr;
  decltype(&curl_url_set) urlSet = nullptr;
  decltype(&curl_url_get) urlGet = nullptr;
  decltype(&curl_url_strerror) urlStrerror = nullptr;
  decltype(&curl_free) curlFree = nullptr;
};

// Opens `file` (a name the dynamic loader searches for, or a path) and resolves every
// function of CurlApi. The error is "load <file>: <the loader's text>". The library stays
// open for good on success and is closed again on failure.
sys::Result<CurlApi> loadCurl(const std::string& file);

// The functions of `file`, loaded and curl_global_init'ed at the first call for that
// file; later calls return the same entry, failed or not. Callers that come while it
// loads wait for it: the first probe on each event loop calls this once.
const sys::Result<CurlApi>& curlFrom(const std::string& file);

// curlFrom(kCurlLibrary): what the URL functions use.
const sys::Result<CurlApi>& curl();

}  // namespace probe::detail
