// The web twin's HTTP side: serves the page from web/, streams the board's state to it as
// server-sent events, and turns its POSTs into commands on the queue. It never touches the
// board: the emulator's thread publishes what the page shows and takes the commands.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "commands.h"
#include "live_session.h"

namespace httplib {
class Server;
}

namespace sim::app {

// The latest state, as one JSON text, for every stream that asks; a slow page skips states
// rather than queueing them.
class StateHub {
 public:
  void publish(std::string json);
  // Waits up to `timeout` for a state newer than `seen`; returns it and its number, or nullopt.
  std::optional<std::pair<uint64_t, std::string>> next(uint64_t seen, std::chrono::milliseconds timeout);
  std::string latest();
  // After close(), every stream ends.
  void close();
  bool closed();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t number_ = 0;
  std::string json_ = "{}";
  bool closed_ = false;
};

// What the page downloads: the run's trace so far and the recording so far.
class Downloads {
 public:
  void start_run();
  void add_trace_line(std::string line);
  void set_recording(std::string text, bool ended);
  void set_time(Picos t);
  std::string trace();
  // Ended at the latest published time unless the recording has ended by itself.
  std::string recording();

 private:
  std::mutex mutex_;
  std::string trace_;
  std::string recording_;
  bool ended_ = false;
  Picos t_ = 0;
};

// The state as the page reads it (one JSON object).
std::string state_json(const LiveState& state);
// A POST /input body as the actions it asks for, in order: {"stick":[x,y]}, {"accel":[x,y,z]},
// {"buttons":{"c":true,"z":false}}, {"plug":false}, {"reset":true}. Why not, in `error`.
std::optional<std::vector<scenario::Action>> input_actions(const std::string& body, std::string& error);

class WebServer {
 public:
  WebServer(std::string web_dir, CommandQueue& commands, StateHub& hub, Downloads& downloads);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds `address`:`port` (0: any free port) and serves on a thread of its own; returns the
  // port, or nullopt when it cannot bind.
  std::optional<int> start(const std::string& address, int port);
  void stop();

 private:
  void routes();

  std::string web_dir_;
  CommandQueue& commands_;
  StateHub& hub_;
  Downloads& downloads_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

}  // namespace sim::app
