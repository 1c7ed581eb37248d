// The GTK module's status icon: a StatusNotifierItem over GDBus with an XEmbed stand-in.
#include "platform/gtk_tray.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <optional>

namespace lumivane::platform {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
// How long a new icon waits for a host before it reports having none (an XEmbed tray embeds
// it only once the main loop gets to it, which a busy start-up delays).
constexpr guint kHostGraceMs = 5000;

// GDBus checks incoming calls against this description before the handlers run, so on_method_call
// can unpack its arguments without testing their types. A method or property added here also needs
// its branch in on_method_call or on_get_property, and the types must agree.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

std::atomic<int> next_item_number{1};

GDBusNodeInfo* item_info() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  return info;
}

// a(iiay) with one pixmap, or none.
GVariant* pixmap_variant(const TrayImage& shown) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  if (valid_tray_image(shown)) {
    const std::string argb = argb32_network_order(shown);
    // The array is copied into the variant, so argb may go at the end of the block; the builder's
    // @ay then takes over the floating reference.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", shown.width, shown.height, bytes);
  }
  return g_variant_builder_end(&builder);
}

bool x11_display() {
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_X11_DISPLAY(display);
}

}  // namespace

// The state behind one icon, driven by callbacks from the main loop. Two things must both happen,
// in either order, before the item can register: its bus name is acquired and a watcher appears.
// While there is no watcher, or after a refusal, update_fallback can show a GtkStatusIcon. The
// callbacks hold a raw `this`, so the destructor has to withdraw them.
struct GtkTrayIcon::Impl {
  App& app;
  TrayConfig config;
  Log log;
  TrayImage shown;  // host_image of the icon
  std::string bus_name;

  GDBusConnection* connection = nullptr;
  guint own_id = 0;
  guint watch_id = 0;
  guint object_id = 0;
  guint grace_id = 0;
  GCancellable* cancellable = nullptr;
  bool name_owned = false;
  bool watcher_present = false;
  bool registered = false;
  bool refused = false;  // the watcher now owning its name refused the item
  GtkStatusIcon* fallback = nullptr;
  std::optional<bool> reported_hosted;
  bool grace_over = false;

  Impl(App& a, TrayConfig c, Log l) : app(a), config(std::move(c)), log(std::move(l)) {
    shown = host_image(config.icon);
    // Process 4242's first icon gets org.kde.StatusNotifierItem-4242-1, its second ends in -2.
    bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
               std::to_string(next_item_number.fetch_add(1));
    cancellable = g_cancellable_new();
  }

