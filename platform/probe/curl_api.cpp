// Opening libcurl and resolving the functions the probe calls.
#include "platform/probe/curl_api.hpp"

#include <dlfcn.h>

#include <list>
#include <mutex>
#include <utility>

#include "platform/probe/probe.hpp"

namespace probe::detail {
namespace {

// Sets `function` to the symbol `name`; false, with the loader's text, when it is missing.
template <class Function>
bool resolve(void* library, const char* name, Function& function, std::string& error) {
  ::dlerror();  // clears an older error, so that the text below is this lookup's
  void* symbol = ::dlsym(library, name);
  // A missing name ends here. So does a symbol whose address is null, for which dlerror may have
  // no text.
  if (symbol == nullptr) {
    const char* text = ::dlerror();
    // The fallback keeps the text non-empty in either case, which matters because loadCurl tells
    // failure from success by whether this string is empty.
    error = text != nullptr ? text : std::string(name) + ": not found";
    return false;
  }
  // The target type comes from the CurlApi member passed in, so nothing checks that the name and
  // the member belong together; a mismatched pair would compile and call the wrong function.
  function = reinterpret_cast<Function>(symbol);
  return true;
}

// Stops at the first missing function, so the error names that one alone and the members before it
// are already filled in. On false the caller has to discard the half-filled table.
bool resolveAll(void* library, CurlApi& api, std::string& error) {
  return resolve(library, "curl_global_init", api.globalInit, error) &&
         resolve(library, "curl_easy_init", api.easyInit, error) &&
         resolve(library, "curl_easy_cleanup", api.easyCleanup, error) &&
         resolve(library, "curl_easy_setopt", api.easySetopt, error) &&
         resolve(library, "curl_easy_getinfo", api.easyGetinfo, error) &&
         resolve(library, "curl_easy_strerror", api.easyStrerror, error) &&
         resolve(library, "curl_slist_append", api.slistAppend, error) &&
         resolve(library, "curl_slist_free_all", api.slistFreeAll, error) &&
         resolve(library, "curl_multi_init", api.multiInit, error) &&
         resolve(library, "curl_multi_setopt", api.multiSetopt, error) &&
         resolve(library, "curl_multi_add_handle", api.multiAddHandle, error) &&
         resolve(library, "curl_multi_remove_handle", api.multiRemoveHandle, error) &&
         resolve(library, "curl_multi_socket_action", api.multiSocketAction, error) &&
         resolve(library, "curl_multi_info_read", api.multiInfoRead, error) &&
         resolve(library, "curl_multi_cleanup", api.multiCleanup, error) &&
         resolve(library, "curl_share_init", api.shareInit, error) &&
         resolve(library, "curl_share_setopt", api.shareSetopt, error) &&
         resolve(library, "curl_share_cleanup", api.shareCleanup, error) &&
         resolve(library, "curl_url", api.urlInit, error) &&
         resolve(library, "curl_url_cleanup", api.urlCleanup, error) &&
         resolve(library, "curl_url_set", api.urlSet, error) &&
         resolve(library, "curl_url_get", api.urlGet, error) &&
         resolve(library, "curl_url_strerror", api.urlStrerror, error) &&
         resolve(library, "curl_free", api.curlFree, error);
}

// One cache entry, found by the file name exactly as it was asked for: two spellings of one
// library make two entries.
struct Loaded {
  std::string file;
  sys::Result<CurlApi> api;
};

}  // namespace

sys::Result<CurlApi> loadCurl(const std::string& file) {
  sys::Result<CurlApi> result;
  // Local: nothing else in the process sees curl's symbols or those of its libraries.
  void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  std::string error;
  if (library == nullptr) {
    const char* text = ::dlerror();
    error = text != nullptr ? text : "cannot open";
  } else if (!resolveAll(library, result.value, error)) {
    ::dlclose(library);
    // The pointers resolved before the failing one would now lead into a closed library, so the
    // whole table goes back to null.
    result.value = CurlApi{};
  }
  if (!error.empty()) result.error = sys::Error("load " + file + ": " + error);
  return result;
}

const sys::Result<CurlApi>& curlFrom(const std::string& file) {
  // Never destroyed: probe threads may still call curl while the process exits.
  static std::mutex* mutex = new std::mutex;
  // A list, because callers keep references to the entries: adding another file's entry must not
  // move the ones already handed out.
  static std::list<Loaded>* loaded = new std::list<Loaded>;
  // Held through dlopen and globalInit as well, so that a second caller can't see an entry that is
  // loaded but not yet initialised. A slow load thus also holds up callers asking for a different
  // file.
  std::lock_guard<std::mutex> lock(*mutex);
  for (const Loaded& entry : *loaded) {
    if (entry.file == file) return entry.api;
  }
  // A failed load is stored too, so a later call gets the same error without trying the file
  // again.
  Loaded& entry = loaded->emplace_back(Loaded{file, loadCurl(file)});
  if (entry.api.ok()) {
    CURLcode code = entry.api.value.globalInit(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
      // The library stays open and its pointers stay set here, so it is ok() and not a non-null
      // pointer that tells whether the entry can be used.
      entry.api.error = sys::Error("load " + file + ": " + entry.api.value.easyStrerror(code));
    }
  }
  return entry.api;
}

const sys::Result<CurlApi>& curl() { return curlFrom(kCurlLibrary); }

}  // namespace probe::detail
