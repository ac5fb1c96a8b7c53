/*
 * Looks up libcurl's functions at run time and fills one static table with them. The work runs
 * under call_once and its outcome is kept, so a later call gets the same table or the same error
 * text, with no second attempt.
 */
#include "server/openplc_curl.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace server {

base::Result<const CurlAPI*> LoadCurl() {
  static std::once_flag once;
  static CurlAPI api;
  static std::string failure;
  std::call_once(once, [] {
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      // dlerror() may return null, and a std::string must not be built from null, hence the
      // fallback to the library name.
      const char* why = dlerror();
      failure = std::string("cannot load the HTTP client library (") + (why ? why : "libcurl.so.4") + ")";
      return;
    }
    bool ok = true;
    auto sym = [&](auto& fn, const char* name) {
      void* p = dlsym(lib, name);
      if (p == nullptr) ok = false;
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
    };
    CURLcode (*global_init)(long) = nullptr;
    sym(global_init, "curl_global_init");
    sym(api.easy_init, "curl_easy_init");
    sym(api.easy_setopt, "curl_easy_setopt");
    sym(api.easy_perform, "curl_easy_perform");
    sym(api.easy_cleanup, "curl_easy_cleanup");
    sym(api.easy_strerror, "curl_easy_strerror");
    sym(api.easy_escape, "curl_easy_escape");
    sym(api.free, "curl_free");
    sym(api.slist_append, "curl_slist_append");
    sym(api.slist_free_all, "curl_slist_free_all");
    sym(api.mime_init, "curl_mime_init");
    sym(api.mime_addpart, "curl_mime_addpart");
    sym(api.mime_name, "curl_mime_name");
    sym(api.mime_filename, "curl_mime_filename");
    sym(api.mime_type, "curl_mime_type");
    sym(api.mime_data, "curl_mime_data");
    sym(api.mime_free, "curl_mime_free");
    // Must come before global_init is called, since that pointer is null if its own lookup failed.
    if (!ok) {
      failure = "cannot load the HTTP client library (libcurl.so.4 lacks a function this program needs)";
      return;
    }
    if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) failure = "cannot start the HTTP client library";
  });
  // Reading failure needs no lock: call_once returns only after the one run has finished, and
  // nothing writes it afterwards.
  if (!failure.empty()) return base::Err(failure);
  return &api;
}

}  // namespace server
