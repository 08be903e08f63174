#pragma once
// A private Secret Service for tests: a session bus and an unlocked keyring
// of our own, in a temporary runtime directory.
#include <chrono>
#include <span>
#include <string>
#include <thread>

#include "base/env.h"
#include "base/fd.h"
#include "base/process.h"
#include "harness.h"

namespace vemo::identity {

// A session bus and an unlocked keyring of our own, in a temporary runtime
// directory; both are ended when this goes out of scope.
class PrivateSecretService {
public:
  PrivateSecretService() {
    home_ = tmp_.sub("home");
    runtime_ = tmp_.sub("run");
    testing::make_dirs(home_, 0700);
    testing::make_dirs(runtime_, 0700);
    env_ = {{"HOME", home_},
            {"XDG_RUNTIME_DIR", runtime_},
            {"XDG_DATA_HOME", home_ + "/data"},
            {"XDG_CONFIG_HOME", home_ + "/config"},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime_ + "/bus"},
            {"PATH", "/usr/bin:/bin"}};
    error_ = start();
  }
  const std::string& error() const { return error_; }
  const env::Env& env() const { return env_; }

private:
  std::string start() {
    SpawnOptions bus;
    bus.program = "dbus-daemon";
    bus.search_path = "/usr/bin:/bin";
    bus.argv = {"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + runtime_ + "/bus",
                "--print-address=1"};
    bus.env = env::to_entries(env_);
    bus.in = Stdio::Null;
    bus.out = Stdio::Pipe;
    bus.err = Stdio::Null;
    auto b = spawn(bus);
    if (!b) return "dbus-daemon: " + b.error().message();
    bus_ = std::move(b->child);
    // The address line means the bus listens.
    std::string line;
    char c = 0;
    while (read_exact(b->stdout_pipe.get(), std::span<char>(&c, 1)) && c != '\n') line += c;
    if (line.empty()) return "dbus-daemon printed no address";

    // Before any client: D-Bus activation would start a locked keyring.
    SpawnOptions keyring;
    keyring.program = "gnome-keyring-daemon";
    keyring.search_path = "/usr/bin:/bin";
    keyring.argv = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"};
    keyring.env = env::to_entries(env_);
    keyring.in = Stdio::Pipe;
    keyring.out = Stdio::Null;
    keyring.err = Stdio::Null;
    auto k = spawn(keyring);
    if (!k) return "gnome-keyring-daemon: " + k.error().message();
    keyring_ = std::move(k->child);
    (void)write_all(k->stdin_pipe.get(), "test-keyring-password");
    k->stdin_pipe.reset();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (secrets_on_bus()) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "org.freedesktop.secrets did not appear on the private bus";
  }

  bool secrets_on_bus() {
    SpawnOptions ask;
    ask.program = "dbus-send";
    ask.search_path = "/usr/bin:/bin";
    ask.argv = {"dbus-send",
                "--session",
                "--print-reply",
                "--dest=org.freedesktop.DBus",
                "/org/freedesktop/DBus",
                "org.freedesktop.DBus.NameHasOwner",
                "string:org.freedesktop.secrets"};
    ask.env = env::to_entries(env_);
    ask.in = Stdio::Null;
    ask.out = Stdio::Pipe;
    ask.err = Stdio::Null;
    auto run = spawn(ask);
    if (!run) return false;
    auto out = read_to_end(run->stdout_pipe.get());
    (void)run->child.wait();
    return out && out->find("boolean true") != std::string::npos;
  }

  testing::TempDir tmp_;
  std::string home_;
  std::string runtime_;
  env::Env env_;
  std::string error_;
  ChildProcess bus_;      // ended last
  ChildProcess keyring_;  // ended first
};

}  // namespace vemo::identity
