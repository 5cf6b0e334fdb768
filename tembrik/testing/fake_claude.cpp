// A stand-in for the agent CLI in tests: answers --version, speaks stream-JSON on its standard
// input and output, answers the initialize control request and plays a scenario file.
//
// Environment:
//   FAKE_CLAUDE_VERSION   what --version prints (default "2.1.0 (Claude Code)")
//   FAKE_CLAUDE_SCENARIO  the scenario file (JSON); without it: answer initialize, wait for a user
//                         message, print a system message, an assistant text "ok" and a result,
//                         then read standard input to its end and exit 0
//   FAKE_CLAUDE_RECORD    a file that receives JSON lines: first {"argv","cwd","env","pid"}, then
//                         {"stdin": line} for every line read, each flushed as it happens
//
// Scenario: {"initialize": true, "init_reply": {...}, "steps": [...], "then": "wait_eof",
// "exit_code": 0}. "initialize" (default true) waits for the initialize request first;
// "init_reply" holds extra keys of its reply payload ("subtype" there replaces "success");
// "answer_initialize": false reads the request but never answers it. Steps:
//   {"print": value}            one compact JSON line on standard output
//   {"print_raw": "text"}       the text and a line feed, as is
//   {"print_line_bytes": N}     a JSON string line of exactly N bytes, its line feed included
//   {"print_many": value, "count": N}   the same JSON line N times
//   {"print_file": path}        the file's bytes as they are
//   {"stderr": "text"}          a line on standard error
//   {"stderr_bytes": N}         N bytes of 100-byte lines on standard error
//   {"wait_user": true}         read standard input until a "user" line
//   {"request": value, "id": "x", "wait_reply": true}   send a control request and (by default)
//                               read standard input until the control response for it
//   {"spawn": ["prog", "arg"], "setsid": false}   start a child that keeps our standard
//                               output and error (a hook, an MCP server; with setsid one that
//                               left our process group) and record {"child": pid}
//   {"sleep_ms": N}
//   {"exit": code}
// "then": "wait_eof" reads standard input to its end, "exit" exits at once, "hang" sleeps
// until killed, reading nothing more.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using nlohmann::json;

std::ofstream g_record;
bool g_answer_initialize = true;

void write_fd(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::exit(141);  // our reader went away
    }
    done += static_cast<size_t>(n);
  }
}

void print_line(const std::string& text) { write_fd(1, text + "\n"); }
void print_json(const json& value) { print_line(value.dump()); }

void record(const json& entry) {
  if (!g_record.is_open()) return;
  g_record << entry.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
  g_record.flush();
}

// Reads one line of standard input, answering initialize requests on the way; none at its end.
std::optional<json> read_message(const json& init_reply) {
  std::string line;
  while (std::getline(std::cin, line)) {
    record({{"stdin", line}});
    json value = json::parse(line, nullptr, false);
    if (value.is_discarded()) continue;
    if (g_answer_initialize && value.value("type", "") == "control_request" &&
        value.contains("request") && value["request"].is_object() &&
        value["request"].value("subtype", "") == "initialize") {
      json response = {{"subtype", "success"}, {"request_id", value.value("request_id", "")}};
      for (auto& [k, v] : init_reply.items()) response[k] = v;
      print_json({{"type", "control_response"}, {"response", response}});
    }
    return value;
  }
  return std::nullopt;
}

