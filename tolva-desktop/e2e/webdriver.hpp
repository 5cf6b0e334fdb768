#pragma once
// A small WebDriver client over plain HTTP on the loopback interface, enough to drive the window.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tolva_e2e {

struct HttpResponse {
  int status = 0;
  std::string body;
};

// One request to 127.0.0.1:port; throws base::Error when the connection fails.
HttpResponse http_request(int port, const std::string& method, const std::string& path,
                          const std::optional<std::string>& body = std::nullopt);

// A WebDriver session; the constructor creates it, the destructor deletes it (which closes the
// window).
class WebDriverSession {
 public:
  WebDriverSession(int port, const nlohmann::json& capabilities);
  ~WebDriverSession();
  WebDriverSession(const WebDriverSession&) = delete;
  WebDriverSession& operator=(const WebDriverSession&) = delete;

  // The "value" of the answer; throws base::Error with the driver's message on a failure.
  nlohmann::json command(const std::string& method, const std::string& path,
                         const std::optional<nlohmann::json>& body = std::nullopt);
  nlohmann::json execute(const std::string& script,
                         const nlohmann::json& args = nlohmann::json::array());
  nlohmann::json execute_async(const std::string& script,
                               const nlohmann::json& args = nlohmann::json::array());
  // The screenshot of the window's page as PNG bytes.
  std::string screenshot_png();
  void close();

 private:
  int port_;
  std::string id_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

std::string base64_decode(const std::string& text);

}  // namespace tolva_e2e
