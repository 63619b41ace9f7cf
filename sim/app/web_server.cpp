#include "web_server.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "scenario/trace.h"

namespace sim::app {

using nlohmann::json;
using namespace sim::scenario;

// ---- StateHub, Downloads ----------------------------------------------------------------------

void StateHub::publish(std::string text) {
  {
    std::lock_guard lock(mutex_);
    json_ = std::move(text);
    ++number_;
  }
  changed_.notify_all();
}

std::optional<std::pair<uint64_t, std::string>> StateHub::next(uint64_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return number_ != seen || closed_; });
  if (number_ == seen || closed_) return std::nullopt;
  return std::make_pair(number_, json_);
}

std::string StateHub::latest() {
  std::lock_guard lock(mutex_);
  return json_;
}

bool StateHub::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

void StateHub::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

void Downloads::start_run() {
  std::lock_guard lock(mutex_);
  trace_.clear();
  recording_.clear();
  ended_ = false;
  t_ = 0;
}

void Downloads::add_trace_line(std::string line) {
  std::lock_guard lock(mutex_);
  trace_ += line;
  trace_ += '\n';
}

void Downloads::set_recording(std::string text, bool ended) {
  std::lock_guard lock(mutex_);
  recording_ = std::move(text);
  ended_ = ended;
}

void Downloads::set_time(Picos t) {
  std::lock_guard lock(mutex_);
  t_ = t;
}

std::string Downloads::trace() {
  std::lock_guard lock(mutex_);
  return trace_;
}

std::string Downloads::recording() {
  std::lock_guard lock(mutex_);
  if (ended_) return recording_;
  return recording_ + format_duration(t_) + " end  # where the run was when this was downloaded\n";
}

// ---- JSON -------------------------------------------------------------------------------------

std::string state_json(const LiveState& s) {
  json joints = json::array();
  for (size_t i = 0; i < s.pulses.size() && i < kServoWiring.size(); ++i) {
    const auto& p = s.pulses[i];
    const double deg = p.us > 0 ? (p.us - Servo::kZeroDegreeUs) / Servo::kUsPerDegree : 0.0;
    joints.push_back({{"joint", kServoWiring[i].joint}, {"title", kServoWiring[i].title}, {"pin", p.pin},
                      {"us", p.us}, {"deg", deg}, {"state", p.state}});
  }
  // The report's wire format: X, Y, then the accelerometer's high bits, then byte 5 with the
  // low bits of each axis and the two buttons (0 = pressed).
  const auto& b = s.nunchuk;
  const json nunchuk = {{"x", b[0]},
                        {"y", b[1]},
                        {"ax", (b[2] << 2) | ((b[5] >> 2) & 3)},
                        {"ay", (b[3] << 2) | ((b[5] >> 4) & 3)},
                        {"az", (b[4] << 2) | ((b[5] >> 6) & 3)},
                        {"c", (b[5] & 0x02) == 0},
                        {"z", (b[5] & 0x01) == 0},
                        {"plugged", s.plugged}};
  const json state = {{"t_ms", to_ms(s.t)},
                      {"lcd", {s.lcd[0], s.lcd[1]}},
                      {"joints", joints},
                      {"nunchuk", nunchuk},
                      {"loop_hz", s.loop_hz},
                      {"speed", s.speed ? json(*s.speed) : json("max")},
                      {"measured_speed", s.measured_speed},
                      {"paused", s.paused},
                      {"running", s.running},
                      {"scenario", s.scenario},
                      {"ended", s.ended}};
  // Bytes that are not UTF-8 (the display's own characters) are replaced, not thrown over.
  return state.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

template <typename T>
std::optional<T> count_in(const json& value, T max) {
  if (!value.is_number_integer() && !value.is_number_unsigned()) return std::nullopt;
  const auto v = value.get<int64_t>();
  if (v < 0 || v > static_cast<int64_t>(max)) return std::nullopt;
  return static_cast<T>(v);
}

}  // namespace

std::optional<std::vector<Action>> input_actions(const std::string& body, std::string& error) {
  const json in = json::parse(body, nullptr, false);
  if (in.is_discarded() || !in.is_object()) {
    error = "the body is not a JSON object";
    return std::nullopt;
  }
  std::vector<Action> out;
  for (const auto& [key, value] : in.items()) {
    if (key == "stick") {
      if (!value.is_array() || value.size() != 2) return error = "stick: [x, y], bytes", std::nullopt;
      const auto x = count_in<uint8_t>(value[0], 255), y = count_in<uint8_t>(value[1], 255);
      if (!x || !y) return error = "stick: each axis a byte, 0 to 255", std::nullopt;
      out.push_back(Stick{*x, *y});
    } else if (key == "accel") {
      if (!value.is_array() || value.size() != 3) return error = "accel: [x, y, z], 10-bit counts", std::nullopt;
      const auto x = count_in<uint16_t>(value[0], 1023), y = count_in<uint16_t>(value[1], 1023),
                 z = count_in<uint16_t>(value[2], 1023);
      if (!x || !y || !z) return error = "accel: each axis 0 to 1023", std::nullopt;
      out.push_back(Accel{*x, *y, *z});
    } else if (key == "buttons") {
      if (!value.is_object()) return error = "buttons: {\"c\": bool, \"z\": bool}", std::nullopt;
      out.push_back(Buttons{value.value("c", false), value.value("z", false)});
    } else if (key == "plug") {
      if (!value.is_boolean()) return error = "plug: true or false", std::nullopt;
      if (value.get<bool>()) out.push_back(Plug{});
      else out.push_back(Unplug{});
    } else if (key == "reset") {
      out.push_back(Reset{});
    } else {
      error = "unknown input '" + key + "' (stick, accel, buttons, plug, reset)";
      return std::nullopt;
    }
  }
  return out;
}