  // Starts three independent sources of callbacks: ownership of the item's name, the watcher's
  // presence, and the grace timer. They fire from the main loop, in no fixed order between them.
  void start() {
    own_id = g_bus_own_name(G_BUS_TYPE_SESSION, bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, &Impl::on_bus_acquired,
                            &Impl::on_name_acquired, &Impl::on_name_lost, this, nullptr);
    watch_id = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                &Impl::on_watcher_appeared, &Impl::on_watcher_vanished, this, nullptr);
    grace_id = g_timeout_add(kHostGraceMs, &Impl::on_grace_over, this);
  }

  ~Impl() {
    // A registration call may still be in flight. Cancelling it makes on_registered finish with a
    // cancelled error, the case in which it leaves its data pointer alone.
    g_cancellable_cancel(cancellable);
    if (grace_id) g_source_remove(grace_id);
    if (watch_id) g_bus_unwatch_name(watch_id);
    // The export must go while the connection reference is still held, since the object is removed
    // through it.
    if (object_id && connection) g_dbus_connection_unregister_object(connection, object_id);
    if (own_id) g_bus_unown_name(own_id);
    if (connection) g_object_unref(connection);
    if (fallback) {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gtk_status_icon_set_visible(fallback, FALSE);
      G_GNUC_END_IGNORE_DEPRECATIONS
      g_signal_handlers_disconnect_by_data(fallback, this);
      g_object_unref(fallback);
    }
    g_object_unref(cancellable);
  }

  void write_log(support::LogLevel level, std::string_view message, std::string_view detail = {}) {
    if (!log) return;
    if (detail.empty()) {
      log(level, message, {{"item", bus_name}});
    } else {
      log(level, message, {{"item", bus_name}, {"detail", detail}});
    }
  }

  void dispatch(TrayEvent event) {
    const TrayEventHandler handler = config.on_event;  // the handler may replace the icon's state
    if (handler) handler(app, event);
  }

  // ---- hosting -----------------------------------------------------------------------------

  bool hosted() const {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const bool embedded = fallback && gtk_status_icon_get_visible(fallback) && gtk_status_icon_is_embedded(fallback);
    G_GNUC_END_IGNORE_DEPRECATIONS
    return registered || embedded;
  }

  // Reports changes of hosting, not each event: nothing before the grace period ends, then the
  // current state once, then one call per flip. An icon registered after 1 s and still registered
  // at 5 s therefore gives a single true, with no false before it.
  void report_host() {
    if (!grace_over) return;
    const bool now = hosted();
    if (reported_hosted && *reported_hosted == now) return;
    reported_hosted = now;
    write_log(support::LogLevel::Debug, now ? "status icon hosted" : "status icon has no host");
    const TrayHostHandler handler = config.on_host;
    if (handler) handler(app, now);
  }

  static gboolean on_grace_over(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Returning G_SOURCE_REMOVE destroys the source, so the id is cleared to keep the destructor
    // from removing it a second time.
    self->grace_id = 0;
    self->grace_over = true;
    self->report_host();
    return G_SOURCE_REMOVE;
  }

  // ---- the item on the bus -----------------------------------------------------------------

  static void on_bus_acquired(GDBusConnection* connection, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->connection) self->connection = G_DBUS_CONNECTION(g_object_ref(connection));
    static const GDBusInterfaceVTable vtable{&Impl::on_method_call, &Impl::on_get_property, nullptr, {}};
    GError* error = nullptr;
    // GDBus calls this before it requests the name, so the object is already exported when a
    // watcher or host learns the name and asks for properties.
    self->object_id = g_dbus_connection_register_object(connection, kItemPath, item_info()->interfaces[0], &vtable,
                                                        self, nullptr, &error);
    if (!self->object_id) {
      self->write_log(support::LogLevel::Warn, "status icon: cannot export the item", error ? error->message : "");
      g_clear_error(&error);
    }
  }

  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->name_owned = true;
    self->register_with_watcher();
  }

  // Also runs when the name could not be had at all; a null connection means the session bus
  // itself is out of reach.
  static void on_name_lost(GDBusConnection* connection, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->name_owned = false;
    self->registered = false;
    if (!connection) self->write_log(support::LogLevel::Debug, "status icon: no session bus");
    self->update_fallback();
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->watcher_present = true;
    // A new owner knows nothing of earlier registrations, and a refusal by the old one does not
    // bind it, so both flags start afresh.
    self->registered = false;
    self->refused = false;
    self->write_log(support::LogLevel::Debug, "status notifier watcher appeared", owner ? owner : "");
    self->update_fallback();
    self->register_with_watcher();
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->watcher_present = false;
    self->registered = false;
    self->update_fallback();
    self->report_host();
  }

  // Registers the item with the watcher now owning its name; again after every change of owner.
  void register_with_watcher() {
    // Called from both on_name_acquired and on_watcher_appeared; the call that finds all four
    // conditions met sends the request, an earlier one returns here.
    if (!connection || !name_owned || !watcher_present || !object_id) return;
    // The watcher has 5000 ms to answer; a timeout reaches on_registered as an error and counts as
    // a refusal.
    g_dbus_connection_call(connection, kWatcherName, kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, cancellable,
                           &Impl::on_registered, this);
  }

  static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
      // After a cancel the Impl may be gone, so `data` is not cast or used until this is ruled
      // out.
      const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      if (!cancelled) {
        auto* self = static_cast<Impl*>(data);
        self->write_log(support::LogLevel::Debug, "status icon: the watcher refused the item", error->message);
        self->refused = true;
        self->update_fallback();
        self->report_host();
      }
      g_clear_error(&error);
      return;
    }
    g_variant_unref(reply);
    auto* self = static_cast<Impl*>(data);
    self->registered = true;
    self->write_log(support::LogLevel::Debug, "status icon registered with the watcher");
    self->update_fallback();
    self->report_host();
  }

  // Sends no arguments, so it fits NewIcon and NewToolTip but not NewStatus, which carries a
  // string. Hosts answer by reading the property again, so the new value has to be in place before
  // the call.
  void emit_signal(const char* name) {
    if (!connection || !object_id) return;
    g_dbus_connection_emit_signal(connection, nullptr, kItemPath, kItemInterface, name, nullptr, nullptr);
  }

  static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string_view name = method;
    std::optional<TrayEvent> event;
    if (name == "Activate" || name == "SecondaryActivate" || name == "ContextMenu") {
      gint32 x = 0;
      gint32 y = 0;
      g_variant_get(parameters, "(ii)", &x, &y);
      TrayEvent e;
      e.kind = TrayEvent::Kind::Click;
      // Activate at (100, 20) becomes a left click with state Up at 100, 20. The bus reports whole
      // clicks, so no Down event precedes it.
      e.button = name == "Activate"            ? TrayEvent::Button::Left
                 : name == "SecondaryActivate" ? TrayEvent::Button::Middle
                                               : TrayEvent::Button::Right;
      e.state = TrayEvent::ButtonState::Up;
      e.x = x;
      e.y = y;
      event = e;
    } else if (name != "Scroll") {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                            method);
      return;
    }
    // The reply goes out before the handler runs, so a slow handler does not keep the host
    // waiting. Scroll gets this empty reply too but raises no event.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (event) self->dispatch(*event);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                   GError** error, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string_view name = property;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(self->config.id.c_str());
    if (name == "Title") return g_variant_new_string(self->config.title.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName") return g_variant_new_string("");
    if (name == "IconPixmap") return pixmap_variant(self->shown);
    if (name == "ToolTip") {
      // The ToolTip signature has its own pixmap slot, filled from a default TrayImage; the text
      // goes in the title field that follows.
      GVariant* none = pixmap_variant(TrayImage{});
      return g_variant_new("(s@a(iiay)ss)", "", none, self->config.tooltip.c_str(), "");
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path("/NO_DBUSMENU");
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  // ---- the XEmbed stand-in -----------------------------------------------------------------

  // Shown on an X11 display while no watcher holds the item (none owns its name, or the one
  // that does refused it); hidden once the item is registered.
  void update_fallback() {
    // While a present watcher has yet to answer, this is false, so the two icons are not shown
    // side by side. Watcher present, refused false and registered false gives false; once refused
    // is true, it holds on X11.
    const bool wanted = !registered && (!watcher_present || refused) && x11_display();
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (wanted && !fallback) {
      // Made once, on first need; later changes just flip its visibility, so the signals are
      // connected a single time.
      fallback = gtk_status_icon_new();
      apply_fallback_icon();
      gtk_status_icon_set_tooltip_text(fallback, config.tooltip.c_str());
      gtk_status_icon_set_title(fallback, config.title.c_str());
      gtk_status_icon_set_name(fallback, config.id.c_str());
      g_signal_connect(fallback, "button-press-event", G_CALLBACK(&Impl::on_fallback_button), this);
      g_signal_connect(fallback, "button-release-event", G_CALLBACK(&Impl::on_fallback_button), this);
      // Embedding by a tray happens later, from the main loop, and this signal is how report_host
      // learns of it.
      g_signal_connect(fallback, "notify::embedded", G_CALLBACK(&Impl::on_fallback_embedded), this);
      write_log(support::LogLevel::Debug, "status icon: showing the XEmbed icon until a watcher appears");
    }
    if (fallback) gtk_status_icon_set_visible(fallback, wanted);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  void apply_fallback_icon() {
    if (!fallback || !valid_tray_image(shown)) return;
    // g_bytes_new copies the pixels, so `shown` may change afterwards. Each row is width * 4 bytes
    // without padding: 22 pixels take 88.
    GBytes* bytes = g_bytes_new(shown.rgba.data(), shown.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, shown.width, shown.height, shown.width * 4);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_from_pixbuf(fallback, pixbuf);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }

  static gboolean on_fallback_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    TrayEvent e;
    // GDK sends the 2BUTTON event in addition to the plain presses, so a double click yields Down,
    // Up, Down, DoubleClick and Up.
    if (event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS) {
      e.kind = TrayEvent::Kind::DoubleClick;
    } else {
      e.kind = TrayEvent::Kind::Click;
    }
    e.state = event->type == GDK_BUTTON_RELEASE ? TrayEvent::ButtonState::Up : TrayEvent::ButtonState::Down;
    switch (event->button) {
      case 1:
        e.button = TrayEvent::Button::Left;
        break;
      case 2:
        e.button = TrayEvent::Button::Middle;
        break;
      case 3:
        e.button = TrayEvent::Button::Right;
        break;
      default:
        return FALSE;
    }
    // GDK gives root coordinates in logical pixels; events carry physical ones.
    double scale = 1;
    if (GdkDisplay* display = gdk_display_get_default()) {
      if (GdkMonitor* m = gdk_display_get_monitor_at_point(display, static_cast<int>(event->x_root),
                                                           static_cast<int>(event->y_root))) {
        scale = gdk_monitor_get_scale_factor(m);
      }
    }
    // At scale 2 a click at logical (100, 10) is passed on as (200, 20). Without a monitor the
    // scale stays 1.
    e.x = event->x_root * scale;
    e.y = event->y_root * scale;
    self->dispatch(e);
    return TRUE;  // no built-in activate or popup-menu
  }

  static void on_fallback_embedded(GObject*, GParamSpec*, gpointer data) { static_cast<Impl*>(data)->report_host(); }
};

GtkTrayIcon::GtkTrayIcon(App& app, TrayConfig config, Log log)
    : impl_(std::make_unique<Impl>(app, std::move(config), std::move(log))) {
  impl_->start();
}

// Defined here, where Impl is complete, as unique_ptr needs to delete it.
GtkTrayIcon::~GtkTrayIcon() = default;

void GtkTrayIcon::set_icon(TrayImage image) {
  impl_->config.icon = std::move(image);
  impl_->shown = host_image(impl_->config.icon);
  impl_->apply_fallback_icon();
  impl_->emit_signal("NewIcon");
}

void GtkTrayIcon::set_tooltip(std::string text) {
  if (text == impl_->config.tooltip) return;
  impl_->config.tooltip = std::move(text);
  if (impl_->fallback) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_tooltip_text(impl_->fallback, impl_->config.tooltip.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  impl_->emit_signal("NewToolTip");
}

const std::string& GtkTrayIcon::bus_name() const { return impl_->bus_name; }

}  // namespace lumivane::platform
