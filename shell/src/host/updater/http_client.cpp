/*
 * Fetches one HTTPS URL into memory with libcurl and returns the status code and body, along with
 * helpers for status texts and URL checks. http_get builds one handle per call. It allows only
 * HTTPS for the first request and every redirect, turns on peer and host verification, and applies
 * an optional CA file and time limits. Sockets are opened close-on-exec. Body bytes pass through
 * on_body into a Transfer on http_get's stack. The callback records why it stopped (too large, out
 * of memory), because curl only sees a short write, and http_get reports those reasons ahead of
 * curl's own error.
 */
#include "host/updater/http_client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <new>

#include "context/build_config.hpp"
#include "util/os_error.hpp"

namespace host::updater {
namespace {

constexpr long kMaxRedirects = 10;
// A Content-Length is only a hint; a hostile one must not force a huge allocation up front.
constexpr curl_off_t kMaxReserve = curl_off_t{1} << 30;

// curl_global_init must run before any handle is made; call_once makes concurrent first calls wait
// for a single setup instead of running it twice.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Holds the state shared by http_get and on_body. curl hands the callback only the WRITEDATA
// pointer, so the handle and the request travel here too. reserved marks that the one-time reserve
// has been tried.
struct Transfer {
  CURL* curl = nullptr;
  const HttpRequest* request = nullptr;
  std::string body;
  bool out_of_memory = false;
  bool too_large = false;
  bool reserved = false;
};

// curl reports -1 while the length is unknown, which becomes none.
std::optional<std::uint64_t> content_length(CURL* curl) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(length);
}

// Returning fewer bytes than given makes curl abort with a write error, so the flags carry the
// real reason to http_get.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  try {
    auto total = content_length(transfer->curl);
    const auto& limit = transfer->request->max_body;
    // Refused as soon as the announced length or the bytes so far pass the limit, so that an
    // answer that never ends holds no more than the limit.
    if (limit && ((total && *total > *limit) || n > *limit - transfer->body.size())) {
      transfer->too_large = true;
      return 0;
    }
    // The reserve happens on the first chunk, once headers have given the length, and only up to
    // kMaxReserve; longer bodies grow as they arrive.
    if (!transfer->reserved) {
      transfer->reserved = true;
      if (total && *total <= static_cast<std::uint64_t>(kMaxReserve)) transfer->body.reserve(*total);
    }
    transfer->body.append(data, n);
    // The callback gets this chunk's size and the announced total, which is none when unknown.
    if (transfer->request->on_chunk) transfer->request->on_chunk(n, total);
  } catch (const std::bad_alloc&) {
    transfer->out_of_memory = true;
    return 0;
  }
  return n;
}

// Sockets must not leak into the program that a restart starts while a transfer runs.
curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* address) {
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

}  // namespace

std::string user_agent() { return std::string("quillet-updater/") + build_config::kVersion; }

util::Result<HttpResponse> http_get(const HttpRequest& request) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return util::fail("the HTTP client could not be created");
  // curl does not copy the header list, so it must stay alive until the transfer ends.
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, ("Accept: " + request.accept).c_str()));
  if (!headers) return util::fail("the HTTP client could not be created");

  Transfer transfer;
  transfer.curl = curl.get();
  transfer.request = &request;
  // Zeroed so that an untouched buffer reads as empty after a failure.
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::string agent = user_agent();

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Neither the first request nor a redirect may leave HTTPS.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str());
  // curl then uses no signals, for example for name lookup timeouts, which matters in a program
  // with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_cloexec_socket);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  // These give a connect timeout and an optional total timeout, and the transfer is aborted once
  // the speed stays below the floor for a whole window. curl takes these as whole seconds.
  if (const auto& limits = request.limits) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits->connect.count()));
    if (limits->total) curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(limits->total->count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits->floor_bytes_per_second);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits->floor_window.count()));
  }

  CURLcode code = curl_easy_perform(c);
  // The flags are checked before the code, which in these cases is only curl's generic write
  // error.
  if (transfer.out_of_memory)
    return util::fail("error reading the response body from " + request.url + ": out of memory");
  if (transfer.too_large)
    return util::fail("the response body from " + request.url + " exceeds the limit of " +
                      std::to_string(*request.max_body) + " bytes");
  if (code != CURLE_OK) {
    std::string text = "error sending request for url (" + request.url + "): " + curl_easy_strerror(code);
    if (error_buffer[0] != '\0') text += ": " + std::string(error_buffer);
    // curl's own texts name the step that failed ("Failed to connect ..."), not what the system said.
    long os_error = 0;
    if (curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK && os_error > 0)
      text += ": " + util::os_error_text(static_cast<int>(os_error));
    return util::fail(text);
  }
  HttpResponse response;
  // Any completed exchange succeeds here, a 404 included; judging the status is left to the
  // caller.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(transfer.body);
  return response;
}

// Unknown codes give the bare number: 404 gives "404 Not Found" and 299 gives "299".
std::string status_text(long status) {
  struct Reason {
    long code;
    const char* text;
  };
  // Every code of the IANA registry, in the wording of RFC 7231 and its companions that these
  // texts have always used ("413 Payload Too Large"), and 418 by its well-known phrase. 306 is
  // reserved without a phrase; temporary registrations are left out.
  static constexpr Reason kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& reason : kReasons)
    if (reason.code == status) return std::to_string(status) + " " + reason.text;
  return std::to_string(status);
}

// Without flags, curl's parser accepts only a complete URL with a scheme, so relative paths fail
// with curl's own text.
util::Result<void> check_absolute_url(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return util::fail("out of memory");
  CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0);
  if (code != CURLUE_OK) return util::fail(curl_url_strerror(code));
  return {};
}

bool is_https_url(const std::string& url) {
  if (!check_absolute_url(url)) return false;
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  return true;
}

}  // namespace host::updater
