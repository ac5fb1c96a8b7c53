// The OpenPLC upload's HTTP client on WinHTTP, Windows' own HTTP stack (nothing to ship).
//
// One WinHTTP session per upload: it holds the upload's cookies (WinHTTP keeps and sends them
// by itself) and its one connection handle, which names the checked address rather than the
// typed name, so no connection can go anywhere else. The Host header is replaced by the typed
// host part, and for https the certificate is checked against the typed name by us (WinHTTP
// would check it against the address), before any request body leaves. WinHTTP's time limits
// hold per operation; the limit for a whole request comes from giving each operation only
// the time that is left of it.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "server/openplc/openplc_http.h"

namespace server {

namespace {

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(std::max(n, 0)), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(std::max(n, 0)), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// Why a WinHTTP call failed, in the words the other platform's client uses for the same case.
std::string reason(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "the request timed out";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "cannot connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection was reset";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server's answer is not HTTP";
    case ERROR_WINHTTP_SECURE_FAILURE: return "the secure connection failed (certificate not trusted?)";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "cannot find the server";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "the request was cancelled";
    default: return "the HTTP client failed (WinHTTP error " + std::to_string(code) + ")";
  }
}

class handle {
 public:
  explicit handle(HINTERNET h = nullptr) : h_(h) {}
  ~handle() {
    if (h_ != nullptr) WinHttpCloseHandle(h_);
  }
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_;
};

// The certificate the server showed on this request's connection, checked (chain, dates and
// name) for the name the user typed.
bool certificateFits(HINTERNET req, const std::wstring& name) {
  PCCERT_CONTEXT cert = nullptr;
  DWORD len = sizeof(cert);
  if (!WinHttpQueryOption(req, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &len) || cert == nullptr) return false;
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof(para);
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  bool ok = false;
  if (CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &para, 0, nullptr, &chain)) {
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof(ssl);
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = const_cast<wchar_t*>(name.c_str());
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof(policy);
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof(status);
    ok = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) && status.dwError == 0;
    CertFreeCertificateChain(chain);
  }
  CertFreeCertificateContext(cert);
  return ok;
}

class winClient final : public openplcHttpClient {
 public:
  explicit winClient(const openplcHttpSetup& s)
      : s_(s), https_(s.scheme == "https"), typedHost_(wide(s.host)), hostHeader_(L"Host: " + wide(s.hostPort)) {
    session_ = WinHttpOpen(L"Corvane Voza", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, 0);
    if (session_ == nullptr) return;
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(session_, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof(never));
    // Never hand the user's Windows login to a runtime that asks for one.
    DWORD high = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    WinHttpSetOption(session_, WINHTTP_OPTION_AUTOLOGON_POLICY, &high, sizeof(high));
    int port = 0;
    for (char c : s.dialPort) port = (c >= '0' && c <= '9') ? std::min(port * 10 + (c - '0'), 65536) : 65536;
    if (port < 1 || port > 65535) return;
    connect_ = WinHttpConnect(session_, wide(s.dialHost).c_str(), static_cast<INTERNET_PORT>(port), 0);
  }
  ~winClient() override {
    if (connect_ != nullptr) WinHttpCloseHandle(connect_);
    if (session_ != nullptr) WinHttpCloseHandle(session_);
  }
  winClient(const winClient&) = delete;
  winClient& operator=(const winClient&) = delete;

  bool ok() const { return connect_ != nullptr; }

