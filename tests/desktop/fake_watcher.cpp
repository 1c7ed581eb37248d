/*
 * Plays the tray watcher on the session bus, so tests can see tray items register and then act on
 * them as a host would. A thread of its own runs a GLib loop that receives registrations, property
 * reads and item signals, and records them under `mutex_`. Test threads read those records, or
 * wait on `cv_` for a registration, and use the bus name they get back to read properties and call
 * methods on the item. Those outgoing calls share the loop's connection but wait for their replies
 * in the calling thread.
 */
#include "fake_watcher.hpp"

namespace lumivane::desktop_testing {

namespace {

// GDBus checks calls against this description before the handlers run, so `on_method` can unpack
// its one string unchecked. `on_property` has to return the types declared here.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

// Calls and property reads go to this path whatever path an item registered with, because only its
// bus name is kept.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

}  // namespace

// Connects, starts the loop thread and takes the watcher name last, once the object is there to
// answer. If the bus can't be reached it returns early with no thread or loop, and `own_name` then
// returns false.
FakeWatcher::FakeWatcher() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    g_clear_error(&error);
    return;
  }
  // A private connection, since `g_bus_get_sync` would return the one shared by the whole process.
  // The message bus flag makes it register with the bus and receive a unique name.
  connection_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!connection_) {
    g_clear_error(&error);
    return;
  }
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this] { run(); });
  std::unique_lock lk(mutex_);
  cv_.wait(lk, [&] { return started_; });
  // Owning the name lets items call in at once, and `on_method` needs this mutex, so it is not
  // held across the blocking bus call.
  lk.unlock();
  owned_ = own_name();
}

// The thread is joined first: its callbacks use `this`, and `run` still needs the connection to
// unregister its object and subscription.
FakeWatcher::~FakeWatcher() {
  if (loop_) {
    g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
    g_main_loop_unref(loop_);
  }
  if (connection_) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  if (context_) g_main_context_unref(context_);
}

void FakeWatcher::run() {
  // GDBus delivers to the context that is the thread default at registration time, so this comes
  // before the object and the subscription. Otherwise the callbacks would go to a context this
  // loop doesn't run.
  g_main_context_push_thread_default(context_);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable{&FakeWatcher::on_method, &FakeWatcher::on_property, nullptr, {}};
  const guint object = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info->interfaces[0],
                                                         &vtable, this, nullptr, nullptr);
  // No sender and no signal name are given, so signals from every item at the standard path are
  // counted together.
  const guint subscription =
      g_dbus_connection_signal_subscribe(connection_, nullptr, kItemInterface, nullptr, kItemPath, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, &FakeWatcher::on_signal, this, nullptr);
  {
    std::lock_guard lk(mutex_);
    started_ = true;
  }
  cv_.notify_all();
  g_main_loop_run(loop_);
  g_dbus_connection_signal_unsubscribe(connection_, subscription);
  g_dbus_connection_unregister_object(connection_, object);
  g_dbus_node_info_unref(info);
  g_main_context_pop_thread_default(context_);
}

// True only if this call made the connection the owner. The bus answers 1 for that, 3 if another
// connection has the name and 4 if this one already had it, so a second call in a row returns
// false.
bool FakeWatcher::own_name() {
  if (!connection_) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return false;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  return result == 1;
}

// Gives up the name only: the object and the records stay, so `own_name` can take it again, as if
// a watcher had gone and come back. True means the bus replied; the result code is not read.
bool FakeWatcher::release_name() {
  if (!connection_) return false;
  GVariant* reply =
      g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "ReleaseName", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

void FakeWatcher::on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<FakeWatcher*>(data);
  if (std::string_view(method) == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    {
      std::lock_guard lk(self->mutex_);
      // An item may name itself by its path only; the sender is then its bus name.
      self->registered_.push_back(service && service[0] == '/' ? std::string(sender) : std::string(service));
    }
    self->cv_.notify_all();
  }
  // Each method gets an empty reply, including a host's registration, which is not recorded. This
  // call also uses up the invocation.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* FakeWatcher::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                   GError**, gpointer data) {
  auto* self = static_cast<FakeWatcher*>(data);
  const std::string_view name = property;
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  // What is left is the item list, as GDBus turns away properties the XML doesn't declare. A
  // property added there needs its own branch above.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  std::lock_guard lk(self->mutex_);
  for (const std::string& s : self->registered_) g_variant_builder_add(&builder, "s", s.c_str());
  return g_variant_builder_end(&builder);
}

void FakeWatcher::on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
                            gpointer data) {
  auto* self = static_cast<FakeWatcher*>(data);
  std::lock_guard lk(self->mutex_);
  ++self->signals_[signal];
}

std::vector<std::string> FakeWatcher::registered() const {
  std::lock_guard lk(mutex_);
  return registered_;
}