json default_scenario() {
  return json::parse(R"({"steps":[{"wait_user":true},
    {"print":{"type":"system","subtype":"init","session_id":"fake-session","tools":["Read"]}},
    {"print":{"type":"assistant","session_id":"fake-session","message":{"model":"fake",
      "content":[{"type":"text","text":"ok"}]}}},
    {"print":{"type":"result","subtype":"success","duration_ms":1,"duration_api_ms":1,
      "is_error":false,"num_turns":1,"session_id":"fake-session","total_cost_usd":0.01,
      "result":"ok"}}]})");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--version") {
    const char* v = std::getenv("FAKE_CLAUDE_VERSION");
    print_line(v ? v : "2.1.0 (Claude Code)");
    return 0;
  }
  if (const char* path = std::getenv("FAKE_CLAUDE_RECORD")) {
    g_record.open(path, std::ios::app);
    json args = json::array();
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    json env = json::object();
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    std::error_code ec;
    record({{"argv", args},
            {"env", env},
            {"cwd", std::filesystem::current_path(ec).string()},
            {"pid", ::getpid()}});
  }

  json scenario = default_scenario();
  if (const char* path = std::getenv("FAKE_CLAUDE_SCENARIO")) {
    std::ifstream in(path);
    std::stringstream buf;
    buf << in.rdbuf();
    scenario = json::parse(buf.str());
  }
  json init_reply = scenario.value("init_reply", json::object());
  g_answer_initialize = scenario.value("answer_initialize", true);

  if (scenario.value("initialize", true)) {
    while (true) {
      auto m = read_message(init_reply);
      if (!m) return 1;
      if (m->value("type", "") == "control_request" && (*m)["request"].is_object() &&
          (*m)["request"].value("subtype", "") == "initialize") {
        break;
      }
    }
  }

  for (const auto& step : scenario.value("steps", json::array())) {
    if (step.contains("print")) {
      print_json(step["print"]);
    } else if (step.contains("print_raw")) {
      print_line(step["print_raw"].get<std::string>());
    } else if (step.contains("print_line_bytes")) {
      size_t n = step["print_line_bytes"].get<size_t>();
      print_line("\"" + std::string(n - 3, 'x') + "\"");
    } else if (step.contains("print_many")) {
      std::string line = step["print_many"].dump() + "\n";
      std::string block;
      for (int i = 0, n = step.value("count", 1); i < n; ++i) {
        block += line;
        if (block.size() > (1 << 16)) write_fd(1, block), block.clear();
      }
      write_fd(1, block);
    } else if (step.contains("print_file")) {
      std::ifstream in(step["print_file"].get<std::string>(), std::ios::binary);
      std::string chunk(1 << 16, '\0');
      while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0) {
        write_fd(1, chunk.substr(0, static_cast<size_t>(in.gcount())));
      }
    } else if (step.contains("stderr")) {
      write_fd(2, step["stderr"].get<std::string>() + "\n");
    } else if (step.contains("stderr_bytes")) {
      size_t n = step["stderr_bytes"].get<size_t>();
      std::string line(99, 'e');
      line += '\n';
      for (size_t done = 0; done < n; done += line.size()) write_fd(2, line);
    } else if (step.contains("wait_user")) {
      while (true) {
        auto m = read_message(init_reply);
        if (!m) return 1;
        if (m->value("type", "") == "user") break;
      }
    } else if (step.contains("request")) {
      std::string id = step.value("id", "fake_req");
      print_json({{"type", "control_request"}, {"request_id", id}, {"request", step["request"]}});
      if (step.value("wait_reply", true)) {
        while (true) {
          auto m = read_message(init_reply);
          if (!m) return 1;
          if (m->value("type", "") == "control_response" && (*m)["response"].is_object() &&
              (*m)["response"].value("request_id", "") == id) {
            break;
          }
        }
      }
    } else if (step.contains("spawn")) {
      std::vector<std::string> args = step["spawn"].get<std::vector<std::string>>();
      bool own_session = step.value("setsid", false);
      pid_t child = ::fork();
      if (child == 0) {
        if (own_session) ::setsid();
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
      }
      record({{"child", child}});
    } else if (step.contains("sleep_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
    } else if (step.contains("exit")) {
      return step["exit"].get<int>();
    }
  }

  std::string then = scenario.value("then", "wait_eof");
  if (then == "hang") {
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (then == "wait_eof") {
    while (read_message(init_reply)) {
    }
  }
  return scenario.value("exit_code", 0);
}