  base::Result<openplcHttpAnswer> Do(const openplcHttpRequest& req) override {
    const auto deadline = std::chrono::steady_clock::now() + s_.request;
    handle h(WinHttpOpenRequest(connect_, req.post ? L"POST" : L"GET", wide(req.path).c_str(), nullptr,
                                WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                                    (https_ ? WINHTTP_FLAG_SECURE : 0)));
    if (!h) return base::Err(reason(GetLastError()));
    DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(h.get(), WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof(noRedirects));
    if (https_) {
      // The name is checked below against what the user typed; WinHTTP still checks the rest.
      DWORD flags = SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
      WinHttpSetOption(h.get(), WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags));
    }
    std::wstring headers = hostHeader_ + L"\r\n";
    for (const auto& [k, v] : req.headers) headers += wide(k) + L": " + wide(v) + L"\r\n";
    if (!WinHttpAddRequestHeaders(h.get(), headers.c_str(), static_cast<DWORD>(-1L),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      return base::Err(reason(GetLastError()));
    }

    // Every blocking call gets only what is left of the request's time.
    auto arm = [&]() -> bool {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      const int ms = static_cast<int>(std::min<int64_t>(left.count(), 0x7fffffff));
      const int connectMs = static_cast<int>(std::min<int64_t>(
          ms, std::chrono::duration_cast<std::chrono::milliseconds>(s_.connect).count()));
      // The wait for the answer's header has a limit of its own (90 s unless set).
      DWORD whole = static_cast<DWORD>(ms);
      return WinHttpSetTimeouts(h.get(), 0, std::max(connectMs, 1), ms, ms) &&
             WinHttpSetOption(h.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &whole, sizeof(whole));
    };
    // Over http the body goes out with the header. Over https only the header goes first: the
    // body (a password, the program) waits until the certificate has been checked.
    const DWORD total = static_cast<DWORD>(req.body.size());
    const bool bodyFirst = !https_ && total > 0;
    if (!arm()) return base::Err(reason(ERROR_WINHTTP_TIMEOUT));
    if (!WinHttpSendRequest(h.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            bodyFirst ? const_cast<char*>(req.body.data()) : WINHTTP_NO_REQUEST_DATA,
                            bodyFirst ? total : 0, total, 0)) {
      return base::Err(reason(GetLastError()));
    }
    if (https_ && !certificateFits(h.get(), typedHost_)) {
      return base::Err("the server's certificate is not valid for " + s_.host);
    }
    for (size_t sent = bodyFirst ? req.body.size() : 0; sent < req.body.size();) {
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(req.body.size() - sent, 65536));
      DWORD wrote = 0;
      if (!arm()) return base::Err(reason(ERROR_WINHTTP_TIMEOUT));
      if (!WinHttpWriteData(h.get(), req.body.data() + sent, chunk, &wrote)) return base::Err(reason(GetLastError()));
      if (wrote == 0) return base::Err(reason(ERROR_WINHTTP_CONNECTION_ERROR));
      sent += wrote;
    }
    if (!arm()) return base::Err(reason(ERROR_WINHTTP_TIMEOUT));
    if (!WinHttpReceiveResponse(h.get(), nullptr)) return base::Err(reason(GetLastError()));

    openplcHttpAnswer a;
    DWORD code = 0, len = sizeof(code);
    if (!WinHttpQueryHeaders(h.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &code, &len, WINHTTP_NO_HEADER_INDEX)) {
      return base::Err(reason(GetLastError()));
    }
    a.status = static_cast<long>(std::min<DWORD>(code, 999));
    std::string text = narrow(header(h.get(), WINHTTP_QUERY_STATUS_TEXT));
    if (text.empty()) text = std::string(openplcReasonPhrase(a.status));
    a.statusText = std::to_string(a.status) + (text.empty() ? "" : " " + text);
    a.location = narrow(header(h.get(), WINHTTP_QUERY_LOCATION));

    // The body as far as it comes within the time left; a failure just ends it. Each read asks
    // only for what has arrived: a read of more waits for all of it, however slowly it comes.
    while (a.body.size() < kOpenPLCMaxBody && arm()) {
      char buf[16384];
      DWORD ready = 0;
      if (!WinHttpQueryDataAvailable(h.get(), &ready) || ready == 0) break;
      const DWORD want = static_cast<DWORD>(std::min<size_t>({sizeof(buf), ready, kOpenPLCMaxBody - a.body.size()}));
      DWORD got = 0;
      if (!arm() || !WinHttpReadData(h.get(), buf, want, &got) || got == 0) break;
      a.body.append(buf, got);
    }
    return a;
  }

 private:
  // One response header's value, empty when absent.
  static std::wstring header(HINTERNET h, DWORD which) {
    DWORD len = 0;
    WinHttpQueryHeaders(h, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &len, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || len == 0) return {};
    std::wstring v(len / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(h, which, WINHTTP_HEADER_NAME_BY_INDEX, v.data(), &len, WINHTTP_NO_HEADER_INDEX)) return {};
    v.resize(len / sizeof(wchar_t));
    return v;
  }

  const openplcHttpSetup s_;
  const bool https_;
  const std::wstring typedHost_;
  const std::wstring hostHeader_;
  HINTERNET session_ = nullptr;
  HINTERNET connect_ = nullptr;
};

}  // namespace

base::Result<std::unique_ptr<openplcHttpClient>> NewOpenPLCHttpClient(const openplcHttpSetup& setup) {
  auto c = std::make_unique<winClient>(setup);
  if (!c->ok()) return base::Err("cannot start the HTTP client (WinHTTP error " + std::to_string(GetLastError()) + ")");
  return c;
}

}  // namespace server