// `count` is the total since construction, not the number of new ones. With one item registered,
// waiting for 2 catches the next registration, even if the same item registers again. Pass at
// least 1, as the newest entry is returned.
std::optional<std::string> FakeWatcher::wait_for_registration(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mutex_);
  if (!cv_.wait_for(lk, timeout, [&] { return registered_.size() >= count; })) return std::nullopt;
  return registered_.back();
}

// Returns a reference the caller must release, or null if the item gave no valid answer within 5
// s.
GVariant* FakeWatcher::get(const std::string& service, const std::string& property) {
  GVariant* reply =
      g_dbus_connection_call_sync(connection_, service.c_str(), kItemPath, "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", kItemInterface, property.c_str()), G_VARIANT_TYPE("(v)"),
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

std::optional<std::string> FakeWatcher::get_string(const std::string& service, const std::string& property) {
  GVariant* v = get(service, property);
  if (!v) return std::nullopt;
  std::optional<std::string> out;
  // Strings and object paths are both accepted; a value of another type gives nullopt, just like a
  // failed read.
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  return out;
}

std::optional<bool> FakeWatcher::get_bool(const std::string& service, const std::string& property) {
  GVariant* v = get(service, property);
  if (!v) return std::nullopt;
  std::optional<bool> out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) out = g_variant_get_boolean(v) != FALSE;
  g_variant_unref(v);
  return out;
}

// An empty result can mean no answer, another type or no images.
std::vector<FakeWatcher::Pixmap> FakeWatcher::get_pixmaps(const std::string& service, const std::string& property) {
  std::vector<Pixmap> out;
  GVariant* v = get(service, property);
  if (!v) return out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE("a(iiay)"))) {
    const gsize n = g_variant_n_children(v);
    for (gsize i = 0; i < n; ++i) {
      GVariant* entry = g_variant_get_child_value(v, i);
      Pixmap p;
      GVariant* bytes = nullptr;
      g_variant_get(entry, "(ii@ay)", &p.width, &p.height, &bytes);
      gsize size = 0;
      const void* data = g_variant_get_fixed_array(bytes, &size, 1);
      // `data` points into `bytes`, so it is copied before `bytes` is released.
      p.bytes.assign(static_cast<const char*>(data), size);
      g_variant_unref(bytes);
      g_variant_unref(entry);
      out.push_back(std::move(p));
    }
  }
  g_variant_unref(v);
  return out;
}

std::optional<std::string> FakeWatcher::tooltip(const std::string& service) {
  GVariant* v = get(service, "ToolTip");
  if (!v) return std::nullopt;
  std::optional<std::string> out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
    // The tooltip is (icon name, pixmaps, title, text), so child 2 is the title.
    GVariant* title = g_variant_get_child_value(v, 2);
    out = g_variant_get_string(title, nullptr);
    g_variant_unref(title);
  }
  g_variant_unref(v);
  return out;
}

// `args` must be a tuple, or null for a method without arguments; a floating one is consumed by
// the call. Any reply type counts as success, and an error or 5 s of silence as failure.
bool FakeWatcher::call(const std::string& service, const std::string& method, GVariant* args) {
  GVariant* reply = g_dbus_connection_call_sync(connection_, service.c_str(), kItemPath, kItemInterface, method.c_str(),
                                                args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

// Sends every call before waiting for a reply, so the item may get the second while still handling
// the first. The result is true only if all succeed, and true at once for no `args`.
bool FakeWatcher::call_back_to_back(const std::string& service, const std::string& method,
                                    const std::vector<GVariant*>& args) {
  struct Pending {
    std::size_t left;
    bool ok = true;
  } pending{args.size()};
  // The replies come to a context of this thread's own, run here until all have come (each
  // call gives up after 5 s).
  GMainContext* context = g_main_context_new();
  // Has to come before the calls, because each reply goes to the context that was the thread
  // default when its call started.
  g_main_context_push_thread_default(context);
  for (GVariant* a : args) {
    g_dbus_connection_call(
        connection_, service.c_str(), kItemPath, kItemInterface, method.c_str(), a, nullptr, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          if (reply)
            g_variant_unref(reply);
          else
            p->ok = false;
          // Failures count down too, or the loop below would never end. No lock is needed, as the
          // callbacks run in this thread from that loop, which also keeps `pending` alive until
          // the last one.
          --p->left;
        },
        &pending);
  }
  while (pending.left > 0) g_main_context_iteration(context, TRUE);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return pending.ok;
}

// Counts since construction, so compare with an earlier reading to detect a new signal; 0 if none
// with that name has come.
int FakeWatcher::signals(const std::string& name) const {
  std::lock_guard lk(mutex_);
  auto it = signals_.find(name);
  return it == signals_.end() ? 0 : it->second;
}

}  // namespace lumivane::desktop_testing
