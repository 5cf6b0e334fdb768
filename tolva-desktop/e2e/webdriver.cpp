/*
 * Drives a browser window from end-to-end tests by sending WebDriver commands as JSON over
 * HTTP/1.1 to a port on 127.0.0.1. Session calls go through http_request, which opens a new socket
 * for each exchange, so the session id is the only state carried from one command to the next. The
 * constructor obtains that id, command() puts it in front of its paths, and close() gives it up.
 * Failures surface as exceptions, except in the destructor.
 */
#include "tolva-desktop/e2e/webdriver.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "base/src/error.hpp"
#include "base/src/fd.hpp"
#include "base/src/files.hpp"
#include "base/src/json_writer.hpp"

namespace tolva_e2e {
namespace {

base::UniqueFd connect_loopback(int port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // errno has to be read before another call can overwrite it.
  if (!fd.valid()) throw base::Error(base::os_error_text(errno));
  // A window that never comes up must fail the test, not hang it.
  timeval limit{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw base::Error(base::os_error_text(errno)).context(fmt::format("connect to port {}", port));
  }
  return fd;
}

// Joins the pieces of a chunked body: a hexadecimal size line, that many bytes, then CRLF. For
// "4\r\nWiki\r\n0\r\n\r\n", eol is 1 and size 4, so "Wiki" is copied from offset 3 and pos moves
// to 9, where size 0 ends the loop. stoul stops at the first non-hex character, so an extension
// after the size is ignored.
std::string dechunk(const std::string& body) {
  std::string out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t eol = body.find("\r\n", pos);
    if (eol == std::string::npos) break;
    size_t size = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
    if (size == 0) break;
    out += body.substr(eol + 2, size);
    pos = eol + 2 + size + 2;
  }
  return out;
}

}  // namespace

HttpResponse http_request(int port, const std::string& method, const std::string& path,
                          const std::optional<std::string>& body) {
  base::UniqueFd fd = connect_loopback(port);
  // "Connection: close" matters: the receive loop takes the server's closing of the connection as
  // the end of the answer and doesn't look at Content-Length.
  std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n",
                                    method, path, port);
  if (body) {
    request += fmt::format(
        "Content-Type: application/json; charset=utf-8\r\nContent-Length: {}\r\n", body->size());
  }
  request += "\r\n";
  if (body) request += *body;
  // send may accept only part of the request, so the loop resumes at the first unsent byte.
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would kill the
  // test process.
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw base::Error("send failed");
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // The receive timeout set in connect_loopback shows up here. It limits each wait for data, not
    // the whole answer.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      throw base::Error(fmt::format("no answer to {} {} within a minute", method, path));
    }
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  fd.reset();
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) throw base::Error("malformed HTTP answer: " + raw);
  std::string head = raw.substr(0, head_end);
  HttpResponse r;
  // In "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 give 200.
  r.status = std::stoi(head.substr(head.find(' ') + 1, 3));
  r.body = raw.substr(head_end + 4);
  // Header names are case-insensitive, so the search runs on a lowered copy.
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("transfer-encoding: chunked") != std::string::npos) r.body = dechunk(r.body);
  return r;
}

WebDriverSession::WebDriverSession(int port, const nlohmann::json& capabilities) : port_(port) {
  auto r = http_request(port_, "POST", "/session", base::to_compact_json(capabilities));
  auto answer = nlohmann::json::parse(r.body, nullptr, false);
  // Parsing was told not to throw, so bad JSON arrives as a discarded value and must be ruled out
  // before "value" is looked up. When this throws, the destructor doesn't run and no DELETE is
  // sent.
  if (r.status != 200 || answer.is_discarded() || !answer["value"].contains("sessionId")) {
    throw base::Error(fmt::format("new session failed ({}): {}", r.status, r.body));
  }
  id_ = answer["value"]["sessionId"].get<std::string>();
}

WebDriverSession::~WebDriverSession() {
  // An exception leaving a destructor would terminate the program, so a failed DELETE is dropped
  // here. Call close() directly to see the error.
  try {
    close();
  } catch (...) {
  }
}

void WebDriverSession::close() {
  if (id_.empty()) return;
  // The id is given up before the request, so a second close(), or the destructor after a failed
  // one, sends nothing.
  std::string id = std::move(id_);
  id_.clear();
  http_request(port_, "DELETE", "/session/" + id);
}

// The path is relative to the session and starts with a slash, as in "/screenshot". An answer that
// isn't JSON is reported with its raw body, whatever its status.
nlohmann::json WebDriverSession::command(const std::string& method, const std::string& path,
                                         const std::optional<nlohmann::json>& body) {
  auto r =
      http_request(port_, method, "/session/" + id_ + path,
                   body ? std::optional<std::string>(base::to_compact_json(*body)) : std::nullopt);
  auto answer = nlohmann::json::parse(r.body, nullptr, false);
  if (answer.is_discarded()) throw base::Error(fmt::format("{} {}: {}", method, path, r.body));
  if (r.status != 200) {
    throw base::Error(fmt::format("{} {} failed ({}): {}", method, path, r.status,
                                  base::to_compact_json(answer["value"])));
  }
  return answer["value"];
}

nlohmann::json WebDriverSession::execute(const std::string& script, const nlohmann::json& args) {
  return command("POST", "/execute/sync", nlohmann::json{{"script", script}, {"args", args}});
}

nlohmann::json WebDriverSession::execute_async(const std::string& script,
                                               const nlohmann::json& args) {
  return command("POST", "/execute/async", nlohmann::json{{"script", script}, {"args", args}});
}

std::string WebDriverSession::screenshot_png() {
  return base64_decode(command("GET", "/screenshot").get<std::string>());
}

// Binding with sin_port left at zero makes the kernel pick a port, which getsockname then reads
// back. The socket closes on return, leaving the port open for the caller's server but not
// reserved.
int free_port() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Collects six bits per character and emits a byte once eight are waiting. For "TWFu", T (19) and
// W (22) make 1238 in 12 bits; shifted right by 4 that is 77, 'M', and four bits stay for the next
// byte. Characters outside the alphabet, such as line breaks and '=', are skipped, and leftover
// bits at the end are dropped, so "TQ==" gives just "M".
std::string base64_decode(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0;
  unsigned acc = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) continue;
    // Old bits run off the top of the unsigned accumulator harmlessly, since at most the low 12
    // are still needed.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace tolva_e2e
