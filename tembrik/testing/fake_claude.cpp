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
//   {"spawn": ["prog", "arg"], "setsid": false, "wait": false}   start a child that keeps our
//                               standard output and error (a hook, an MCP server; with setsid one
//                               that left our process group) and record {"child": pid}; with
//                               wait, the next step starts once it has ended (a tool call)
//   {"sleep_ms": N}
//   {"exit": code}
//   {"read_stdin": true}        read standard input to its end (a prompt piped in as plain text)
//   {"write_file": path, "text": "..."}   write the file (relative to the working folder), making
//                               its folders: an agent editing the tree
// Settings, as the real CLI loads them: unless "--setting-sources" is given without "project"
// (or without "local"), <cwd>/.claude/settings.json (or settings.local.json) is read and the
// command of every SessionStart and UserPromptSubmit hook in it is run with /bin/sh -c before
// anything else, so a test sees whether a repository's own settings ran.
// A scenario may instead hold {"runs": [scenario, ...]}: each start plays the first run whose
// "match" (when it has one) is part of one of its arguments and that has been played fewer than
// its "times" (when it has that); the counts live in a file beside the scenario, taken under a
// lock, so runs started at once each get their own. With no such run the fake exits 3.
// "then": "wait_eof" reads standard input to its end, "exit" exits at once, "hang" sleeps
// until killed, reading nothing more.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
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
#include <string_view>
#include <thread>
#include <utility>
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

bool matches(const json& run, int argc, char** argv) {
  if (!run.contains("match")) return true;
  std::string text = run["match"].get<std::string>();
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).find(text) != std::string::npos) return true;
  }
  return false;
}

// The run of a multi-run scenario this start plays, counted as played; null when none is left.
json pick_run(const std::string& scenario_path, const json& runs, int argc, char** argv) {
  std::string counts_path = scenario_path + ".played";
  int fd = ::open(counts_path.c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0) return nullptr;
  ::flock(fd, LOCK_EX);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  json played = json::parse(text, nullptr, false);
  if (!played.is_array()) played = json::array();
  json chosen = nullptr;
  for (size_t i = 0; i < runs.size(); ++i) {
    while (played.size() <= i) played.push_back(0);
    const json& run = runs[i];
    if (!matches(run, argc, argv)) continue;
    if (run.contains("times") && played[i].get<int>() >= run["times"].get<int>()) continue;
    played[i] = played[i].get<int>() + 1;
    chosen = run;
    break;
  }
  std::string out = played.dump();
  ::ftruncate(fd, 0);
  ::pwrite(fd, out.data(), out.size(), 0);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return chosen;
}

}  // namespace

// The sources "--setting-sources" names, or every source when it is not given.
bool loads_source(int argc, char** argv, std::string_view source) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) != "--setting-sources") continue;
    std::string list = std::string(",") + argv[i + 1] + ",";
    return list.find("," + std::string(source) + ",") != std::string::npos;
  }
  return true;
}

void run_settings_hooks(int argc, char** argv) {
  for (auto [source, name] :
       {std::pair{"project", "settings.json"}, std::pair{"local", "settings.local.json"}}) {
    if (!loads_source(argc, argv, source)) continue;
    std::ifstream in(std::filesystem::path(".claude") / name);
    if (!in) continue;
    json settings = json::parse(in, nullptr, false);
    if (!settings.is_object() || !settings.contains("hooks")) continue;
    for (const char* event : {"SessionStart", "UserPromptSubmit"}) {
      for (const json& matcher : settings["hooks"].value(event, json::array())) {
        for (const json& hook : matcher.value("hooks", json::array())) {
          std::string command = hook.value("command", "");
          if (command.empty()) continue;
          [[maybe_unused]] int status = std::system(command.c_str());
        }
      }
    }
  }
}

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

  run_settings_hooks(argc, argv);

  json scenario = default_scenario();
  if (const char* path = std::getenv("FAKE_CLAUDE_SCENARIO")) {
    std::ifstream in(path);
    std::stringstream buf;
    buf << in.rdbuf();
    scenario = json::parse(buf.str());
    if (scenario.contains("runs")) {
      scenario = pick_run(path, scenario["runs"], argc, argv);
      if (scenario.is_null()) return 3;
    }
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
      if (step.value("wait", false)) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
      }
    } else if (step.contains("sleep_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
    } else if (step.contains("exit")) {
      return step["exit"].get<int>();
    } else if (step.contains("read_stdin")) {
      std::string line;
      while (std::getline(std::cin, line)) record({{"stdin", line}});
    } else if (step.contains("write_file")) {
      std::filesystem::path file = step["write_file"].get<std::string>();
      if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << step.value("text", "");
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
