/*
 * Carries badge counts to the session bus on a worker thread. Callers leave the newest count in a
 * one-slot mailbox guarded by the mutex; the worker takes it, sends it with the lock released,
 * then records how far it got for flush. One condition variable wakes both the worker and flush
 * waiters, so notifications go to all.
 */
#include "shell/launcher_entry.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>

#include "support/log.hpp"

namespace lumivane::shell {

namespace {
constexpr std::string_view kLogTarget = "lumivane";
}

// An empty variable counts as unset. With XDG_RUNTIME_DIR=/run/user/1000 and a socket there, the
// answer is "unix:path=/run/user/1000/bus".
std::optional<std::string> session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return std::string(address);
  if (const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR"); runtime_dir && *runtime_dir) {
    const std::string socket = std::string(runtime_dir) + "/bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + socket;
  }
  return std::nullopt;
}

LauncherEntry::LauncherEntry(std::optional<std::string> address) : address_(std::move(address)) {}

LauncherEntry::~LauncherEntry() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Joining waits for a send in progress; a count not yet taken is dropped, because run tests
  // stopping_ first.
  if (thread_.joinable()) thread_.join();
}

LauncherEntry& LauncherEntry::shared() {
  // Never destroyed: the sender thread may be busy while the process ends.
  static LauncherEntry* entry = new LauncherEntry();
  return *entry;
}

void LauncherEntry::update(std::optional<std::int64_t> count) {
  {
    std::lock_guard lock(mutex_);
    // The outer optional says whether something waits, the inner one whether the badge shows.
    // After update(3) and update(5) before the worker wakes, it takes 5 with taken = 2, which
    // settles both.
    pending_ = count;
    ++queued_;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  cv_.notify_all();
}

bool LauncherEntry::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Fixed on entry, so later updates do not prolong the wait.
  const std::uint64_t target = queued_;
  return cv_.wait_for(lock, timeout, [&] { return done_ >= target; });
}

void LauncherEntry::run() {
  GDBusConnection* connection = nullptr;
  bool tried = false;
  for (;;) {
    std::optional<std::int64_t> count;
    std::uint64_t taken = 0;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || pending_.has_value(); });
      if (stopping_) break;
      count = *pending_;
      pending_.reset();
      taken = queued_;
    }
    if (!tried) {
      // Connecting is tried once. After a failure later counts are still taken and marked done, so
      // flush does not hang.
      tried = true;
      const std::optional<std::string> address = address_ ? address_ : session_bus_address();
      if (!address) {
        support::log_debug(kLogTarget, "no session bus: the launcher badge is not shown");
      } else {
        GError* error = nullptr;
        connection = g_dbus_connection_new_for_address_sync(
            address->c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!connection) {
          support::log_debug(kLogTarget, "no session bus: the launcher badge is not shown",
                             {{"error", error ? error->message : ""}});
          g_clear_error(&error);
        }
      }
    }
    if (connection) {
      GVariantBuilder properties;
      g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
      g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
      const std::string uri(kLauncherEntryUri);
      GError* error = nullptr;
      // Emitting only queues the signal, hence the flush. The message takes over the builder's
      // contents, so nothing is released here.
      if (!g_dbus_connection_emit_signal(connection, nullptr, std::string(kLauncherEntryPath).c_str(),
                                         std::string(kLauncherEntryInterface).c_str(), "Update",
                                         g_variant_new("(sa{sv})", uri.c_str(), &properties), &error) ||
          !g_dbus_connection_flush_sync(connection, nullptr, &error)) {
        support::log_debug(kLogTarget, "launcher badge not sent", {{"error", error ? error->message : ""}});
        g_clear_error(&error);
      }
    }
    {
      std::lock_guard lock(mutex_);
      // Uses taken, not queued_, since another update may have arrived during the send.
      done_ = std::max(done_, taken);
    }
    cv_.notify_all();
  }
  if (connection) g_object_unref(connection);
}

}  // namespace lumivane::shell
