// libcurl for the OpenPLC upload, loaded when the first upload starts rather than when the
// bridge starts: libcurl brings a TLS stack, Kerberos and LDAP with it, and most users never
// upload, so the bridge stays small. Any thread may call LoadCurl(); the library is loaded and
// initialised once and stays loaded.
#pragma once

#include <curl/curl.h>

#include "base/error.h"

namespace server {

// The libcurl functions the upload uses.
struct CurlAPI {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  char* (*easy_escape)(CURL*, const char*, int);
  void (*free)(void*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  curl_mime* (*mime_init)(CURL*);
  curl_mimepart* (*mime_addpart)(curl_mime*);
  CURLcode (*mime_name)(curl_mimepart*, const char*);
  CURLcode (*mime_filename)(curl_mimepart*, const char*);
  CURLcode (*mime_type)(curl_mimepart*, const char*);
  CURLcode (*mime_data)(curl_mimepart*, const char*, size_t);
  void (*mime_free)(curl_mime*);
};

// The loaded library, or "cannot load the HTTP client library (...)".
base::Result<const CurlAPI*> LoadCurl();

}  // namespace server