// ---- WebServer --------------------------------------------------------------------------------

WebServer::WebServer(std::string web_dir, CommandQueue& commands, StateHub& hub, Downloads& downloads)
    : web_dir_(std::move(web_dir)), commands_(commands), hub_(hub), downloads_(downloads),
      server_(std::make_unique<httplib::Server>()) {
  routes();
}

WebServer::~WebServer() { stop(); }

std::optional<int> WebServer::start(const std::string& address, int port) {
  int bound = port;
  if (port == 0) {
    bound = server_->bind_to_any_port(address);
    if (bound <= 0) return std::nullopt;
  } else if (!server_->bind_to_port(address, port)) {
    return std::nullopt;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return bound;
}

void WebServer::stop() {
  hub_.close();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

void WebServer::routes() {
  httplib::Server& s = *server_;
  // The library's default adds SO_REUSEPORT, which lets a second quilmor-sim share the port
  // and take half the page's requests: only SO_REUSEADDR, so a busy port is refused.
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof yes);
  });
  s.set_mount_point("/", web_dir_);
  // The page and its geometry file are read again on each load: an edit shows on a reload.
  s.set_default_headers({{"Cache-Control", "no-store"}});
  s.set_payload_max_length(kMaxScenarioBytes);

  auto bad = [](httplib::Response& res, const std::string& why) {
    res.status = 400;
    res.set_content(json{{"error", why}}.dump(), "application/json");
  };
  auto ok = [](httplib::Response& res) { res.set_content("{\"ok\":true}", "application/json"); };

  s.Get("/state", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(hub_.latest(), "application/json");
  });
  // Server-sent events: one `data:` line per state; a comment line now and then keeps the
  // connection open and notices a page that has gone.
  s.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    auto seen = std::make_shared<uint64_t>(0);
    res.set_chunked_content_provider("text/event-stream", [this, seen](size_t, httplib::DataSink& sink) {
      const auto next = hub_.next(*seen, std::chrono::milliseconds(1000));
      if (hub_.closed()) return false;
      if (!next) {
        const std::string ping = ": still here\n\n";
        return sink.is_writable() && sink.write(ping.data(), ping.size());
      }
      *seen = next->first;
      const std::string message = "data: " + next->second + "\n\n";
      return sink.write(message.data(), message.size());
    });
  });
  s.Post("/input", [this, bad, ok](const httplib::Request& req, httplib::Response& res) {
    std::string error;
    const auto actions = input_actions(req.body, error);
    if (!actions) return bad(res, error);
    for (const auto& action : *actions) commands_.push(action);
    ok(res);
  });
  s.Post("/speed", [this, bad, ok](const httplib::Request& req, httplib::Response& res) {
    const json in = json::parse(req.body, nullptr, false);
    const json speed = in.is_object() ? in.value("speed", json()) : json();
    if (speed == "max") {
      commands_.push(SetSpeed{std::nullopt});
    } else if (speed.is_number() && speed.get<double>() > 0 && speed.get<double>() <= 1000) {
      commands_.push(SetSpeed{speed.get<double>()});
    } else {
      return bad(res, "speed: a factor over 0 (1, 10) or \"max\"");
    }
    ok(res);
  });
  s.Post("/pause", [this, bad, ok](const httplib::Request& req, httplib::Response& res) {
    const json in = json::parse(req.body, nullptr, false);
    if (!in.is_object() || !in.contains("paused") || !in["paused"].is_boolean())
      return bad(res, "pause: {\"paused\": true or false}");
    commands_.push(SetPaused{in["paused"].get<bool>()});
    ok(res);
  });
  // A scenario file's text: the run starts again on it.
  s.Post("/scenario", [this, bad, ok](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.has_param("name") ? req.get_param_value("name") : "scenario.scn";
    try {
      commands_.push(PlayScenario{parse_scenario(req.body, name)});
    } catch (const ScenarioError& error) {
      return bad(res, error.what());
    }
    ok(res);
  });
  s.Post("/restart", [this, ok](const httplib::Request&, httplib::Response& res) {
    commands_.push(Restart{});
    ok(res);
  });
  s.Post("/stop", [this, ok](const httplib::Request&, httplib::Response& res) {
    commands_.push(StopRun{});
    ok(res);
  });
  s.Get("/trace.jsonl", [this](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=\"quilmor-trace.jsonl\"");
    res.set_content(downloads_.trace(), "application/x-ndjson");
  });
  s.Get("/recording.scn", [this](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=\"quilmor-recording.scn\"");
    res.set_content(downloads_.recording(), "text/plain; charset=utf-8");
  });
}

}  // namespace sim::app
